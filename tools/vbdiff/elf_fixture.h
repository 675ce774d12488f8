// Test fixture: small C programs in versions that differ as releases do
// (code inserted before the rest, a function moved, data grown, pointers and
// imports added), built with the host's cc for x86-64 and i386 (-m32).
#ifndef TOOLS_VBDIFF_ELF_FIXTURE_H_
#define TOOLS_VBDIFF_ELF_FIXTURE_H_

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

namespace elf_fixture {

struct Variant {
  bool insert_first = false;   // a new function before all the others
  bool move_function = false;  // one function defined last instead of in place
  bool grow_data = false;      // a larger table in .data and a longer function
  bool more_pointers = false;  // a second table of pointers (relocations)
  bool new_import = false;     // a call to one more library function
};

// C source of the program: enough functions, calls, switches, strings and
// pointer tables that a change moves many references.
inline std::string Source(const Variant& v, int functions = 160) {
  std::ostringstream s;
  s << "#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n";
  s << "#define F __attribute__((noinline))\n";
  for (int k = 0; k < functions; ++k) s << "F int f" << k << "(int x);\n";
  if (v.insert_first) {
    s << "F int first(int x) { int y = x * 7; for (int k = 0; k < x; ++k) y ^= k * 31 + "
         "(int)strlen(\"inserted\"); if (y > 1000) y = f1(y % 13); return y + 3; }\n";
  }
  s << "int data[" << (v.grow_data ? 900 : 300) << "] = {1, 2, 3};\n";
  s << "const char* names[] = {";
  for (int k = 0; k < 40; ++k) s << "\"name" << k << "\", ";
  s << "};\n";
  auto body = [&](int k) {
    std::ostringstream b;
    b << "F int f" << k << "(int x) {\n  int y = x + " << k << ";\n";
    b << "  switch (x & 7) { case 0: y += f" << (k + 1) % functions << "(x - 1); break; case 1: y "
      << "^= data[" << k % 300 << "]; break; case 2: y += (int)strlen(names[" << k % 40
      << "]); break; case 3: y -= f" << (k * 7 + 3) % functions << "(x >> 1); break; case 4: y "
      << "*= 3; break; case 5: y += " << k * 11 << "; break; default: y += 1; }\n";
    if (k % 9 == 0) b << "  if (y == 12345) printf(\"f" << k << " %d\\n\", y);\n";
    if (v.grow_data && k == 20)
      b << "  for (int i = 0; i < 64; ++i) y += data[i] * i + (y >> 3);\n";
    if (v.new_import && k == 30) b << "  if (y == 777) y += (int)strspn(names[1], \"ab\");\n";
    b << "  data[" << (k * 3) % 300 << "] += y;\n  return y;\n}\n";
    return b.str();
  };
  const int moved = functions / 3;
  for (int k = 0; k < functions; ++k)
    if (!(v.move_function && k == moved)) s << body(k);
  s << "typedef int (*fn)(int);\nfn table[] = {";
  for (int k = 0; k < functions; k += 3) s << "f" << k << ", ";
  s << "};\n";
  if (v.more_pointers) {
    s << "fn more[] = {";
    for (int k = 1; k < functions; k += 4) s << "f" << k << ", ";
    s << "};\nconst char* more_names[] = {\"a\", \"b\", \"c\"};\n";
  }
  if (v.move_function) s << body(moved);
  s << "int main(int argc, char** argv) {\n  int y = argc;\n"
       "  for (unsigned k = 0; k < sizeof table / sizeof *table; ++k) y += table[k](y & 15);\n";
  if (v.more_pointers) s << "  y += more[argc & 3](y) + (int)strlen(more_names[argc & 1]);\n";
  if (v.insert_first) s << "  y += first(argc);\n";
  s << "  printf(\"%d %s\\n\", y, argv[0]);\n  return 0;\n}\n";
  return s.str();
}

// Builds `source` into `out` with cc -O2 (and -m32 when `m32`); false when
// the compiler fails.
inline bool Build(const std::string& source, const std::string& out, bool m32) {
  const std::string c_path = out + ".c";
  {
    std::ofstream c(c_path);
    c << source;
  }
  const std::string cmd = std::string("cc -O2 -fno-toplevel-reorder -fPIE -pie -s -w ") +
                          (m32 ? "-m32 " : "") + "-o '" + out + "' '" + c_path + "' 2>/dev/null";
  return system(cmd.c_str()) == 0;
}

}  // namespace elf_fixture

#endif  // TOOLS_VBDIFF_ELF_FIXTURE_H_
