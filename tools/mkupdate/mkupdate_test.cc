// mkupdate run as a vendor would: complete and partial updates of generated
// trees, applied here with the built updater and the result compared with the
// new tree (bytes, modes, folders); the archive's manifests and precomplete
// read back; refusals of what cannot travel.
#include "tools/mkupdate/mkupdate.h"

#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/formats.h"
#include "testing/program.h"
#include "tools/vbdiff/elf_fixture.h"
#include "updater/archive/archive.h"
#include "updater/format/update_format.h"

namespace {

// A folder tree as an update must leave it; updates do not carry folder modes.
using Snapshot = std::map<std::string, std::string>;
Snapshot Snap(const std::string& root) {
  return vtest::Snapshot(root, vtest::Folders::kWithoutModes);
}
using vtest::FirstDifference;

class Mkupdate : public ::testing::Test {
 public:
  std::string Path(const std::string& rel) const { return dir_ / rel; }
  void Write(const std::string& rel, const std::string& data, mode_t mode = 0644) {
    const std::string full = Path(rel);
    vtest::MakeDirs(full.substr(0, full.rfind('/')));
    vtest::WriteFile(full, data, mode);
  }
  std::string Read(const std::string& rel) const { return vtest::ReadFile(Path(rel)); }
  // Runs mkupdate with `args` (words split at blanks) in the test directory,
  // with `env` ("NAME=value") added; exit status, stderr in *err.
  int Run(const std::string& args, std::string* err = nullptr, const std::string& env = "") {
    std::vector<std::string> argv = {vtest::Program("mkupdate")};
    std::istringstream words(args);
    for (std::string word; words >> word;) argv.push_back(word);
    vtest::RunOptions options;
    options.cwd = dir_.path();
    options.timeout_seconds = 300;
    if (!env.empty()) options.set_env = {env};
    const vtest::RunResult r = vtest::Run(argv, options);
    if (err != nullptr) *err = r.err;
    if (r.exit_code != 0) std::cerr << r.err;
    return r.exit_code;
  }
  // Applies `archive` with the built updater to a copy of folder `from` (an
  // empty folder when `from` is ""), headless and without a umask so stored
  // permission bits arrive exactly; returns the updated folder, or "" after
  // recording a failure (the updater's exit or status, with its log).
  // `env`: "NAME=value" words for the updater's environment.
  std::string Apply(const std::string& archive, const std::string& from,
                    const std::string& env = "") {
    const std::string work = Path("applied-" + archive);
    const std::string app = work + "/app";
    const std::string upd = work + "/upd";
    std::string cmd = "mkdir -p '" + app + "' '" + upd + "' && cp '" + Path(archive) + "' '" + upd +
                      "/update.var'";
    if (!from.empty()) cmd += " && cp -a '" + Path(from) + "/.' '" + app + "/'";
    EXPECT_EQ(0, vtest::Shell(cmd).exit_code) << cmd;
    cmd = "env -u DISPLAY -u WAYLAND_DISPLAY " + env + " sh -c \"umask 0 && exec '" +
          vtest::Program("updater") + "' '" + upd + "' '" + app + "'\" </dev/null >/dev/null 2>&1";
    vtest::RunOptions options;
    options.timeout_seconds = 300;
    const int rc = vtest::Shell(cmd, options).status();
    std::ifstream in(upd + "/update.status");
    std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream log_in(upd + "/update.log");
    std::string log((std::istreambuf_iterator<char>(log_in)), std::istreambuf_iterator<char>());
    if (rc != 0 || status != "succeeded\n") {
      ADD_FAILURE() << "updater exit " << rc << ", status \"" << status << "\"; log:\n" << log;
      return "";
    }
    return app;
  }
  // The tree an update of `to` must produce: `to` itself plus the precomplete
  // list the archive carries.
  Snapshot Expected(const std::string& to, const std::string& archive) {
    Snapshot want = Snap(Path(to));
    want["precomplete"] = "0644 " + Item(archive, "precomplete");
    return want;
  }
  // An item of the archive, inflated.
  std::string Item(const std::string& archive, const std::string& name) const {
    Archive* a = archive_open(Path(archive).c_str());
    if (a == nullptr) return "<no archive>";
    ArchiveItem* item = archive_find_item(a, name.c_str());
    std::string result = "<no item>";
    if (item != nullptr) {
      std::string stored(item->length, '\0');
      uint32_t got = 0;
      while (got < item->length) {
        const int n = archive_read(a, item, got, &stored[got], item->length - got);
        if (n <= 0) break;
        got += static_cast<uint32_t>(n);
      }
      std::vector<char> out(64 << 20);
      unsigned out_len = static_cast<unsigned>(out.size());
      if (BZ2_bzBuffToBuffDecompress(out.data(), &out_len, &stored[0], item->length, 0, 0) == BZ_OK)
        result.assign(out.data(), out_len);
      else
        result = "<not bzip2>";
    }
    archive_close(a);
    return result;
  }

  vtest::TempDir dir_;
};

std::string Program(uint32_t seed, size_t size) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng() % 7 == 0 ? rng() : rng() % 16);
  return s;
}

// A sample application in version 1.
void MakeOld(Mkupdate* t) {
  t->Write("old/README", "version 1\n");
  t->Write("old/bin/app", Program(1, 200000), 0755);
  t->Write("old/bin/helper", "#!/bin/sh\necho 1\n", 0755);
  t->Write("old/lib/data.txt", "unchanged data\n");
  t->Write("old/lib/mode.txt", "same bytes, new mode\n", 0644);
  t->Write("old/lib/plugin.so", Program(3, 60000), 0644);
  t->Write("old/plugins/old/a.so", Program(2, 3000), 0755);
  t->Write("old/plugins/old/deep/b.txt", "gone\n");
  t->Write("old/gone.txt", "removed in version 2\n");
  t->Write("old/becomes_dir", "a file in version 1\n");
  t->Write("old/empty.txt", "");
}

// Version 2: a small change in the big binary, new and removed files, a
// removed nested directory, mode changes (one of them with a small change in
// a big file, which a patch would carry far smaller but which must travel
// whole, since a patched file keeps its old mode), a file that becomes a
// directory.
void MakeNew(Mkupdate* t) {
  std::string app = Program(1, 200000);
  for (size_t i = 1000; i < app.size(); i += 4099) app[i] ^= 0x5a;
  app.insert(5000, "inserted code");
  std::string plugin = Program(3, 60000);
  plugin[30000] ^= 0x11;
  t->Write("new/README", "version 2\n");
  t->Write("new/bin/app", app, 0755);
  t->Write("new/bin/helper", "#!/bin/sh\necho 2\n", 0750);
  t->Write("new/lib/data.txt", "unchanged data\n");
  t->Write("new/lib/mode.txt", "same bytes, new mode\n", 0600);
  t->Write("new/lib/plugin.so", plugin, 0755);
  t->Write("new/lib/new/added.txt", "new in version 2\n", 0444);
  t->Write("new/becomes_dir/inside.txt", "now a directory\n");
  t->Write("new/empty.txt", "");
  t->Write("new/empty-new.bin", "", 0755);
}

TEST_F(Mkupdate, CompleteUpdateChecksAndCarriesManifestsAndPrecomplete) {
  MakeNew(this);
  ASSERT_EQ(0, Run("--to new -o full.var -q"));
  const std::string manifest = Item("full.var", "updatev2.manifest");
  EXPECT_EQ(manifest, Item("full.var", "update.manifest"));
  EXPECT_EQ(
      "type \"complete\"\n"
      "add \"README\"\n"
      "add \"becomes_dir/inside.txt\"\n"
      "add \"bin/app\"\n"
      "add \"bin/helper\"\n"
      "add \"empty-new.bin\"\n"
      "add \"empty.txt\"\n"
      "add \"lib/data.txt\"\n"
      "add \"lib/mode.txt\"\n"
      "add \"lib/new/added.txt\"\n"
      "add \"lib/plugin.so\"\n"
      "add \"precomplete\"\n",
      manifest);
  const std::string precomplete = Item("full.var", "precomplete");
  EXPECT_EQ(
      "remove \"README\"\n"
      "remove \"becomes_dir/inside.txt\"\n"
      "remove \"bin/app\"\n"
      "remove \"bin/helper\"\n"
      "remove \"empty-new.bin\"\n"
      "remove \"empty.txt\"\n"
      "remove \"lib/data.txt\"\n"
      "remove \"lib/mode.txt\"\n"
      "remove \"lib/new/added.txt\"\n"
      "remove \"lib/plugin.so\"\n"
      "remove \"precomplete\"\n"
      "rmdir \"lib/new/\"\n"
      "rmdir \"lib/\"\n"
      "rmdir \"bin/\"\n"
      "rmdir \"becomes_dir/\"\n",
      precomplete);
  // Applied to an empty folder, it gives the new tree exactly.
  const std::string applied = Apply("full.var", "");
  ASSERT_NE("", applied);
  EXPECT_EQ("", FirstDifference(Snap(applied), Expected("new", "full.var")));
  // Files are stored with their permission bits.
  Archive* a = archive_open(Path("full.var").c_str());
  ASSERT_NE(nullptr, a);
  ArchiveItem* item = archive_find_item(a, "bin/helper");
  ASSERT_NE(nullptr, item);
  EXPECT_EQ(0750u, item->mode);
  archive_close(a);
}

TEST_F(Mkupdate, PartialUpdatePatchesAddsRemovesAndChecks) {
  MakeOld(this);
  MakeNew(this);
  std::string err;
  ASSERT_EQ(0, Run("--from old --to new -o part.var --check", &err));
  EXPECT_NE(std::string::npos, err.find("check passed")) << err;
  const std::string manifest = Item("part.var", "updatev2.manifest");
  // The big binary changed a little: it travels as a patch. Files whose mode
  // changed travel whole, however small a patch would be. Unchanged files
  // stay out. The file that becomes a directory is removed before its new
  // content is added; gone directories go deepest first, at the end.
  EXPECT_EQ(
      "type \"partial\"\n"
      "remove \"becomes_dir\"\n"
      "remove \"gone.txt\"\n"
      "remove \"plugins/old/a.so\"\n"
      "remove \"plugins/old/deep/b.txt\"\n"
      "add \"README\"\n"
      "add \"becomes_dir/inside.txt\"\n"
      "patch \"bin/app.patch\" \"bin/app\"\n"
      "add \"bin/helper\"\n"
      "add \"empty-new.bin\"\n"
      "add \"lib/mode.txt\"\n"
      "add \"lib/new/added.txt\"\n"
      "add \"lib/plugin.so\"\n"
      "add \"precomplete\"\n"
      "rmdir \"plugins/old/deep/\"\n"
      "rmdir \"plugins/old/\"\n"
      "rmdir \"plugins/\"\n",
      manifest);
  EXPECT_EQ(manifest, Item("part.var", "update.manifest"));
  EXPECT_EQ(0, memcmp(Item("part.var", "bin/app.patch").data(), "VBDIFF10", 8));
  // Applied to a copy of the old tree, it gives the new tree exactly.
  const std::string applied = Apply("part.var", "old");
  ASSERT_NE("", applied);
  EXPECT_EQ("", FirstDifference(Snap(applied), Expected("new", "part.var")));
}

TEST_F(Mkupdate, CheckNamesTheFirstDifference) {
  MakeOld(this);
  MakeNew(this);
  // An "updater" that reports success but changes nothing.
  Write("fake-updater", "#!/bin/sh\nprintf 'succeeded\\n' > \"$1/update.status\"\n", 0755);
  std::string err;
  EXPECT_EQ(1, Run("--from old --to new -o part.var --check -q", &err,
                   "MKUPDATE_UPDATER=" + Path("fake-updater")));
  EXPECT_NE(std::string::npos, err.find("mkupdate: --check: result differs from new: ")) << err;
  // And one that reports failure.
  Write("fail-updater", "#!/bin/sh\nprintf 'failed: 8\\n' > \"$1/update.status\"\n", 0755);
  EXPECT_EQ(
      1, Run("--to new -o full.var --check -q", &err, "MKUPDATE_UPDATER=" + Path("fail-updater")));
  EXPECT_NE(std::string::npos, err.find("mkupdate: --check: the update failed: 8; log: ")) << err;
}

TEST_F(Mkupdate, RefusesWhatCannotTravel) {
  MakeNew(this);
  std::string err;
  // Links that would lead out of the installed tree, and special files.
  struct Link {
    const char* path;
    const char* target;
    const char* message;
  } outside[] = {
      {"new/lib/abs", "/usr/lib/libc.so.6",
       "mkupdate: new/lib/abs: symbolic link to /usr/lib/libc.so.6: its target is absolute"},
      {"new/lib/up", "../../etc/passwd",
       "mkupdate: new/lib/up: symbolic link to ../../etc/passwd: its target leads out of the "
       "tree"},
      {"new/back", "lib/../../new/README",
       "mkupdate: new/back: symbolic link to lib/../../new/README: its target leads out"},
  };
  for (const Link& l : outside) {
    ASSERT_EQ(0, symlink(l.target, Path(l.path).c_str()));
    EXPECT_EQ(1, Run("--to new -o out.var", &err));
    EXPECT_NE(std::string::npos, err.find(l.message)) << err;
    EXPECT_NE(0, access(Path("out.var").c_str(), F_OK));
    ASSERT_EQ(0, unlink(Path(l.path).c_str()));
  }
  ASSERT_EQ(0, mkfifo(Path("new/lib/fifo").c_str(), 0644));
  EXPECT_EQ(1, Run("--to new -o out.var", &err));
  EXPECT_NE(std::string::npos, err.find("mkupdate: new/lib/fifo: named pipe cannot travel")) << err;
  for (const Link& l : outside) ASSERT_EQ(0, symlink(l.target, Path(l.path).c_str()));
  // Left out on request; the check then passes without them.
  EXPECT_EQ(0, Run("--to new -o out.var --skip-special --check", &err));
  EXPECT_NE(std::string::npos, err.find("skipping new/lib/abs: symbolic link to")) << err;
  EXPECT_NE(std::string::npos, err.find("skipping named pipe new/lib/fifo")) << err;
  const std::string manifest = Item("out.var", "updatev2.manifest");
  EXPECT_EQ(std::string::npos, manifest.find("add-link")) << manifest;
  for (const Link& l : outside) ASSERT_EQ(0, unlink(Path(l.path).c_str()));
  ASSERT_EQ(0, unlink(Path("new/lib/fifo").c_str()));

  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"new/a..b", "mkupdate: new/a..b: the path contains \"..\""},
      {"new/update.manifest", "mkupdate: new/update.manifest: this name is reserved"},
  };
  for (const Case& c : cases) {
    Write(c.file, "x");
    EXPECT_EQ(1, Run("--to new -o out2.var", &err));
    EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    ASSERT_EQ(0, unlink(Path(c.file).c_str()));
  }
  // A directory cannot turn into a file in a partial update.
  Write("old2/x/inner", "1");
  Write("new2/x", "2");
  EXPECT_EQ(1, Run("--from old2 --to new2 -o out3.var", &err));
  EXPECT_NE(std::string::npos, err.find("mkupdate: x: a directory in old2 becomes a file")) << err;
  // Nor into a link: the directory would go only once the update is final.
  Write("new2/real/y", "3");
  ASSERT_EQ(0, unlink(Path("new2/x").c_str()));
  ASSERT_EQ(0, symlink("real", Path("new2/x").c_str()));
  EXPECT_EQ(1, Run("--from old2 --to new2 -o out3.var", &err));
  EXPECT_NE(std::string::npos,
            err.find("mkupdate: x: a directory in old2 becomes a symbolic link in new2"))
      << err;
  EXPECT_EQ(2, Run("--to new", &err));
  EXPECT_NE(std::string::npos, err.find("Usage: mkupdate")) << err;
  EXPECT_EQ(1, Run("--to missing -o out4.var", &err));
  EXPECT_NE(std::string::npos, err.find("mkupdate: missing: No such file or directory")) << err;
}

// The output is replaced only by a whole archive, and nothing is left beside
// it, whether the run succeeds or is refused.
TEST_F(Mkupdate, OutputIsReplacedWholeAndNothingIsLeftBesideIt) {
  MakeNew(this);
  Write("out/full.var", "an older file");
  auto names = [this] { return vtest::Names(Path("out")); };
  const std::set<std::string> only_output = {"full.var"};
  ASSERT_EQ(0, Run("--to new -o out/full.var -q"));
  const std::string archive = Read("out/full.var");
  EXPECT_EQ(0u, Item("out/full.var", "updatev2.manifest").find("type \"complete\"\n"));
  EXPECT_EQ(only_output, names());

  ASSERT_EQ(0, symlink("/etc/passwd", Path("new/link").c_str()));
  EXPECT_EQ(1, Run("--to new -o out/full.var -q"));
  EXPECT_TRUE(Read("out/full.var") == archive);
  EXPECT_EQ(only_output, names());
}

// --check picks an updater this host runs and says which. A vendor's layout:
// tools/bin/mkupdate with the native updater and the probe in
// tools/libexec/vesk, the delivered i386 updater in i386/bin. The fake
// updaters note who ran, then hand over to the real one so the check passes.
TEST_F(Mkupdate, CheckPicksAnUpdaterThisHostRunsAndSaysWhich) {
  MakeNew(this);
  const std::string mkupdate = Path("dist/tools/bin/mkupdate");
  vtest::MakeDirs(Path("dist/tools/bin"));
  vtest::WriteFile(mkupdate, vtest::ReadFile(vtest::Program("mkupdate")), 0755);
  const std::string ran = Path("ran.txt");
  auto fake_updater = [&](const std::string& rel, const std::string& name) {
    Write(rel,
          "#!/bin/sh\necho " + name + " >>'" + ran + "'\nexec '" + vtest::Program("updater") +
              "' \"$@\"\n",
          0755);
  };
  fake_updater("dist/tools/libexec/vesk/updater", "native");
  fake_updater("dist/i386/bin/updater", "i386");
  fake_updater("other-updater", "given");
  char real[PATH_MAX];
  ASSERT_NE(nullptr, realpath(Path("dist").c_str(), real));
  const std::string dist = real;
  const std::string native = dist + "/tools/libexec/vesk/updater";
  const std::string i386 = dist + "/i386/bin/updater";
  const bool self_is_i386 = sizeof(void*) == 4;

  struct Case {
    const char* probe;  // script body of the fake probe; nullptr: no i386 tree
    const char* options;
    std::string ran;
    std::string says;
  } cases[] = {
      {"echo yes", "", self_is_i386 ? "native" : "i386",
       self_is_i386
           ? "the i386 updater " + native + " of this i386 build"
           : "the i386 updater " + i386 + " (this host runs 32-bit x86 programs natively)"},
      {"echo 'no: this kernel does not execute 32-bit x86 programs (x: Exec format error)'\n"
       "exit 1",
       "", "native",
       self_is_i386 ? "the i386 updater " + native + " of this i386 build"
                    : "the native updater " + native + " (the i386 updater " + i386 +
                          " cannot run here: this kernel does not execute 32-bit x86 programs"
                          " (x: Exec format error))"},
      {nullptr, "", "native",
       self_is_i386 ? "the i386 updater " + native + " of this i386 build"
                    : "the native updater " + native + " (no i386 build next to this one)"},
      {"echo yes", "--updater other-updater", "given",
       "the updater other-updater (given with --updater)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    if (c.probe == nullptr) {
      vtest::RemoveTree(Path("dist/i386"));
    } else {
      // The probe is asked about the i386 updater itself.
      Write("dist/tools/libexec/vesk/i386-probe",
            std::string("#!/bin/sh\n[ \"$1\" = '") + i386 + "' ] || exit 2\n" + c.probe + "\n",
            0755);
    }
    unlink(ran.c_str());
    std::vector<std::string> argv = {mkupdate, "-q", "--to", "new", "-o", "full.var", "--check"};
    std::istringstream words(c.options);
    for (std::string word; words >> word;) argv.push_back(word);
    vtest::RunOptions options;
    options.cwd = dir_.path();
    options.unset_env = {"MKUPDATE_UPDATER"};
    options.timeout_seconds = 300;
    const vtest::RunResult r = vtest::Run(argv, options);
    const std::string& err = r.err;
    EXPECT_EQ(0, r.exit_code) << err;
    EXPECT_EQ(c.ran + "\n", Read("ran.txt"));
    EXPECT_NE(std::string::npos, err.find("mkupdate: --check runs " + c.says + "\n")) << err;
  }
}

// Symbolic links as a Linux package holds them: a library by its sonames, a
// program under a second name, a link to a folder, a dangling one. Between
// the versions a link is added, retargeted, removed, turns into a file, a
// file turns into a link, and a link into a folder.
void MakeLinkedOld(Mkupdate* t) {
  t->Write("old/lib/libfoo.so.1.4.1", Program(5, 40000), 0755);
  t->Write("old/bin/prog", Program(6, 30000), 0755);
  t->Write("old/x.real", "x\n");
  t->Write("old/was-file", "a file in version 1\n");
  const std::pair<const char*, const char*> links[] = {
      {"libfoo.so.1.4.1", "old/lib/libfoo.so.1"},
      {"libfoo.so.1", "old/lib/libfoo.so"},
      {"prog", "old/bin/prog-alias"},
      {"x.real", "old/was-link"},
      {"x.real", "old/gone-link"},
      {"lib", "old/dirlink"},
      {"lib", "old/becomes-dir"},
  };
  for (const auto& [target, path] : links) ASSERT_EQ(0, symlink(target, t->Path(path).c_str()));
}

void MakeLinkedNew(Mkupdate* t) {
  t->Write("new/lib/libfoo.so.1.4.2", Program(5, 40000) + "1.4.2", 0755);
  std::string prog = Program(6, 30000);
  prog[100] ^= 1;
  t->Write("new/bin/prog", prog, 0755);
  t->Write("new/x.real", "x\n");
  t->Write("new/was-link", "a file in version 2\n", 0600);
  t->Write("new/becomes-dir/inside.txt", "now a folder\n");
  const std::pair<const char*, const char*> links[] = {
      {"libfoo.so.1.4.2", "new/lib/libfoo.so.1"},  // retargeted
      {"libfoo.so.1", "new/lib/libfoo.so"},        // unchanged
      {"prog", "new/bin/prog-alias"},              // unchanged
      {"../../bin/prog", "new/sbin/deep/prog"},    // new, in a new folder
      {"x.real", "new/was-file"},                  // a file becomes a link
      {"bin", "new/dirlink"},                      // a folder link retargeted
      {"not-yet-there", "new/dangling"},           // inside, pointing nowhere
  };
  t->Write("new/sbin/deep/.keep", "");
  for (const auto& [target, path] : links) ASSERT_EQ(0, symlink(target, t->Path(path).c_str()));
}

TEST_F(Mkupdate, LinksTravelInPartialAndCompleteUpdates) {
  MakeLinkedOld(this);
  MakeLinkedNew(this);
  std::string err;
  ASSERT_EQ(0, Run("--from old --to new -o part.var --check", &err)) << err;
  EXPECT_NE(std::string::npos, err.find("check passed")) << err;
  const std::string manifest = Item("part.var", "updatev2.manifest");
  // Links that changed or are new, after the files; a link that goes away,
  // or gives way to a folder, is removed first (as the link); one that
  // becomes a file is replaced by the add. Unchanged links stay out.
  for (const char* line : {
           "remove \"becomes-dir\"\n",
           "remove \"gone-link\"\n",
           "add \"was-link\"\n",
           "add \"becomes-dir/inside.txt\"\n",
           "add-link \"bin\" \"dirlink\"\n",
           "add-link \"not-yet-there\" \"dangling\"\n",
           "add-link \"libfoo.so.1.4.2\" \"lib/libfoo.so.1\"\n",
           "add-link \"../../bin/prog\" \"sbin/deep/prog\"\n",
           "add-link \"x.real\" \"was-file\"\n",
       }) {
    EXPECT_NE(std::string::npos, manifest.find(line)) << line << manifest;
  }
  for (const char* absent : {"\"lib/libfoo.so\"", "prog-alias", "remove \"was-link\"",
                             "remove \"was-file\"", "remove \"dirlink\""}) {
    EXPECT_EQ(std::string::npos, manifest.find(absent)) << absent << manifest;
  }
  EXPECT_LT(manifest.find("add \"was-link\""), manifest.find("add-link"));
  const std::string applied = Apply("part.var", "old");
  ASSERT_NE("", applied);
  EXPECT_EQ("", FirstDifference(Snap(applied), Expected("new", "part.var")));

  // The complete update: links in the manifest and in the precomplete list.
  ASSERT_EQ(0, Run("--to new -o full.var --check", &err)) << err;
  const std::string precomplete = Item("full.var", "precomplete");
  for (const char* line : {"remove \"lib/libfoo.so\"\n", "remove \"dangling\"\n",
                           "remove \"sbin/deep/prog\"\n", "rmdir \"sbin/deep/\"\n"}) {
    EXPECT_NE(std::string::npos, precomplete.find(line)) << line << precomplete;
  }
  EXPECT_NE(
      std::string::npos,
      Item("full.var", "updatev2.manifest").find("add-link \"libfoo.so.1\" \"lib/libfoo.so\"\n"));
  const std::string fresh = Apply("full.var", "");
  ASSERT_NE("", fresh);
  EXPECT_EQ("", FirstDifference(Snap(fresh), Expected("new", "full.var")));
}

// An installation made by a complete update of version 1 takes the complete
// update of version 2: version 1's precomplete removes its links as links
// (never what they point to), the new manifest makes the new ones.
TEST_F(Mkupdate, CompleteUpdateOverAnInstalledCompleteUpdate) {
  MakeLinkedOld(this);
  MakeLinkedNew(this);
  std::string err;
  ASSERT_EQ(0, Run("--to old -o v1.var -q", &err)) << err;
  ASSERT_EQ(0, Run("--to new -o v2.var -q", &err)) << err;
  const std::string v1 = Apply("v1.var", "");
  ASSERT_NE("", v1);
  ASSERT_EQ("", FirstDifference(Snap(v1), Expected("old", "v1.var")));
  // v1 installed is the starting point of v2.
  ASSERT_EQ(0, vtest::Shell("cp -a '" + v1 + "' '" + Path("installed") + "'").exit_code);
  const std::string v2 = Apply("v2.var", "installed");
  ASSERT_NE("", v2);
  EXPECT_EQ("", FirstDifference(Snap(v2), Expected("new", "v2.var")));
}

// Files whose path is longer than PATH_MAX allows from the test's own
// absolute directory: every step is taken relative to the one before.
int OpenDirBeneath(const std::string& root, const std::string& rel, bool create) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t start = 0, slash; fd >= 0 && (slash = rel.find('/', start)) != std::string::npos;
       start = slash + 1) {
    const std::string part = rel.substr(start, slash - start);
    if (create) mkdirat(fd, part.c_str(), 0755);
    const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}
void WriteBeneath(const std::string& root, const std::string& rel, const std::string& data) {
  const int dir = OpenDirBeneath(root, rel, true);
  ASSERT_GE(dir, 0) << rel.substr(0, 80);
  const std::string name = rel.substr(rel.rfind('/') + 1);
  const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  close(dir);
  ASSERT_GE(fd, 0) << rel.substr(0, 80);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}
std::string ReadBeneath(const std::string& root, const std::string& rel) {
  const int dir = OpenDirBeneath(root, rel, false);
  if (dir < 0) return "<missing>";
  const std::string name = rel.substr(rel.rfind('/') + 1);
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
  close(dir);
  if (fd < 0) return "<missing>";
  std::string data;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) data.append(buf, static_cast<size_t>(n));
  close(fd);
  return data;
}

// A relative path of exactly `length` bytes in parts of at most 200.
std::string PathOfLength(size_t length) {
  std::string path;
  while (length - path.size() > 201) path += std::string(200, 'd') + "/";
  return path + std::string(length - path.size(), 'f');
}

// The same table of paths goes to the path rule, to mkupdate and to the
// updater: mkupdate packs exactly the paths the updater installs, and refuses
// the others with the rule's reason before it writes anything.
TEST_F(Mkupdate, RefusesExactlyWhatTheUpdaterRefuses) {
  struct Case {
    std::string path;
    PathFault fault;
    bool through_mkupdate;
  } cases[] = {
      {"plain.txt", PathFault::kNone, true},
      {"with space/and\ttab", PathFault::kNone, true},
      {"x.vesk-backupz", PathFault::kNone, true},
      {"x.vesk-backup.d/inner", PathFault::kNone, true},
      {"a..b", PathFault::kDotDot, true},
      {"dir..x/f", PathFault::kDotDot, true},
      {"x.vesk-backup", PathFault::kBackupName, true},
      {"d.vesk-backup/f", PathFault::kBackupName, true},
      {"quote\"d", PathFault::kUnquotable, true},
      {"line\nbreak", PathFault::kUnquotable, true},
      {PathOfLength(kMaxManifestPathLength + 1), PathFault::kTooLong, true},
      // mkupdate stages every item below a folder in /tmp, and that prefix
      // takes a path of the longest length past what the system allows.
      {PathOfLength(kMaxManifestPathLength), PathFault::kNone, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string shown = c.path.substr(0, 60);
    SCOPED_TRACE("path \"" + shown + "\" of " + std::to_string(c.path.size()) + " bytes");
    ++n;
    ASSERT_EQ(ManifestPathFault(c.path, false), c.fault);
    const bool accepted = c.fault == PathFault::kNone;

    if (c.through_mkupdate) {
      const std::string tree = "tree" + std::to_string(n);
      const std::string out = "out" + std::to_string(n) + ".var";
      WriteBeneath(dir_.path(), tree + "/" + c.path, "content " + std::to_string(n));
      std::string err;
      EXPECT_EQ(accepted ? 0 : 1, Run("-q --check --to " + tree + " -o " + out, &err)) << err;
      if (accepted) {
        EXPECT_NE(std::string::npos, Item(out, kManifestItemV2).find(c.path + "\"\n"));
      } else {
        EXPECT_NE(std::string::npos, err.find(": the path " + mkupdate::PathProblem(c.path, false)))
            << err;
        EXPECT_FALSE(vtest::Exists(Path(out)));
      }
    }

    std::string manifest;
    if (c.fault == PathFault::kUnquotable) {
      // No manifest line can carry it to the updater at all.
      EXPECT_FALSE(AppendManifestLine(&manifest, manifest_keyword::kAdd, {c.path}));
      continue;
    }
    ASSERT_TRUE(AppendManifestLine(&manifest, manifest_keyword::kAdd, {c.path}));
    const std::string app = Path("app" + std::to_string(n));
    const std::string upd = Path("upd" + std::to_string(n));
    vtest::MakeDirs(app);
    vtest::MakeDirs(upd);
    const std::string content = "installed " + std::to_string(n);
    vtest::WriteFile(upd + "/update.var", vtest::BuildVar({{kManifestItemV2, vtest::Bz2(manifest)},
                                                           {c.path, vtest::Bz2(content)}}));
    vtest::RunOptions options;
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.timeout_seconds = 120;
    const vtest::RunResult r = vtest::Run({vtest::Program("updater"), upd, app}, options);
    EXPECT_EQ(0, r.exit_code) << r.err;
    const std::string log = vtest::ReadFile(upd + "/update.log");
    if (accepted) {
      EXPECT_EQ("succeeded\n", vtest::ReadFile(upd + "/update.status")) << log;
      EXPECT_EQ(content, ReadBeneath(app, c.path));
    } else {
      EXPECT_EQ("failed: 5\n", vtest::ReadFile(upd + "/update.status")) << log;
      EXPECT_NE(std::string::npos,
                log.find(std::string("get_valid_path: ") + PathFaultText(c.fault) + ": "))
          << log;
      EXPECT_EQ(std::set<std::string>{}, vtest::Names(app));
    }
  }
}

// Programs of both architectures travel as VBREFS10 patches ("patch-refs",
// which older updaters refuse whole), other files as VBDIFF10 ("patch");
// --vbdiff10 keeps every patch VBDIFF10. The updater applies both, from
// memory and from work files.
TEST_F(Mkupdate, ProgramsTravelAsVbrefs10AndOtherFilesAsVbdiff10) {
  elf_fixture::Variant changed;
  changed.insert_first = true;
  vtest::MakeDirs(Path("build"));
  for (bool m32 : {false, true}) {
    const std::string name = m32 ? "prog32" : "prog64";
    ASSERT_TRUE(elf_fixture::Build(elf_fixture::Source(elf_fixture::Variant()),
                                   Path("build/old-" + name), m32));
    ASSERT_TRUE(elf_fixture::Build(elf_fixture::Source(changed), Path("build/new-" + name), m32));
    Write("old/bin/" + name, Read("build/old-" + name), 0755);
    Write("new/bin/" + name, Read("build/new-" + name), 0755);
  }
  std::string data = Program(5, 100000);
  Write("old/lib/data.bin", data);
  data.insert(40000, "a few new bytes");
  Write("new/lib/data.bin", data);

  std::string err;
  ASSERT_EQ(0, Run("--from old --to new -o refs.var --check", &err));
  EXPECT_NE(std::string::npos, err.find("check passed")) << err;
  EXPECT_EQ(
      "type \"partial\"\n"
      "patch-refs \"bin/prog32.patch\" \"bin/prog32\"\n"
      "patch-refs \"bin/prog64.patch\" \"bin/prog64\"\n"
      "patch \"lib/data.bin.patch\" \"lib/data.bin\"\n"
      "add \"precomplete\"\n",
      Item("refs.var", "updatev2.manifest"));
  EXPECT_EQ("VBREFS10", Item("refs.var", "bin/prog32.patch").substr(0, 8));
  EXPECT_EQ("VBREFS10", Item("refs.var", "bin/prog64.patch").substr(0, 8));
  EXPECT_EQ("VBDIFF10", Item("refs.var", "lib/data.bin.patch").substr(0, 8));
  for (const char* env : {"", "VESK_READAHEAD_MB=0"}) {
    SCOPED_TRACE(env);
    const std::string applied = Apply("refs.var", "old", env);
    ASSERT_NE("", applied);
    EXPECT_EQ("", FirstDifference(Snap(applied), Expected("new", "refs.var")));
    vtest::RemoveTree(Path("applied-refs.var"));
  }

  ASSERT_EQ(0, Run("--from old --to new -o plain.var --vbdiff10 --check", &err));
  EXPECT_EQ(
      "type \"partial\"\n"
      "patch \"bin/prog32.patch\" \"bin/prog32\"\n"
      "patch \"bin/prog64.patch\" \"bin/prog64\"\n"
      "patch \"lib/data.bin.patch\" \"lib/data.bin\"\n"
      "add \"precomplete\"\n",
      Item("plain.var", "updatev2.manifest"));
  EXPECT_EQ("VBDIFF10", Item("plain.var", "bin/prog64.patch").substr(0, 8));
  const std::string applied = Apply("plain.var", "old");
  ASSERT_NE("", applied);
  EXPECT_EQ("", FirstDifference(Snap(applied), Expected("new", "plain.var")));
  // The format is worth its keyword: the programs' patches travel smaller.
  auto stored = [&](const std::string& archive, const char* name) {
    Archive* a = archive_open(Path(archive).c_str());
    ArchiveItem* item = a ? archive_find_item(a, name) : nullptr;
    const uint32_t length = item ? item->length : 0;
    if (a) archive_close(a);
    return length;
  };
  for (const char* name : {"bin/prog32.patch", "bin/prog64.patch"}) {
    EXPECT_LT(0u, stored("refs.var", name)) << name;
    EXPECT_LT(stored("refs.var", name), stored("plain.var", name)) << name;
  }
}

}  // namespace
