// Replays files (or every file of given folders) through a fuzz target's
// LLVMFuzzerTestOneInput, for builds without libFuzzer.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

// Defined by the one fuzz target linked with this main.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool ReadFile(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->insert(out->end(), buf, buf + n);
  // fread returns 0 both at the end and on an error; ferror tells them apart. An empty file
  // succeeds and is replayed with size 0.
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

void Collect(const std::string& path, std::vector<std::string>* files) {
  struct stat st;
  // A path that cannot be examined is left out without a message.
  if (stat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    files->push_back(path);
    return;
  }
  DIR* d = opendir(path.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Following "." or ".." would recurse without end. Other dot names are skipped too, but only
    // inside folders, not when given as arguments.
    if (name == "." || name == ".." || name[0] == '.') continue;
    Collect(path + "/" + name, files);
  }
  closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) Collect(argv[i], &files);
  // readdir gives no fixed order; sorting makes runs repeatable.
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    fprintf(stderr, "replay: no input files\n");
    return 1;
  }
  std::vector<uint8_t> data;
  for (const std::string& f : files) {
    if (!ReadFile(f, &data)) {
      fprintf(stderr, "replay: cannot read %s\n", f.c_str());
      return 1;
    }
    // A trap or abort in the target ends the process here, so the closing count appears only when
    // every input returned.
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  printf("replay: %zu inputs ran\n", files.size());
  return 0;
}
