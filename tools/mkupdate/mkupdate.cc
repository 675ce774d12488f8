// mkupdate's packager: compares the trees, stages every item bzip2-compressed
// (a patch where it is smaller), writes both manifests and the precomplete
// list, stores it all with the archive library and, on request, checks the
// result by applying it with the updater.
#include "tools/mkupdate/mkupdate.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/output_file.h"
#include "tools/mkupdate/bzip.h"
#include "tools/mkupdate/check_updater.h"
#include "tools/vbdiff/refs_diff.h"
#include "tools/vbdiff/vbdiff_core.h"
#include "tools/vbdiff/vbdiff_io.h"
#include "updater/archive/archive.h"
#include "updater/format/link_target.h"
#include "updater/format/update_format.h"

namespace mkupdate {

constexpr const char* kPrecomplete = kPrecompleteFile;

std::string PathProblem(const std::string& path, bool is_dir) {
  const PathFault fault = ManifestPathFault(is_dir ? path + "/" : path, is_dir);
  switch (fault) {
    case PathFault::kNone:
      return "";
    case PathFault::kUnquotable:
      return "contains a double quote or a line break, which a manifest cannot hold";
    case PathFault::kDotDot:
      return "contains \"..\", which the updater refuses";
    case PathFault::kBackupName:
      return std::string("has a part ending in ") + kBackupSuffix +
             ", the updater's backup suffix, which the updater refuses";
    case PathFault::kTooLong:
      return "is longer than the " + std::to_string(kMaxManifestPathLength) +
             " bytes the updater accepts";
    default:
      return std::string("is refused by the updater: ") + PathFaultText(fault);
  }
}

namespace {

void Fail(const std::string& message) { fprintf(stderr, "mkupdate: %s\n", message.c_str()); }

bool IsTopLevelReserved(const std::string& path) {
  return path == kManifestItemV2 || path == kManifestItemV1;
}

// Appends a manifest line of arguments that passed the path rule (a patch
// item's name adds only letters and digits to one).
void Line(std::string* text, const char* keyword, std::initializer_list<std::string_view> args) {
  if (!AppendManifestLine(text, keyword, args)) abort();
}

// Why a link cannot travel, or "": its target must fit a quoted manifest
// argument and stay inside the application directory.
std::string LinkProblem(const std::string& path, const std::string& target) {
  if (target.find('"') != std::string::npos) return "its target contains a double quote";
  if (target.find('\n') != std::string::npos || target.find('\r') != std::string::npos)
    return "its target contains a line break";
  if (const char* problem = link_target_problem(path.c_str(), target.c_str())) {
    if (target[0] == '/') return "its target is absolute (links must stay inside the tree)";
    if (strstr(problem, "leads out") != nullptr) return "its target leads out of the tree";
    // "link target is ..." as "its target is ...".
    return std::string("its ") + (strncmp(problem, "link ", 5) == 0 ? problem + 5 : problem);
  }
  return "";
}

bool MakeDirs(const std::string& path, std::string* error) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = part + ": " + strerror(errno);
        return false;
      }
    }
  }
  return true;
}

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

bool RemoveTree(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("rm", "rm", "-rf", "--", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

std::string TrimSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// One file of the new tree that travels: added whole, or patched when the
// compressed patch comes out smaller.
struct Job {
  std::string path;
  unsigned mode = 0;
  uint64_t size = 0;
  uint64_t old_size = 0;
  bool patch_candidate = false;  // same mode, different bytes in the old tree
  // Results.
  bool use_patch = false;
  bool refs_patch = false;  // the patch is VBREFS10
  uint64_t stored = 0;      // bytes in the archive
  std::string staged_patch;
  std::string error;
};

class Progress {
 public:
  Progress(bool quiet, size_t total) : quiet_(quiet), total_(total), tty_(isatty(2) != 0) {}
  void Done() {
    const size_t done = ++done_;
    if (quiet_) return;
    std::lock_guard<std::mutex> lock(mu_);
    const time_t now = time(nullptr);
    if (done < total_ && now == last_) return;
    if (!tty_ && done < total_ && now - last_ < 5) return;
    last_ = now;
    fprintf(stderr, tty_ ? "\rmkupdate: %zu/%zu files" : "mkupdate: %zu/%zu files\n", done, total_);
    if (tty_ && done == total_) fputc('\n', stderr);
  }

 private:
  bool quiet_;
  size_t total_;
  bool tty_;
  std::atomic<size_t> done_{0};
  std::mutex mu_;
  time_t last_ = 0;
};

// Bounds the memory of the jobs staged side by side: each holds its
// estimate while it runs. A job estimated above the whole budget runs alone.
// With every core at work, this keeps mkupdate within what a few workers
// needed before, whatever the machine has.
#if UINTPTR_MAX > 0xffffffffu
constexpr uint64_t kStagingBudget = 1024u << 20;
#else
constexpr uint64_t kStagingBudget = 384u << 20;
#endif

class MemoryGate {
 public:
  explicit MemoryGate(uint64_t budget) : budget_(budget) {}
  void Acquire(uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= budget_; });
    used_ += bytes;
  }
  void Release(uint64_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      used_ -= bytes;
    }
    cv_.notify_all();
  }

 private:
  uint64_t budget_;
  uint64_t used_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
};

// What staging a job holds at most: the new file and its compressed form,
// and for a patch candidate the old file with the delta's index over it
// (a suffix array of 4 bytes a byte at most) and the compressed patch; plus
// a compressor's own state.
uint64_t StagingEstimate(const Job& job) {
  uint64_t bytes = 2 * job.size + (8u << 20);
  // A VBREFS10 candidate adds the projected old file and both patches
  // uncompressed, side by side.
  if (job.patch_candidate) bytes += 7 * job.old_size + 4 * job.size;
  return bytes;
}

// Processors this process may run on.
unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Stages one job: the compressed file at items/<path>; for a patch candidate
// also the compressed patch at patches/<n>, keeping whichever is smaller.
// Files from this size on are staged one at a time: several patch
// generations of large files side by side would not fit a 32-bit process.
constexpr uint64_t kLargeFile = 64u << 20;
std::mutex large_file_mutex;

void Stage(const Options& options, const std::string& staging, size_t number, Job* job) {
  std::unique_lock<std::mutex> large(large_file_mutex, std::defer_lock);
  if (job->size >= kLargeFile || job->old_size >= kLargeFile) large.lock();
  const std::string new_path = options.to + "/" + job->path;
  vbdiff::FileData new_file;
  if (!new_file.Read(new_path.c_str(), &job->error)) return;
  const std::string item = staging + "/items/" + job->path;
  if (!MakeDirs(staging + "/items/" + Parent(job->path), &job->error)) return;
  uint64_t file_size = 0;
  if (!CompressToFile(new_file.data(), new_file.size(), item, job->mode, &file_size, &job->error))
    return;
  job->stored = file_size;
  if (!job->patch_candidate) return;

  const std::string old_path = options.from + "/" + job->path;
  vbdiff::FileData old_file;
  if (!old_file.Read(old_path.c_str(), &job->error)) return;
  std::vector<uint8_t> patch_bytes;
  bool refs = false;
  uint64_t estimate = 0;
  const int rc =
      vbdiff::MakeBestPatch(old_file.data(), old_file.size(), new_file.data(), new_file.size(),
                            options.vbdiff10_only ? vbdiff::kVbdiff10Only : vbdiff::kSmaller,
                            &patch_bytes, &refs, &estimate);
  if (rc == vbdiff::kNoMemory) return;  // a patch is only a saving: send the file whole
  if (rc != vbdiff::kOk) {
    job->error = old_path + ": " + vbdiff::ResultText(rc);
    return;
  }
  const std::string patch = staging + "/patches/" + std::to_string(number);
  uint64_t patch_size = 0;
  if (!CompressToFile(patch_bytes.data(), patch_bytes.size(), patch, 0644, &patch_size,
                      &job->error))
    return;
  job->refs_patch = refs;
  if (patch_size < file_size) {
    job->use_patch = true;
    job->stored = patch_size;
    job->staged_patch = patch;
    unlink(item.c_str());
  } else {
    unlink(patch.c_str());
  }
}

bool SameBytes(const std::string& a, const std::string& b, std::string* error) {
  vbdiff::FileData fa;
  vbdiff::FileData fb;
  if (!fa.Read(a.c_str(), error) || !fb.Read(b.c_str(), error)) return false;
  return fa.size() == fb.size() && (fa.size() == 0 || memcmp(fa.data(), fb.data(), fa.size()) == 0);
}

// --- check ------------------------------------------------------------------

bool CopyTree(const std::string& from, const Tree& tree, const std::string& to,
              std::string* error) {
  std::vector<std::string> dirs;
  for (const auto& [path, entry] : tree) {
    const std::string dst = to + "/" + path;
    if (entry.kind == Kind::kDir) {
      if (mkdir(dst.c_str(), 0700) != 0) {
        *error = dst + ": " + strerror(errno);
        return false;
      }
      dirs.push_back(path);
    } else if (entry.kind == Kind::kLink) {
      if (symlink(entry.target.c_str(), dst.c_str()) != 0) {
        *error = dst + ": " + strerror(errno);
        return false;
      }
    } else if (entry.kind == Kind::kFile) {
      vbdiff::FileData data;
      if (!data.Read((from + "/" + path).c_str(), error) ||
          !vesk::WriteFileAtomically(dst, data.data(), data.size(), entry.mode, error)) {
        return false;
      }
    }
  }
  // Directory modes last, deepest first, so read-only ones can be filled.
  for (const std::string& dir : DeepestFirst(dirs)) {
    chmod((to + "/" + dir).c_str(), tree.at(dir).mode);
  }
  return true;
}

std::string Octal(unsigned mode) {
  char text[8];
  snprintf(text, sizeof(text), "%04o", mode);
  return text;
}

// First difference between the updated copy and the new tree (plus the
// generated precomplete), or "" when they agree.
std::string Compare(const std::string& result_root, const Options& options, const Tree& new_tree,
                    const std::string& precomplete) {
  Tree result;
  std::string error;
  if (!ReadTree(result_root, &result, &error)) return error;
  for (const auto& [path, entry] : result) {
    const auto it = new_tree.find(path);
    if (entry.kind == Kind::kSpecial) return path + ": unexpected " + entry.what;
    if (entry.kind == Kind::kLink) {
      if (it == new_tree.end() || it->second.kind != Kind::kLink)
        return path + ": symbolic link not in " + options.to;
      if (entry.target != it->second.target)
        return path + ": link to " + entry.target + ", expected " + it->second.target;
      continue;
    }
    if (entry.kind == Kind::kDir) {
      if (it == new_tree.end() || it->second.kind != Kind::kDir)
        return path + "/: directory not in " + options.to;
      continue;
    }
    if (path == kPrecomplete) {
      vbdiff::FileData data;
      if (!data.Read((result_root + "/" + path).c_str(), &error)) return error;
      if (std::string(reinterpret_cast<const char*>(data.data()), data.size()) != precomplete)
        return path + ": differs from the generated list";
      continue;
    }
    if (it == new_tree.end() || it->second.kind != Kind::kFile)
      return path + ": file not in " + options.to +
             (it != new_tree.end() && it->second.kind == Kind::kLink ? " (a link there)" : "");
    if (entry.mode != it->second.mode)
      return path + ": mode " + Octal(entry.mode) + ", expected " + Octal(it->second.mode);
    if (!SameBytes(result_root + "/" + path, options.to + "/" + path, &error)) {
      if (!error.empty()) return error;
      return path + ": content differs";
    }
  }
  for (const auto& [path, entry] : new_tree) {
    if ((entry.kind == Kind::kFile || entry.kind == Kind::kLink) && result.count(path) == 0)
      return path + ": missing";
  }
  if (result.count(kPrecomplete) == 0) return std::string(kPrecomplete) + ": missing";
  return "";
}

int Check(const Options& options, const Tree& old_tree, const Tree& new_tree,
          const std::string& precomplete) {
  const UpdaterChoice choice = ChooseUpdater(options.updater);
  const std::string& updater = choice.path;
  // Named even when quiet: a check is only as good as the updater it ran.
  fprintf(stderr, "mkupdate: --check runs %s\n", choice.what.c_str());
  if (access(updater.c_str(), X_OK) != 0) {
    Fail("--check: cannot run " + choice.what + ": " + strerror(errno));
    return 1;
  }
  char templ[] = "/tmp/mkupdate-check.XXXXXX";
  if (mkdtemp(templ) == nullptr) {
    Fail(std::string("--check: cannot create a temporary directory: ") + strerror(errno));
    return 1;
  }
  const std::string work = templ;
  const std::string app = work + "/app";
  const std::string update = work + "/update";
  std::string error;
  if (mkdir(app.c_str(), 0755) != 0 || mkdir(update.c_str(), 0755) != 0) {
    Fail("--check: " + work + ": " + strerror(errno));
    return 1;
  }
  if (!options.from.empty() && !CopyTree(options.from, old_tree, app, &error)) {
    Fail("--check: copying " + options.from + ": " + error);
    RemoveTree(work);
    return 1;
  }
  {
    vbdiff::FileData archive;
    const std::string dst = update + "/update.var";
    if (!archive.Read(options.out.c_str(), &error) ||
        !vesk::WriteFileAtomically(dst, archive.data(), archive.size(), 0644, &error)) {
      Fail("--check: " + error);
      RemoveTree(work);
      return 1;
    }
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Headless, and without a mask, so the stored permission bits arrive
    // exactly; the user's own umask applies on a real install.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    umask(0);
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
    }
    execl(updater.c_str(), updater.c_str(), update.c_str(), app.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    Fail("--check: " + choice.what + " did not run to completion; kept " + work);
    return 1;
  }
  vbdiff::FileData status_file;
  const std::string status_path = update + "/update.status";
  if (!status_file.Read(status_path.c_str(), &error)) {
    Fail("--check: no status from the updater: " + error + "; log: " + update + "/update.log");
    return 1;
  }
  std::string status_text(reinterpret_cast<const char*>(status_file.data()), status_file.size());
  if (status_text != "succeeded\n") {
    while (!status_text.empty() && status_text.back() == '\n') status_text.pop_back();
    Fail("--check: the update " + status_text + "; log: " + update + "/update.log");
    return 1;
  }
  const std::string difference = Compare(app, options, new_tree, precomplete);
  if (!difference.empty()) {
    Fail("--check: result differs from " + options.to + ": " + difference + " (kept " + work + ")");
    return 1;
  }
  RemoveTree(work);
  if (!options.quiet)
    fprintf(stderr, "mkupdate: check passed: the update reproduces %s\n", options.to.c_str());
  return 0;
}

// Drops or refuses entries that cannot travel. Returns false after printing
// the reason.
bool Screen(const Options& options, const std::string& root, Tree* tree) {
  for (auto it = tree->begin(); it != tree->end();) {
    const std::string& path = it->first;
    if (it->second.kind == Kind::kSpecial) {
      if (!options.skip_special) {
        Fail(root + "/" + path + ": " + it->second.what +
             " cannot travel in an update (--skip-special leaves such files out)");
        return false;
      }
      if (!options.quiet) Fail("skipping " + it->second.what + " " + root + "/" + path);
      it = tree->erase(it);
      continue;
    }
    const std::string problem = PathProblem(path, it->second.kind == Kind::kDir);
    if (!problem.empty()) {
      Fail(root + "/" + path + ": the path " + problem);
      return false;
    }
    if (it->second.kind == Kind::kLink) {
      const std::string link_problem = LinkProblem(path, it->second.target);
      if (!link_problem.empty()) {
        const std::string what =
            root + "/" + path + ": symbolic link to " + it->second.target + ": " + link_problem;
        if (!options.skip_special) {
          Fail(what + "; it cannot travel in an update (--skip-special leaves such links out)");
          return false;
        }
        if (!options.quiet) Fail("skipping " + what);
        it = tree->erase(it);
        continue;
      }
    }
    ++it;
  }
  // The generated list replaces any precomplete of the trees' own.
  const auto pre = tree->find(kPrecomplete);
  if (pre != tree->end() && pre->second.kind != Kind::kDir) tree->erase(pre);
  return true;
}

}  // namespace

std::string PrecompleteText(const Tree& new_tree) {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  for (const auto& [path, entry] : new_tree) {
    // A link is removed as itself, like a file.
    if (entry.kind == Kind::kFile || entry.kind == Kind::kLink) files.push_back(path);
    if (entry.kind == Kind::kDir) dirs.push_back(path);
  }
  files.push_back(kPrecomplete);
  std::sort(files.begin(), files.end());
  std::string text;
  for (const std::string& f : files) Line(&text, manifest_keyword::kRemove, {f});
  for (const std::string& d : DeepestFirst(dirs)) Line(&text, manifest_keyword::kRmdir, {d + "/"});
  return text;
}

int Run(const Options& raw) {
  Options options = raw;
  options.to = TrimSlashes(options.to);
  if (!options.from.empty()) options.from = TrimSlashes(options.from);
  options.out = AbsolutePath(options.out);
  const bool partial = !options.from.empty();

  Tree new_tree;
  Tree old_tree;
  std::string error;
  if (!ReadTree(options.to, &new_tree, &error) ||
      (partial && !ReadTree(options.from, &old_tree, &error))) {
    Fail(error);
    return 1;
  }
  if (!Screen(options, options.to, &new_tree)) return 1;
  if (partial && !Screen(options, options.from, &old_tree)) return 1;
  for (const auto& [path, entry] : new_tree) {
    if (entry.kind == Kind::kFile && IsTopLevelReserved(path)) {
      Fail(options.to + "/" + path + ": this name is reserved for the update's manifest");
      return 1;
    }
    if (entry.kind == Kind::kFile && entry.size > kArchiveMaxPosition) {
      Fail(options.to + "/" + path + ": file too large for an update archive (2 GiB at most)");
      return 1;
    }
  }

  // Decide what travels.
  std::vector<Job> jobs;
  std::vector<std::string> links;
  std::vector<std::string> removes;
  std::vector<std::string> rmdirs;
  std::vector<std::string> empty_dirs;
  for (const auto& [path, entry] : new_tree) {
    if (entry.kind == Kind::kDir) {
      const auto next = new_tree.upper_bound(path + "/");
      const bool has_content =
          next != new_tree.end() && next->first.compare(0, path.size() + 1, path + "/") == 0;
      if (!has_content &&
          (!partial || old_tree.count(path) == 0 || old_tree.at(path).kind != Kind::kDir))
        empty_dirs.push_back(path);
      continue;
    }
    const auto old = partial ? old_tree.find(path) : old_tree.end();
    if (old != old_tree.end() && old->second.kind == Kind::kDir && entry.kind == Kind::kLink) {
      Fail(path + ": a directory in " + options.from + " becomes a symbolic link in " + options.to +
           "; an update cannot do that (the directory goes only once the update is final)");
      return 1;
    }
    if (entry.kind == Kind::kLink) {
      // A file or another link at the path is replaced by the link itself.
      if (old == old_tree.end() || old->second.kind != Kind::kLink ||
          old->second.target != entry.target)
        links.push_back(path);
      continue;
    }
    Job job;
    job.path = path;
    job.mode = entry.mode;
    job.size = entry.size;
    if (partial) {
      if (old != old_tree.end() && old->second.kind == Kind::kDir) {
        Fail(path + ": a directory in " + options.from + " becomes a file in " + options.to +
             "; a partial update cannot do that (make a complete update)");
        return 1;
      }
      if (old != old_tree.end() && old->second.kind == Kind::kFile) {
        if (old->second.mode == entry.mode && old->second.size == entry.size) {
          const bool same = SameBytes(options.from + "/" + path, options.to + "/" + path, &error);
          if (!error.empty()) {
            Fail(error);
            return 1;
          }
          if (same) continue;  // unchanged: left out
        }
        // A patched file keeps the old file's mode, so a mode change travels whole.
        job.patch_candidate = old->second.mode == entry.mode;
        job.old_size = old->second.size;
      }
    }
    jobs.push_back(job);
  }
  if (partial) {
    for (const auto& [path, entry] : old_tree) {
      const auto now = new_tree.find(path);
      // A file or link that gives way to a directory, or is gone. One that
      // becomes a file or a link is replaced by it, as itself.
      const bool replaced = now != new_tree.end() &&
                            (now->second.kind == Kind::kFile || now->second.kind == Kind::kLink);
      if ((entry.kind == Kind::kFile || entry.kind == Kind::kLink) && !replaced)
        removes.push_back(path);
      if (entry.kind == Kind::kDir && (now == new_tree.end() || now->second.kind != Kind::kDir))
        rmdirs.push_back(path);
    }
    rmdirs = DeepestFirst(rmdirs);
  }
  if (!options.quiet) {
    for (const std::string& d : empty_dirs)
      Fail("warning: empty directory " + d + "/ cannot travel in an update; it is left out");
  }

  // Stage every item compressed, in parallel.
  char templ[] = "/tmp/mkupdate.XXXXXX";
  if (mkdtemp(templ) == nullptr) {
    Fail(std::string("cannot create a temporary directory: ") + strerror(errno));
    return 1;
  }
  const std::string staging = templ;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { RemoveTree(dir); }
  } cleanup{staging};
  if (!MakeDirs(staging + "/items", &error) || !MakeDirs(staging + "/patches", &error)) {
    Fail(error);
    return 1;
  }
  Progress progress(options.quiet, jobs.size());
  {
    std::atomic<size_t> next{0};
    MemoryGate gate(kStagingBudget);
    unsigned workers =
        options.jobs > 0 ? static_cast<unsigned>(options.jobs) : std::min(64u, UsableCpus());
    workers = static_cast<unsigned>(std::min<size_t>(workers, std::max<size_t>(jobs.size(), 1)));
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
      threads.emplace_back([&]() {
        for (size_t i = next++; i < jobs.size(); i = next++) {
          const uint64_t estimate = StagingEstimate(jobs[i]);
          gate.Acquire(estimate);
          Stage(options, staging, i, &jobs[i]);
          gate.Release(estimate);
          progress.Done();
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  for (const Job& job : jobs) {
    if (!job.error.empty()) {
      Fail(job.error);
      return 1;
    }
  }

  // Patch items are named after their file, clear of every other item name
  // and of the folders those names need.
  std::set<std::string> taken = {kManifestItemV2, kManifestItemV1, kPrecomplete};
  for (const Job& job : jobs) {
    if (job.use_patch) continue;
    taken.insert(job.path);
    for (std::string p = Parent(job.path); !p.empty(); p = Parent(p)) taken.insert(p);
  }
  namespace kw = manifest_keyword;
  std::vector<std::string> items = {kManifestItemV2, kManifestItemV1, kPrecomplete};
  std::string manifest;
  Line(&manifest, kw::kType, {partial ? kUpdateTypePartial : kUpdateTypeComplete});
  for (const std::string& path : removes) Line(&manifest, kw::kRemove, {path});
  size_t added = 0;
  size_t patched = 0;
  for (Job& job : jobs) {
    if (job.use_patch) {
      std::string name = job.path + ".patch";
      for (int k = 1; taken.count(name) != 0; ++k) name = job.path + ".patch." + std::to_string(k);
      taken.insert(name);
      if (!MakeDirs(staging + "/items/" + Parent(name), &error)) {
        Fail(error);
        return 1;
      }
      if (rename(job.staged_patch.c_str(), (staging + "/items/" + name).c_str()) != 0) {
        Fail(staging + "/items/" + name + ": " + strerror(errno));
        return 1;
      }
      Line(&manifest, job.refs_patch ? kw::kPatchRefs : kw::kPatch, {name, job.path});
      items.push_back(name);
      ++patched;
    } else {
      Line(&manifest, kw::kAdd, {job.path});
      items.push_back(job.path);
      ++added;
    }
  }
  for (const std::string& path : links)
    Line(&manifest, kw::kAddLink, {new_tree.at(path).target, path});
  Line(&manifest, kw::kAdd, {kPrecomplete});
  for (const std::string& dir : rmdirs) Line(&manifest, kw::kRmdir, {dir + "/"});

  const std::string precomplete = PrecompleteText(new_tree);
  // The archive's positions are signed 32-bit values for the reader.
  uint64_t total = 8 + 4;
  for (const Job& job : jobs) total += job.stored;
  for (const std::string& item : items) total += 13 + item.size();
  uint64_t compressed = 0;
  const struct {
    const char* name;
    const std::string* text;
  } generated[] = {
      {kManifestItemV2, &manifest}, {kManifestItemV1, &manifest}, {kPrecomplete, &precomplete}};
  for (const auto& g : generated) {
    if (!CompressToFile(reinterpret_cast<const uint8_t*>(g.text->data()), g.text->size(),
                        staging + "/items/" + g.name, 0644, &compressed, &error)) {
      Fail(error);
      return 1;
    }
    total += compressed;
  }
  if (total > kArchiveMaxPosition) {
    Fail(options.out + ": the update would need " + std::to_string(total) +
         " bytes; an update archive holds 2 GiB at most");
    return 1;
  }

  // Store with the archive library, from inside the staging folder so each
  // item's name is its relative path, into a file beside the output that
  // replaces it only once complete.
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) {
    Fail(std::string("cannot read the working directory: ") + strerror(errno));
    return 1;
  }
  vesk::OutputFile out;
  if (!out.Open(options.out, &error)) {
    Fail(error);
    return 1;
  }
  if (chdir((staging + "/items").c_str()) != 0) {
    Fail(staging + "/items: " + strerror(errno));
    return 1;
  }
  std::vector<const char*> names;
  for (const std::string& item : items) names.push_back(item.c_str());
  const int rc = archive_write(out.stream(), static_cast<int>(names.size()), names.data());
  if (chdir(cwd) != 0) {
    Fail(std::string(cwd) + ": " + strerror(errno));
    return 1;
  }
  if (rc != 0) {
    Fail(options.out + ": the archive could not be written");
    return 1;
  }
  if (!out.Commit(vesk::OutputFile::kDefaultMode, &error)) {
    Fail(error);
    return 1;
  }
  if (!options.quiet) {
    struct stat st;
    const long long size = stat(options.out.c_str(), &st) == 0 ? st.st_size : -1;
    fprintf(stderr,
            "mkupdate: wrote %s (%s update, %lld bytes): %zu added, %zu patched, %zu links, "
            "%zu removed, %zu directories removed\n",
            options.out.c_str(), partial ? "partial" : "complete", size, added, patched,
            links.size(), removes.size(), rmdirs.size());
  }
  if (options.check) return Check(options, old_tree, new_tree, precomplete);
  return 0;
}

}  // namespace mkupdate
