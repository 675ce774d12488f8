// dunlin-host: a minimal file-server process for plug-ins. It loads one
// plug-in, calls its entry, and then drives what the plug-in registered:
// a counter backend with a request trace, or a VFS module's shadow-copy
// enumeration for given paths.
#include <dlfcn.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <talloc.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "dunlin/dunlin.h"
#include "dunlin/server.h"
#include "trace.h"

namespace {

// Loads a plug-in and plays the part of the server towards it. main parses the options, sets up
// debug level, log and configuration, and only then loads the module and calls its entry, so that
// the entry already runs with those settings. It then looks up one registration by name and hands
// its function table to Replay, which runs each request through RunRequest, or to ShadowCopies.
// Errors go to standard error under this name, and the functions' return values become the exit
// status.
const char kProgram[] = "dunlin-host";

// The stream is a parameter because requested help goes to standard output and usage errors go to
// standard error.
void Usage(FILE* out) {
  fprintf(out,
          "Usage: %s [OPTIONS] MODULE replay TRACE\n"
          "       %s [OPTIONS] MODULE shadow-copies PATH...\n"
          "\n"
          "Loads the file-server plug-in MODULE (a path to a shared object), calls its\n"
          "dunlin_init_module, then either replays the request trace TRACE (\"-\" for\n"
          "standard input) through the counter backend it registered, or asks the VFS\n"
          "module it registered for the shadow copies of each PATH, without and with\n"
          "labels, and prints them.\n"
          "\n"
          "Options:\n"
          "  -s, --configfile=FILE     smb.conf-style configuration (parametric options)\n"
          "  -d, --debuglevel=N        debug level, 0 to 1000 (default 0)\n"
          "  -l, --log-file=FILE       append the debug log to FILE (default: standard error)\n"
          "  -b, --backend=NAME        counter backend to drive (default: the only one)\n"
          "      --vfs=NAME            VFS module to ask (default: the only one)\n"
          "      --label-memlimit=N    limit each shadow-copy record and its children to N\n"
          "                            bytes (talloc memory limit; 0 means no limit)\n"
          "  -h, --help                show this help and exit\n"
          "\n"
          "Exit status: 0 on success, 1 on a failure, 2 on a usage error.\n",
          kProgram, kProgram);
}

// Accepts a whole decimal string from 0 to max and leaves *out alone on failure. With max 1000,
// "250" passes while "", "10k", "-1" and "1001" fail.
bool ParseNonNegative(const char* text, long max, long* out) {
  // strtol reports overflow only through errno and does not clear it on success, so an older error
  // would be taken for a new one.
  errno = 0;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) return false;
  *out = v;
  return true;
}

// The strings point into argv and null means not given. A label_memlimit of -1 means no limit is
// set at all, which keeps it apart from an explicit 0 that is passed to talloc.
struct Options {
  const char* config = nullptr;
  const char* log_file = nullptr;
  long debug_level = 0;
  const char* backend = nullptr;
  const char* vfs = nullptr;
  long label_memlimit = -1;
};

// Picks the registration named on the command line, or the only one.
template <typename CountFn, typename NameFn>
const char* ChooseName(const char* wanted, CountFn count, NameFn name, const char* module,
                       const char* kind) {
  // A given name is returned unchecked; the lookup in main reports one that does not exist.
  if (wanted != nullptr) return wanted;
  int n = count();
  if (n == 1) return name(0);
  if (n == 0) {
    fprintf(stderr, "%s: %s registered no %s\n", kProgram, module, kind);
  } else {
    fprintf(stderr, "%s: %s registered %d %ss; choose one by name\n", kProgram, module, n, kind);
  }
  // The reason has been printed by now, so callers just exit with 1.
  return nullptr;
}

// Owns all records of one request. Each is allocated on its own, so its address holds when the
// vector grows; RunRequest keeps using earlier records after adding new ones.
struct RecordSet {
  std::vector<std::unique_ptr<smb_perfcount_data>> records;

  smb_perfcount_data* New(smb_perfcount_handlers* handlers) {
    records.push_back(std::make_unique<smb_perfcount_data>());
    records.back()->handlers = handlers;
    // Starting from null is what lets RunRequest tell afterwards whether a context was left
    // behind.
    records.back()->context = nullptr;
    return records.back().get();
  }
};

// One line of the trace is one request of the server: start, the calls the
// tokens name, then the end of every record the request produced (the
// request's own, copies, deferred ones) in the order they were made.
void RunRequest(smb_perfcount_handlers* h, const dunlin_host::TraceLine& line, int fail_count,
                int fail_skip, long* leftover_contexts) {
  RecordSet set;
  smb_perfcount_data* current = set.New(h);
  // Set before the start call so that the start falls under the failure setting as well.
  if (fail_count > 0) dunlin_server_fail_allocs(fail_skip, fail_count);
  h->perfcount_start(current);
  for (const dunlin_host::Step& s : line.steps) {
    switch (s.kind) {
      case dunlin_host::StepKind::kSetOp:
        h->perfcount_set_op(current, s.number);
        break;
      case dunlin_host::StepKind::kSetSubop:
        h->perfcount_set_subop(current, s.number);
        break;
      case dunlin_host::StepKind::kSetIoctl:
        h->perfcount_set_ioctl(current, s.number);
        break;
      case dunlin_host::StepKind::kSetMsglenIn:
        h->perfcount_set_msglen_in(current, s.bytes);
        break;
      case dunlin_host::StepKind::kSetMsglenOut:
        h->perfcount_set_msglen_out(current, s.bytes);
        break;
      case dunlin_host::StepKind::kAdd:
        h->perfcount_add(current);
        break;
      case dunlin_host::StepKind::kCopy: {
        smb_perfcount_data* copy = set.New(h);
        h->perfcount_copy_context(current, copy);
        // Later steps of the line act on the copy; the original stays in the set and is still
        // ended below.
        current = copy;
        break;
      }
      case dunlin_host::StepKind::kDefer:
        // The new record receives the deferred operation, but the steps that follow stay on the
        // current one.
        h->perfcount_defer_op(current, set.New(h));
        break;
      case dunlin_host::StepKind::kStart:
        h->perfcount_start(current);
        break;
      case dunlin_host::StepKind::kFailAllocs:
        dunlin_server_fail_allocs(s.fail_skip, s.fail_count);
        break;
    }
  }
  // Resets the failure setting before the end calls, so neither they nor the next request run
  // under this one's.
  dunlin_server_fail_allocs(0, 0);
  for (auto& r : set.records) {
    h->perfcount_end(r.get());
    // The end call is expected to clear the context pointer; one still set is counted and makes
    // Replay fail.
    if (r->context != nullptr) ++*leftover_contexts;
  }
}

// Returns the exit status for main. A path of "-" reads standard input.
int Replay(smb_perfcount_handlers* h, const char* path) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (strcmp(path, "-") != 0) {
    file.open(path);
    if (!file) {
      fprintf(stderr, "%s: cannot open trace %s: %s\n", kProgram, path, strerror(errno));
      return 1;
    }
    in = &file;
  }
  // The whole trace is read and checked first: a faulty line replays nothing.
  std::vector<dunlin_host::TraceLine> lines;
  std::string text;
  long lineno = 0;
  while (std::getline(*in, text)) {
    // Counts every line, including the ones not kept, so that error messages give the position in
    // the trace itself.
    ++lineno;
    dunlin_host::TraceLine line;
    std::string error;
    if (!dunlin_host::ParseTraceLine(text, &line, &error)) {
      fprintf(stderr, "%s: %s:%ld: %s\n", kProgram, path, lineno, error.c_str());
      return 1;
    }
    if (line.kind != dunlin_host::LineKind::kNothing) lines.push_back(std::move(line));
  }
  // getline stops in the same way at the end of input and on a read error; only bad() marks the
  // latter.
  if (in->bad()) {
    fprintf(stderr, "%s: cannot read trace %s: %s\n", kProgram, path, strerror(errno));
    return 1;
  }
  long requests = 0, leftover = 0;
  int fail_count = 0, fail_skip = 0;
  for (const dunlin_host::TraceLine& line : lines) {
    if (line.kind == dunlin_host::LineKind::kFailDirective) {
      // A directive is not a request: it holds its numbers for the next request line, and a second
      // directive before that line replaces the first.
      fail_count = line.fail_count;
      fail_skip = line.fail_skip;
      continue;
    }
    RunRequest(h, line, fail_count, fail_skip, &leftover);
    // Cleared after one use: for a directive followed by two requests, only the first runs with
    // the failures.
    fail_count = fail_skip = 0;
    ++requests;
  }
  // Checked after the whole trace has run, so the message gives the total over all requests.
  if (leftover != 0) {
    fprintf(stderr, "%s: the backend left %ld contexts on records after their end\n", kProgram,
            leftover);
    return 1;
  }
  printf("replayed %ld requests from %s\n", requests, path);
  return 0;
}

// Takes errno as a saved value because the printf calls here may change it before strerror is
// reached. The count is printed even when the result is a failure.
void PrintAnswer(const char* what, int result, int saved_errno, const shadow_copy_data* data) {
  printf("  %s: result %d", what, result);
  if (result != 0) printf(" (%s)", strerror(saved_errno));
  printf(", %u copies", static_cast<unsigned>(data->num_volumes));
  if (data->labels == nullptr) {
    printf(", no labels\n");
    return;
  }
  printf("\n");
  for (uint32_t i = 0; i < data->num_volumes; ++i) {
    // The precision stops the print at the size of a label, so a label that fills its array
    // without a terminating null is not read past its end.
    printf("    %.*s\n", static_cast<int>(sizeof(SHADOW_COPY_LABEL)), data->labels[i]);
  }
}

// Asks twice for each path, with a new record each time. A failing answer is printed but does not
// stop the loop or change the exit status; only a missing operation or a failed setup returns 1.
int ShadowCopies(const char* name, const vfs_fn_pointers* fns, char** paths, int npaths,
                 long memlimit) {
  if (fns->get_shadow_copy_data_fn == nullptr) {
    fprintf(stderr, "%s: VFS module %s has no shadow-copy operation\n", kProgram, name);
    return 1;
  }
  vfs_handle_struct handle{name, fns, nullptr};
  for (int i = 0; i < npaths; ++i) {
    files_struct fsp{-1, paths[i]};
    printf("%s\n", paths[i]);
    for (bool labels : {false, true}) {
      // Zeroed memory gives PrintAnswer a count of 0 and null labels even if the module fills in
      // nothing.
      shadow_copy_data* data = talloc_zero(nullptr, shadow_copy_data);
      if (data == nullptr) {
        fprintf(stderr, "%s: out of memory\n", kProgram);
        return 1;
      }
      // talloc calls its memory limits deprecated, but they are still the one
      // way to make an allocation below a given record fail.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      int limit_status =
          memlimit >= 0 ? talloc_set_memlimit(data, static_cast<size_t>(memlimit)) : 0;
#pragma GCC diagnostic pop
      if (limit_status != 0) {
        fprintf(stderr, "%s: cannot set the talloc memory limit\n", kProgram);
        talloc_free(data);
        return 1;
      }
      // Cleared so that the error printed with a failed result cannot be left over from an earlier
      // call.
      errno = 0;
      int result = fns->get_shadow_copy_data_fn(&handle, &fsp, data, labels);
      // Saved at once, before any other call can overwrite it.
      int saved_errno = errno;
      PrintAnswer(labels ? "with labels" : "without labels", result, saved_errno, data);
      // Also frees whatever the module allocated as talloc children of the record.
      talloc_free(data);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  // Numbers above the range of a character, so these long-only options cannot clash with a short
  // option letter.
  enum { kVfs = 1000, kLabelMemlimit };
  static const struct option long_options[] = {
      {"configfile", required_argument, nullptr, 's'},
      {"debuglevel", required_argument, nullptr, 'd'},
      {"log-file", required_argument, nullptr, 'l'},
      {"backend", required_argument, nullptr, 'b'},
      {"vfs", required_argument, nullptr, kVfs},
      {"label-memlimit", required_argument, nullptr, kLabelMemlimit},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  // The leading "+" stops parsing at the first operand, so anything after MODULE, even if it
  // starts with a dash, is left for the mode.
  while ((c = getopt_long(argc, argv, "+s:d:l:b:h", long_options, nullptr)) != -1) {
    switch (c) {
      case 's':
        opt.config = optarg;
        break;
      case 'd':
        if (!ParseNonNegative(optarg, MAX_DEBUG_LEVEL, &opt.debug_level)) {
          fprintf(stderr, "%s: debug level '%s' is not an integer from 0 to %d\n", kProgram, optarg,
                  MAX_DEBUG_LEVEL);
          return 2;
        }
        break;
      case 'l':
        opt.log_file = optarg;
        break;
      case 'b':
        opt.backend = optarg;
        break;
      case kVfs:
        opt.vfs = optarg;
        break;
      case kLabelMemlimit:
        if (!ParseNonNegative(optarg, LONG_MAX, &opt.label_memlimit)) {
          fprintf(stderr, "%s: memory limit '%s' is not a non-negative integer\n", kProgram,
                  optarg);
          return 2;
        }
        break;
      case 'h':
        Usage(stdout);
        return 0;
      default:
        Usage(stderr);
        return 2;
    }
  }
  // MODULE and the mode are both required. For "dunlin-host -d 3 mod.so replay t", argc is 6 and
  // optind 3, so the module is argv[3], the mode argv[4], and one operand remains.
  if (argc - optind < 2) {
    Usage(stderr);
    return 2;
  }
  const char* module = argv[optind];
  const char* mode = argv[optind + 1];
  char** rest = argv + optind + 2;
  int nrest = argc - optind - 2;
  bool replay = strcmp(mode, "replay") == 0;
  bool shadow = strcmp(mode, "shadow-copies") == 0;
  // replay takes exactly one trace, shadow-copies one path or more.
  if ((!replay && !shadow) || (replay && nrest != 1) || (shadow && nrest < 1)) {
    if (!replay && !shadow) fprintf(stderr, "%s: unknown mode '%s'\n", kProgram, mode);
    Usage(stderr);
    return 2;
  }

  dunlin_server_set_debug_level(static_cast<int>(opt.debug_level));
  if (opt.log_file != nullptr && dunlin_server_set_log_file(opt.log_file) != 0) {
    fprintf(stderr, "%s: cannot open log file %s: %s\n", kProgram, opt.log_file, strerror(errno));
    return 1;
  }
  if (opt.config != nullptr) {
    char err[1024];
    if (dunlin_server_load_config(opt.config, err, sizeof err) != 0) {
      fprintf(stderr, "%s: %s\n", kProgram, err);
      return 1;
    }
  }

  // The module stays loaded to the end, as in a server process: its tables
  // are process-wide and still referenced after the last request.
  // MODULE is a path: without a slash dlopen would search the library path
  // instead of the current directory.
  std::string module_path = strchr(module, '/') != nullptr ? module : std::string("./") + module;
  // RTLD_NOW resolves all functions at load time, so a missing one is reported here and not in the
  // middle of a request. RTLD_LOCAL keeps the module's symbols from being used by libraries loaded
  // later.
  void* handle = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "%s: cannot load %s: %s\n", kProgram, module, dlerror());
    return 1;
  }
  auto init = reinterpret_cast<NTSTATUS (*)(void)>(dlsym(handle, "dunlin_init_module"));
  if (init == nullptr) {
    fprintf(stderr, "%s: %s has no dunlin_init_module\n", kProgram, module);
    return 1;
  }
  // The entry is where the module registers its tables, so the counts and lookups below must come
  // after it.
  NTSTATUS status = init();
  if (!NT_STATUS_IS_OK(status)) {
    fprintf(stderr, "%s: dunlin_init_module of %s failed: NTSTATUS 0x%08X\n", kProgram, module,
            NT_STATUS_V(status));
    return 1;
  }
  DEBUG(2, ("loaded %s\n", module));

  if (replay) {
    const char* name = ChooseName(opt.backend, dunlin_server_perfcounter_count,
                                  dunlin_server_perfcounter_name, module, "counter backend");
    if (name == nullptr) return 1;
    const smb_perfcount_handlers* h = dunlin_server_find_perfcounter(name);
    if (h == nullptr) {
      fprintf(stderr, "%s: no counter backend named %s\n", kProgram, name);
      return 1;
    }
    // The lookup gives a const table, while Replay and the records take a non-const pointer; the
    // code here only calls through it.
    return Replay(const_cast<smb_perfcount_handlers*>(h), rest[0]);
  }
  const char* name =
      ChooseName(opt.vfs, dunlin_server_vfs_count, dunlin_server_vfs_name, module, "VFS module");
  if (name == nullptr) return 1;
  const vfs_fn_pointers* fns = dunlin_server_find_vfs(name);
  if (fns == nullptr) {
    fprintf(stderr, "%s: no VFS module named %s\n", kProgram, name);
    return 1;
  }
  return ShadowCopies(name, fns, rest, nrest, opt.label_memlimit);
}
