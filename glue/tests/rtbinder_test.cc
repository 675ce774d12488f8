// Tests of the runtime loader against runtime directories built here from the
// stand-in runtime and small libraries that trace their mapping.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "kilntest_trace.h"
#include "rtbinder_internal.h"
#include "testing/files.h"
#include "testing/program.h"

namespace {

#if __SIZEOF_POINTER__ == 8
// Crafted and re-read headers use this build's word size, because preload reports 0 for a file of
// the other class.
typedef Elf64_Ehdr Ehdr;
typedef Elf64_Phdr Phdr;
const unsigned char kOwnClass = ELFCLASS64;
const unsigned char kOtherClass = ELFCLASS32;
#else
typedef Elf32_Ehdr Ehdr;
typedef Elf32_Phdr Phdr;
const unsigned char kOwnClass = ELFCLASS32;
const unsigned char kOtherClass = ELFCLASS64;
#endif

using vtest::LibDir;
using vtest::ReadFile;
using vtest::WriteFile;

// A fresh directory to build a runtime in.
class TempDir : public vtest::TempDir {
 public:
  // Copies a library of the build into the directory under the given name.
  void AddLib(const std::string& built, const std::string& as) const {
    // Writing the bytes out makes a new file with its own inode, so the dynamic linker treats it
    // as a different library from the one in the build directory.
    WriteFile(*this / as, ReadFile(LibDir() + "/" + built));
  }
  void Write(const std::string& name, const std::string& text) const {
    WriteFile(*this / name, text);
  }
};

bool IsLoaded(const std::string& path) {
  // RTLD_NOLOAD gives a handle only if the file is mapped already, but it also adds a reference.
  // The dlclose below returns it, or the check itself would keep the library mapped.
  void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return false;
  dlclose(h);
  return true;
}

std::string Trace() { return kilntest_trace_text(); }

// A marker that tests store in func before a load. If func still equals it afterwards, the load
// wrote nothing there.
qxresult Sentinel(TandrilFunctions*, const char*) { return QX_RESULT_UNSUPPORTED; }

// The entry point of the libkiln.so at path, which must be loaded already.
GetFrozenFunctionsFunc EntryOf(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return nullptr;
  void* sym = dlsym(h, "QX_GetFrozenFunctions");
  // Returns only the reference taken above. The address stays usable as long as the load under
  // test keeps its own.
  dlclose(h);
  return reinterpret_cast<GetFrozenFunctionsFunc>(sym);
}

// Returns to the starting directory when the scope ends. getcwd with a null buffer allocates the
// string, so the guard owns saved_ and frees it; if getcwd failed, saved_ is null and no return is
// tried.
class CwdGuard {
 public:
  CwdGuard() : saved_(getcwd(nullptr, 0)) {}
  ~CwdGuard() {
    if (saved_ && chdir(saved_) != 0) ADD_FAILURE() << "cannot return to " << saved_;
    free(saved_);
  }

 private:
  char* saved_;
};

class RtBinderTest : public ::testing::Test {
 protected:
  // The trace is shared by the whole process, so events of an earlier test, including those from
  // its TearDown, must be wiped first.
  void SetUp() override { kilntest_trace_clear(); }
  void TearDown() override {
    // An ASSERT that ends a test early leaves its runtime loaded. Where the test has already
    // unloaded, this call does nothing more.
    TandrilGlueUnload();
    // Nothing of a test may stay in the global scope for the next one.
    void* self = dlopen(nullptr, RTLD_LAZY);
    // A handle for the main program searches the global scope. An entry point left there could
    // satisfy a later test that expects QX_RESULT_UNAVAILABLE.
    EXPECT_EQ(dlsym(self, "QX_GetFrozenFunctions"), nullptr);
    dlclose(self);
  }
};

TEST_F(RtBinderTest, LoadsDependentsInListOrderAndClosesNewestFirst) {
  TempDir rt;
  rt.AddLib("libkiln.so", "libkiln.so");
  rt.AddLib("libkilntest_depa.so", "libkilntest_depa.so");
  rt.AddLib("libkilntest_depc.so", "libkilntest_depc.so");
  rt.AddLib("libkilntest_runtime.so", "runtime.so");
  // The list mixes a comment line, both keywords and a library that does not exist, so the trace
  // shows which lines lead to an open and in what order.
  rt.Write("dependentlibs.list",
           "# the test runtime\n"
           "preload libkilntest_depa.so\n"
           "load libmissing.so\n"
           "load libkilntest_depc.so\n");

  GetFrozenFunctionsFunc func = Sentinel;
  testing::internal::CaptureStderr();
  ASSERT_EQ(TandrilGlueLoad((rt / "runtime.so").c_str(), &func), QX_RESULT_OK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the missing one is skipped silently
  EXPECT_EQ(Trace(), "open depa;open depc;open runtime;");
  // libkiln.so adds no event to the trace, so its mapping is checked separately.
  ASSERT_TRUE(IsLoaded(rt / "libkiln.so"));
  EXPECT_EQ(func, EntryOf(rt / "libkiln.so"));

  TandrilFunctions record;
  memset(&record, 0, sizeof(record));
  // The caller states the record's size before the call. The rest is zero, so a pointer the call
  // did not fill would show up as null below.
  record.size = sizeof(record);
  ASSERT_EQ(func(&record, (rt / "libkiln.so").c_str()), QX_RESULT_OK);
  EXPECT_EQ(record.version, 1u);
  ASSERT_NE(record.allocFunc, nullptr);
  void* p = record.allocFunc(16);
  EXPECT_NE(p, nullptr);
  record.freeFunc(p);

  // From here on func and the pointers in record lead into unmapped code and must not be called.
  TandrilGlueUnload();
  EXPECT_EQ(Trace(), "open depa;open depc;open runtime;close runtime;close depc;close depa;");
  EXPECT_FALSE(IsLoaded(rt / "libkiln.so"));
  EXPECT_FALSE(IsLoaded(rt / "libkilntest_depa.so"));
  TandrilGlueUnload();  // a second unload has nothing left to do
  EXPECT_EQ(Trace(), "open depa;open depc;open runtime;close runtime;close depc;close depa;");
}

TEST_F(RtBinderTest, DotLooksBesideTheWorkingDirectoryAndUsesTheGlobalScope) {
  TempDir rt, bare;
  CwdGuard cwd;  // back out of the directories before they are removed
  rt.AddLib("libkiln.so", "libkiln.so");
  rt.AddLib("libkilntest_depa.so", "libkilntest_depa.so");
  rt.Write("dependentlibs.list", "load libkilntest_depa.so\n");
  ASSERT_EQ(mkdir((rt / "sub").c_str(), 0700), 0);
  // For "." the loader takes the directory above the working directory: from rt/sub it finds the
  // list and libkiln.so in rt.
  ASSERT_EQ(chdir((rt / "sub").c_str()), 0);

  GetFrozenFunctionsFunc func = Sentinel;
  ASSERT_EQ(TandrilGlueLoad(".", &func), QX_RESULT_OK);
  EXPECT_EQ(Trace(), "open depa;");
  EXPECT_EQ(func, EntryOf(rt / "libkiln.so"));
  TandrilGlueUnload();
  EXPECT_EQ(Trace(), "open depa;close depa;");
  EXPECT_FALSE(IsLoaded(rt / "libkiln.so"));

  // Nothing beside an empty directory: the entry point counts only when some
  // library already put it into the global scope.
  ASSERT_EQ(mkdir((bare / "sub").c_str(), 0700), 0);
  ASSERT_EQ(chdir((bare / "sub").c_str()), 0);
  // The load above stored a real entry point; putting the marker back makes a write by the failing
  // load visible.
  func = Sentinel;
  EXPECT_EQ(TandrilGlueLoad(".", &func), QX_RESULT_UNAVAILABLE);
  EXPECT_EQ(func, Sentinel);

  // RTLD_GLOBAL is what makes the difference: the call that just failed now finds the entry point,
  // with the same empty directory beside it.
  void* global = dlopen((LibDir() + "/libkiln.so").c_str(), RTLD_GLOBAL | RTLD_LAZY);
  ASSERT_NE(global, nullptr) << dlerror();
  ASSERT_EQ(TandrilGlueLoad(".", &func), QX_RESULT_OK);
  EXPECT_EQ(reinterpret_cast<void*>(func), dlsym(global, "QX_GetFrozenFunctions"));
  TandrilGlueUnload();
  EXPECT_TRUE(IsLoaded(LibDir() + "/libkiln.so"));  // not the loader's to close
  // Drops the test's own reference, without which TearDown would still find the entry point in the
  // global scope.
  dlclose(global);
}

TEST_F(RtBinderTest, RuntimeFileThatDoesNotOpenIsReportedAndLoadingGoesOn) {
  TempDir rt, bare;
  CwdGuard cwd;
  rt.AddLib("libkiln.so", "libkiln.so");
  rt.Write("broken.so", "not a shared object\n");
  // The relative path given below depends on this directory, and the message is expected to repeat
  // that path as it was passed.
  ASSERT_EQ(chdir(rt.path().c_str()), 0);

  GetFrozenFunctionsFunc func = Sentinel;
  testing::internal::CaptureStderr();
  ASSERT_EQ(TandrilGlueLoad("./broken.so", &func), QX_RESULT_OK);
  std::string err = testing::internal::GetCapturedStderr();
  const std::string head = "TandrilGlueLoad error for file ./broken.so:\n";
  ASSERT_EQ(err.compare(0, head.size(), head), 0) << err;
  std::string reason = err.substr(head.size());
  ASSERT_GT(reason.size(), 1u);
  EXPECT_EQ(reason.back(), '\n');
  // The first newline must also be the last character, so the reason is exactly one line.
  EXPECT_EQ(reason.find('\n'), reason.size() - 1) << "one line of dlerror text";
  EXPECT_NE(reason.find("broken.so"), std::string::npos) << reason;
  EXPECT_EQ(func, EntryOf(rt / "libkiln.so"));  // found in the global scope
  TandrilGlueUnload();
  EXPECT_FALSE(IsLoaded(rt / "libkiln.so"));

  // The same broken file, now without libkiln.so beside it: the message still appears, but no
  // entry point is left to find, so the load fails.
  bare.Write("broken.so", "not a shared object\n");
  func = Sentinel;
  testing::internal::CaptureStderr();
  EXPECT_EQ(TandrilGlueLoad((bare / "broken.so").c_str(), &func), QX_RESULT_UNAVAILABLE);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("TandrilGlueLoad error for file " + (bare / "broken.so") + ":\n"), 0u) << err;
  EXPECT_EQ(func, Sentinel);
}

TEST_F(RtBinderTest, MissingEntryPointUnloadsEverythingIncludingAnEarlierLoad) {
  TempDir first;
  first.AddLib("libkiln.so", "libkiln.so");
  first.AddLib("libkilntest_depa.so", "libkilntest_depa.so");
  first.AddLib("libkilntest_runtime.so", "runtime.so");
  first.Write("dependentlibs.list", "load libkilntest_depa.so\n");
  GetFrozenFunctionsFunc func = Sentinel;
  ASSERT_EQ(TandrilGlueLoad((first / "runtime.so").c_str(), &func), QX_RESULT_OK);

  // The second runtime has no main library and its file no entry point.
  TempDir second;
  second.AddLib("libkilntest_depc.so", "libkilntest_depc.so");
  second.AddLib("libkilntest_plain.so", "plain.so");
  second.Write("dependentlibs.list", "preload libkilntest_depc.so\n");
  func = Sentinel;
  // The first runtime is still mapped when plain.so opens, as the trace below shows, yet its entry
  // point does not stand in for the one plain.so lacks.
  EXPECT_EQ(TandrilGlueLoad((second / "plain.so").c_str(), &func), QX_RESULT_UNAVAILABLE);
  EXPECT_EQ(func, Sentinel);
  // The failed load closes both runtimes, newest first: plain and depc of the second, then runtime
  // and depa of the first. No unload is called here before the check.
  EXPECT_EQ(Trace(),
            "open depa;open runtime;open depc;open plain;"
            "close plain;close depc;close runtime;close depa;");
  EXPECT_FALSE(IsLoaded(first / "libkiln.so"));
  EXPECT_FALSE(IsLoaded(first / "runtime.so"));
  EXPECT_FALSE(IsLoaded(second / "plain.so"));
}

TEST_F(RtBinderTest, MainLibraryPathThatDoesNotFitIsNotOpened) {
  // A directory whose path leaves room for "/libkiln." but not "/libkiln.so":
  // cutting the name short would open the look-alike placed there.
  TempDir base;
  std::string deep = base.path();
  // With 4086 characters, "/libkiln." brings the path to 4095, and its terminator fills 4096
  // bytes. "/libkiln.so" would need 4098.
  const size_t target = 4096 - 10;
  while (deep.size() < target) {
    size_t remaining = target - deep.size();
    size_t comp = remaining - 1 < 200 ? remaining - 1 : 200;
    // A remainder of 1 would hold a slash but no name. With 202 left, comp drops from 200 to 199,
    // which leaves 2 for a slash and one letter, so the path ends exactly at target.
    if (remaining - (comp + 1) == 1) --comp;
    deep += "/" + std::string(comp, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep.size();
  }
  ASSERT_EQ(deep.size(), target);
  // The look-alike is a complete copy of the library, so opening it by a shortened name would
  // succeed and the load would return an entry point instead of failing.
  WriteFile(deep + "/libkiln.", ReadFile(LibDir() + "/libkiln.so"));
  WriteFile(deep + "/r", "not a shared object\n");

  GetFrozenFunctionsFunc func = Sentinel;
  testing::internal::CaptureStderr();
  EXPECT_EQ(TandrilGlueLoad((deep + "/r").c_str(), &func), QX_RESULT_UNAVAILABLE);
  // Ends the capture; the text about the unreadable file "r" is not examined here.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(func, Sentinel);
  EXPECT_FALSE(IsLoaded(deep + "/libkiln."));
}

TEST_F(RtBinderTest, ResolvesNamedFunctionsOfTheMainLibrary) {
  // A non-null starting value tells a slot that was set to null from one that was never written.
  QXFuncPtr untouched = reinterpret_cast<QXFuncPtr>(&Sentinel);
  QXFuncPtr slot = untouched;
  // A null name ends the list, and the slot beside it must be left alone even when it is a valid
  // pointer.
  const qxDynamicFunctionLoad none[] = {{nullptr, &slot}};
  EXPECT_EQ(TandrilGlueLoadKilnFunctions(none), QX_RESULT_OK);
  EXPECT_EQ(slot, untouched);

  // Before any load the lookups cover the global scope.
  QXFuncPtr fromLibc = nullptr, fromKiln = untouched;
  const qxDynamicFunctionLoad early[] = {
      {"getenv", &fromLibc}, {"QX_KilnVersion", &fromKiln}, {nullptr, nullptr}};
  // One missing name decides the result, but the others are still resolved: getenv is found in
  // libc, while the slot for QX_KilnVersion is overwritten with null.
  EXPECT_EQ(TandrilGlueLoadKilnFunctions(early), QX_RESULT_MISSING_FUNCTIONS);
  EXPECT_NE(fromLibc, nullptr);
  EXPECT_EQ(fromKiln, nullptr);

  TempDir rt;
  rt.AddLib("libkiln.so", "libkiln.so");
  GetFrozenFunctionsFunc func = Sentinel;
  // The runtime file is libkiln.so itself and there is no dependentlibs.list, which is no error.
  ASSERT_EQ(TandrilGlueLoad((rt / "libkiln.so").c_str(), &func), QX_RESULT_OK);

  QXFuncPtr version = nullptr, alloc = nullptr, missing = untouched, release = nullptr;
  const qxDynamicFunctionLoad request[] = {{"QX_KilnVersion", &version},
                                           {"QX_Alloc", &alloc},
                                           {"QX_NoSuchFunction", &missing},
                                           {"QX_Free", &release},
                                           {nullptr, nullptr}};
  // The unknown name stands third of four, so a filled release slot shows that the lookup went on
  // past it.
  EXPECT_EQ(TandrilGlueLoadKilnFunctions(request), QX_RESULT_MISSING_FUNCTIONS);
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char* (*)()>(version)(), "kiln 1.0");
  EXPECT_NE(alloc, nullptr);
  EXPECT_EQ(missing, nullptr);
  EXPECT_NE(release, nullptr);

  QXFuncPtr again = nullptr;
  const qxDynamicFunctionLoad present[] = {{"QX_Alloc", &again}, {nullptr, nullptr}};
  EXPECT_EQ(TandrilGlueLoadKilnFunctions(present), QX_RESULT_OK);
  EXPECT_EQ(again, alloc);
}

TEST_F(RtBinderTest, FunctionNameLongerThanTheLookupBufferIsMissing) {
  // No runtime is loaded in this test, so the lookup covers the global scope; without RTLD_GLOBAL
  // the long symbol would not be found there.
  void* depa = dlopen((LibDir() + "/libkilntest_depa.so").c_str(), RTLD_GLOBAL | RTLD_LAZY);
  ASSERT_NE(depa, nullptr) << dlerror();
  // 511 characters and a terminator take 512 bytes, the longest name the lookup accepts; one more
  // character makes the name count as missing.
  const std::string fits(511, 'a');
  const std::string tooLong(512, 'a');  // would match the 511-character name if cut short
  QXFuncPtr found = nullptr, notFound = nullptr;
  const qxDynamicFunctionLoad request[] = {
      {fits.c_str(), &found}, {tooLong.c_str(), &notFound}, {nullptr, nullptr}};
  EXPECT_EQ(TandrilGlueLoadKilnFunctions(request), QX_RESULT_MISSING_FUNCTIONS);
  ASSERT_NE(found, nullptr);
  // The function returns 511, so calling it shows that the address belongs to the right symbol.
  EXPECT_EQ(reinterpret_cast<int (*)()>(found)(), 511);
  EXPECT_EQ(notFound, nullptr);
  dlclose(depa);
}

// ELF image of this build's class with the given program headers.
struct Seg {
  uint32_t type;
  uint64_t offset;
  uint64_t filesz;
};

// Describes a file that may contradict itself. phoff, phentsize and phnum go into the ELF header
// as given, while Build places the segments sizeof(Phdr) apart whatever phentsize says.
struct Image {
  Image() = default;
  explicit Image(std::vector<Seg> s) : segs(std::move(s)) {}
  std::vector<Seg> segs;
  uint64_t phoff = sizeof(Ehdr);
  int phentsize = sizeof(Phdr);
  int phnum = -1;   // -1: segs.size()
  size_t size = 0;  // 0: just large enough
  unsigned char cls = kOwnClass;
};

std::string Build(const Image& im) {
  size_t need = sizeof(Ehdr);
  // An offset of 1 MiB or more does not enlarge the file; otherwise an e_phoff of 0xFFFFFFFF would
  // ask for a string of about 4 GiB.
  if (im.phoff < 1 << 20) need = std::max<size_t>(need, im.phoff + im.segs.size() * sizeof(Phdr));
  std::string bytes(im.size ? im.size : need, '\0');
  Ehdr eh;
  memset(&eh, 0, sizeof(eh));
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = im.cls;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_phoff = im.phoff;
  eh.e_ehsize = sizeof(Ehdr);
  eh.e_phentsize = im.phentsize;
  eh.e_phnum = im.phnum >= 0 ? im.phnum : im.segs.size();
  memcpy(&bytes[0], &eh, std::min(sizeof(eh), bytes.size()));
  for (size_t i = 0; i < im.segs.size(); ++i) {
    Phdr ph;
    memset(&ph, 0, sizeof(ph));
    ph.p_type = im.segs[i].type;
    ph.p_offset = im.segs[i].offset;
    ph.p_filesz = im.segs[i].filesz;
    uint64_t at = im.phoff + i * sizeof(Phdr);
    // A program header that would not fit in the file is left out, so a table offset beyond the
    // end yields a file without the table.
    if (at + sizeof(ph) <= bytes.size()) memcpy(&bytes[at], &ph, sizeof(ph));
  }
  return bytes;
}

// The count includes the "." and ".." entries and the descriptor of the listing itself, so a
// single result means little; compare two. Without /proc both are -1.
int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

TEST(RtBinderPreload, CraftedHeaders) {
  // The extent is the largest offset plus file size over the PT_LOAD entries: 0x2000 + 0x500 =
  // 0x2500. The note lies between them and reaches 0x9999, so counting it by mistake would change
  // the result.
  const Seg load1{PT_LOAD, 0, 0x1000}, note{PT_NOTE, 0, 0x9999}, load2{PT_LOAD, 0x2000, 0x500};
  Image twoLoads(std::vector<Seg>{load1, note, load2});
  Image noLoad(std::vector<Seg>{note, {PT_DYNAMIC, 0x100, 0x4000}});
  Image otherClass = twoLoads;
  otherClass.cls = kOtherClass;
  Image noClass = twoLoads;
  noClass.cls = ELFCLASSNONE;
  Image tableAt4096 = twoLoads;
  // Three entries end exactly at byte 4096, which is refused; one byte lower, the table is used.
  // The file is 8192 bytes long, so its own end plays no part in that limit.
  tableAt4096.phoff = 4096 - 3 * sizeof(Phdr);
  tableAt4096.size = 8192;
  Image tableAt4095 = tableAt4096;
  tableAt4095.phoff -= 1;
  Image farTable = twoLoads;
  farTable.phoff = 0x10000;
  farTable.size = 8192;
  Image hugeOffset = twoLoads;
  // In 32-bit arithmetic, adding three 32-byte entries to this offset wraps round to 95, which
  // would look like a table inside the buffer.
  hugeOffset.phoff = 0xFFFFFFFFu;
  hugeOffset.size = 8192;
  Image pastEndOfFile = twoLoads;
  // With 64-bit headers, 40 entries would end at 64 + 40 * 56 = 2304, below 4096, but the file
  // stops at 232. The bound must therefore be the bytes really read.
  pastEndOfFile.phnum = 40;  // the file holds three
  Image zeroEntsizeMany = twoLoads;
  zeroEntsizeMany.phentsize = 0;
  // 65535 entries of size 0 multiply to an empty table, so a length check built on e_phentsize
  // alone would let this through; the expected extent is 0.
  zeroEntsizeMany.phnum = 0xFFFF;
  Image zeroEntsizeInside = twoLoads;
  zeroEntsizeInside.phentsize = 0;
  // Two entries give 0x1000 whether the step is 0 or sizeof(Phdr): load1 twice, or load1 and the
  // note. load2 is third and outside the count.
  zeroEntsizeInside.phnum = 2;
  Image headerOnly;

  std::string badMagic = Build(twoLoads);
  badMagic[1] = 'e';
  // One byte less than a full ELF header, the longest input that must still be rejected for its
  // length.
  std::string truncatedHeader = Build(twoLoads).substr(0, sizeof(Ehdr) - 1);

  struct Case {
    const char* name;
    std::string bytes;
    size_t extent;
  };
  const Case cases[] = {
      {"two loads and a note", Build(twoLoads), 0x2500},
      {"no PT_LOAD", Build(noLoad), 0},
      {"class of the other word size", Build(otherClass), 0},
      {"class none", Build(noClass), 0},
      {"bad magic", badMagic, 0},
      {"table ends at byte 4096", Build(tableAt4096), 0},
      {"table ends at byte 4095", Build(tableAt4095), 0x2500},
      {"table past the buffer", Build(farTable), 0},
      {"huge e_phoff", Build(hugeOffset), 0},
      {"table longer than the file", Build(pastEndOfFile), 0},
      {"e_phentsize 0 with 65535 entries", Build(zeroEntsizeMany), 0},
      {"e_phentsize 0 with two entries in the data", Build(zeroEntsizeInside), 0x1000},
      {"no program headers", Build(headerOnly), 0},
      {"header cut short", truncatedHeader, 0},
      {"ten bytes", Build(twoLoads).substr(0, 10), 0},
      {"empty file", "", 0},
  };
  TempDir dir;
  int fdsBefore = OpenFds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "lib.so", c.bytes);
    EXPECT_EQ(preload((dir / "lib.so").c_str()), c.extent);
    // Runs the header check on the same bytes without a file, giving it no more than
    // PRELOAD_BUFSIZE of them; both routes must agree.
    EXPECT_EQ(PreloadExtent(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                            std::min<ssize_t>(c.bytes.size(), PRELOAD_BUFSIZE)),
              c.extent);
  }
  EXPECT_EQ(preload((dir / "no-such-file.so").c_str()), 0u);
  EXPECT_EQ(preload(dir.path().c_str()), 0u);  // a directory reads nothing
  // The cases above include rejected headers, a missing file and a directory, so a descriptor left
  // open on one of those paths would raise the count.
  EXPECT_EQ(OpenFds(), fdsBefore);
  // -1 is what read returns on failure; the null buffer must not be touched then.
  EXPECT_EQ(PreloadExtent(nullptr, -1), 0u);
}

// The loadable extent read independently of the loader: the whole file, every
// program header.
size_t LoadExtentOf(const std::string& bytes) {
  // There are no bounds checks here, so the caller must pass a complete file of this build's
  // class. Copying the headers out avoids relying on their alignment in the string.
  Ehdr eh;
  memcpy(&eh, bytes.data(), sizeof(eh));
  size_t end = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Phdr ph;
    memcpy(&ph, bytes.data() + eh.e_phoff + i * eh.e_phentsize, sizeof(ph));
    if (ph.p_type == PT_LOAD) end = std::max<size_t>(end, ph.p_offset + ph.p_filesz);
  }
  return end;
}

TEST(RtBinderPreload, RealLibraries) {
  for (const char* name : {"libkiln.so", "libkilntest_trace.so"}) {
    SCOPED_TRACE(name);
    std::string path = LibDir() + "/" + name;
    std::string bytes = ReadFile(path);
    // These two checks must stop the test before LoadExtentOf, which would otherwise read past a
    // short file or take fields from the wrong places.
    ASSERT_GT(bytes.size(), sizeof(Ehdr));
    ASSERT_EQ(static_cast<unsigned char>(bytes[EI_CLASS]), kOwnClass);
    size_t expected = LoadExtentOf(bytes);
    EXPECT_GT(expected, 0u);
    EXPECT_EQ(preload(path.c_str()), expected);
  }
  // A real library of the other word size, where the system has one.
  int checked = 0;
  for (const char* path : {"/usr/lib/i386-linux-gnu/libc.so.6", "/lib/i386-linux-gnu/libc.so.6",
                           "/usr/lib/x86_64-linux-gnu/libc.so.6", "/bin/sh"}) {
    // If a path is absent or unreadable, the zeros stay in head, the magic does not match and the
    // path is skipped.
    char head[8] = {0};
    std::ifstream(path, std::ios::binary).read(head, sizeof(head));
    if (memcmp(head, ELFMAG, SELFMAG) != 0) continue;
    if (static_cast<unsigned char>(head[EI_CLASS]) != kOtherClass) continue;
    SCOPED_TRACE(path);
    EXPECT_EQ(preload(path), 0u);
    ++checked;
  }
  // Finding no such library fails the test instead of passing it with nothing checked. Two paths
  // may lead to one file, so the count is only compared with zero.
  EXPECT_GT(checked, 0) << "no library of the other word size on this system";
}

}  // namespace
