// Whole-program tests of flowprobe, mailwatch and attrdecode: a sample
// mailbox and a profile database made with ldbadd, the programs run as a user
// would run them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/program.h"

using vtest::Child;
using vtest::Exists;
using vtest::Lines;
using vtest::ReadFile;
using vtest::RunOptions;
using vtest::WriteFile;
using Result = vtest::RunResult;

namespace {

// crypt(3) SHA-512 hash of "s3cret pass".
const char kHash[] =
    "$6$Vx9q2T7pLm4$si2H0rkT4n9gcW9Zi60SegRXQG94R0NcMqftqouc8BasYJDvQ6cMgmU/pkmRh5q0Bo2ql0dOTix"
    "ztvumTK8E61";
// Alice's password in clear, the counterpart of kHash. The tests also search program output and
// the process list for it, so it must be a string that would not turn up there by chance.
const char kPassword[] = "s3cret pass";

// Each entry has the form NAME=value, for instance HOME=/some/dir, and is handed to the child
// through set_env. The vector is taken by value so that it can be moved on.
RunOptions WithEnv(std::vector<std::string> entries) {
  RunOptions options;
  options.set_env = std::move(entries);
  return options;
}

// Gives only the child a working directory. The test process keeps its own, so paths passed along
// with this must be absolute unless they are meant to resolve inside dir.
RunOptions InDir(const std::string& dir) {
  RunOptions options;
  options.cwd = dir;
  return options;
}

std::string Bin(const char* name) { return vtest::Program(name); }

// Gives each test its own temporary directory holding a sample mailbox and a profile database. Two
// profiles share the mailbox: alice is the default and needs kPassword, bob is not the default and
// has no password. A test that passes neither -p nor -P therefore fails at the log-on, while "-p
// bob" is the short way in.
class Messaging : public ::testing::Test {
 protected:
  // dir_ has to be set first, since the mailbox, the database and the LDIF file of AddProfiles all
  // lie below it. A fatal failure in here keeps the test body from running.
  void SetUp() override {
    dir_ = tmp_.path();
    mbox_ = dir_ + "/mbox";
    MakeMailbox(mbox_);
    db_ = dir_ + "/profiles.ldb";
    AddProfiles(db_,
                "dn: CN=alice,CN=Profiles\n"
                "objectClass: profile\n"
                "cn: alice\n"
                "password: " +
                    std::string(kHash) +
                    "\n"
                    "default: TRUE\n"
                    "mailbox: " +
                    mbox_ +
                    "\n\n"
                    "dn: CN=bob,CN=Profiles\n"
                    "objectClass: profile\n"
                    "cn: bob\n"
                    "mailbox: " +
                    mbox_ + "\n");
  }

  // Adds the LDIF records to db with ldbadd, so a test can call it again to extend db_ or name a
  // new file to start another database. The LDIF file is overwritten by each call. ASSERT_EQ
  // returns from this helper alone, which is why it has to return void.
  void AddProfiles(const std::string& db, const std::string& ldif) {
    std::string file = dir_ + "/add.ldif";
    WriteFile(file, ldif);
    Result r = vtest::Run({"/usr/bin/ldbadd", "-H", db, file});
    ASSERT_EQ(0, r.status()) << r.out << r.err;
  }

  // Builds four folders with two messages: the top folder, Inbox with one message, Inbox/Reports
  // with one message, and Notes. The counts and names here are repeated in kDumpLines, in the
  // progress total of 6 and in the cellar test, so a change here must be carried there. The list
  // names parents before children because mkdir makes one level at a time. Notes gets no
  // folder.props, so its display name in the dump can only come from the directory name.
  static void MakeMailbox(const std::string& m) {
    for (const std::string& d : {m, m + "/Inbox", m + "/Inbox/Reports", m + "/Notes"})
      mkdir(d.c_str(), 0755);
    // The line starting with # must leave no trace: the dump shows nothing but the display name
    // for this folder.
    WriteFile(m + "/folder.props", "# the top folder\n0x3001001f = Root\n");
    WriteFile(m + "/Inbox/folder.props", "0x3001001f = Inbox\n0x3613001f = IPF.Note\n");
    // One property for each of several value types; the low 16 bits of a tag give the type, such
    // as 0x001f for a string and 0x0003 for an integer. The two named properties have no fixed tag
    // and are expected under ids counted up from 0x8000 in file order: Keywords becomes 0x8000101f
    // and lid 0x8580 becomes 0x80010003.
    WriteFile(m + "/Inbox/0001.msg",
              "0x0037001f = Hello\n"
              "0x00170003 = 2\n"
              "0x0e1b000b = false\n"
              "named 00020329-0000-0000-c000-000000000046 name:Keywords 0x101f = red,blue\n"
              "named 00062008-0000-0000-c000-000000000046 lid:0x8580 0x0003 = 42\n"
              "0x0e060040 = 0x01d9e2a2b7c0c000\n"
              "0x300b0102 = 0a0b0c\n");
    WriteFile(m + "/Inbox/Reports/folder.props", "0x3001001f = Reports\n");
    // Non-ASCII text in UTF-8 that must come through dump and copy byte for byte. A hex escape
    // runs on as long as hex digits follow; the letter t is none, so it ends the escape before it.
    WriteFile(m + "/Inbox/Reports/0001.msg", "0x0037001f = Q3 \xc3\xa9t\xc3\xa9\n");
  }

  // Failures too end through the clean-up, so the sanitizer build's leak
  // check stays on for every run.
  Result Flowprobe(std::vector<std::string> args) {
    // The program's own path goes in front because the first element of the argument list is what
    // gets run.
    args.insert(args.begin(), Bin("flowprobe"));
    return vtest::Run(args);
  }

  vtest::TempDir tmp_;
  std::string dir_, mbox_, db_;
};

// The element lines of the sample mailbox in the dump variant.
const std::vector<std::string> kDumpLines = {
    "Marker: PidTagStartTopFld (0x40090003)",
    "\tPidTagDisplayName: Root",
    "DelProps: 0x360f000d (PidTagContainerContents)",
    "DelProps: 0x360e000d (PidTagContainerHierarchy)",
    "Marker: PidTagStartSubFld (0x400a0003)",
    "\tPidTagDisplayName: Inbox",
    "\tPidTagContainerClass: IPF.Note",
    "DelProps: 0x360f000d (PidTagContainerContents)",
    "Marker: PidTagStartMessage (0x400c0003)",
    "\tPidTagSubject: Hello",
    "\tPidTagImportance: 2",
    "\tPidTagHasAttachments: False",
    "Named Property: 0x8000101f has GUID 00020329-0000-0000-c000-000000000046 and name Keywords",
    "\t0x8000101f: [red, blue]",
    "Named Property: 0x80010003 has GUID 00062008-0000-0000-c000-000000000046 and dispId "
    "0x00008580",
    "\t0x80010003: 42",
    "\tPidTagMessageDeliveryTime: 2023-09-08 22:20:47 UTC",
    "\tPidTagSearchKey: (3 bytes) 0a0b0c",
    "Marker: PidTagEndMessage (0x400d0003)",
    "DelProps: 0x360e000d (PidTagContainerHierarchy)",
    "Marker: PidTagStartSubFld (0x400a0003)",
    "\tPidTagDisplayName: Reports",
    "DelProps: 0x360f000d (PidTagContainerContents)",
    "Marker: PidTagStartMessage (0x400c0003)",
    "\tPidTagSubject: Q3 \xc3\xa9t\xc3\xa9",
    "Marker: PidTagEndMessage (0x400d0003)",
    "DelProps: 0x360e000d (PidTagContainerHierarchy)",
    "Marker: PidTagEndFolder (0x400b0003)",
    "Marker: PidTagEndFolder (0x400b0003)",
    "Marker: PidTagStartSubFld (0x400a0003)",
    "\tPidTagDisplayName: Notes",
    "DelProps: 0x360f000d (PidTagContainerContents)",
    "DelProps: 0x360e000d (PidTagContainerHierarchy)",
    "Marker: PidTagEndFolder (0x400b0003)",
    "Marker: PidTagEndFolder (0x400b0003)",
};

// Element lines (everything but progress, status and total lines).
std::vector<std::string> ElementLines(const std::string& out) {
  std::vector<std::string> v;
  // rfind with start position 0 can match only at the beginning, so it is a prefix test. An
  // element line that merely contains one of these words is kept.
  for (const std::string& l : Lines(out))
    if (l.rfind("progress: ", 0) != 0 && l.rfind("status: ", 0) != 0 &&
        l.rfind("total transfers: ", 0) != 0)
      v.push_back(l);
  return v;
}

// Reads the count from the last line, so "total transfers: 12" gives 12. Empty output, or output
// that ends in another line, gives -1, which no expected count equals. The 17 is the length of the
// prefix and must follow any change of its text.
int TotalTransfers(const std::string& out) {
  std::vector<std::string> l = Lines(out);
  if (l.empty() || l.back().rfind("total transfers: ", 0) != 0) return -1;
  return atoi(l.back().c_str() + 17);
}

// popt lists a table's own options first and its included tables after them.
TEST(Programs, HelpListsOptionsInTableOrder) {
  struct Case {
    const char* prog;
    std::vector<std::string> in_order;
  };
  // Each list holds pieces of the help text in the order they must appear; options and
  // descriptions are separate entries so that the column spacing between them does not matter.
  const Case cases[] = {
      {"flowprobe",
       {"-f, --database=PATH",
        "set the profile database path",
        "-p, --profile=PROFILE",
        "set the profile name",
        "-P, --password=PASSWORD",
        "set the profile password",
        "--maxdata=SIZE",
        "the maximum transfer data size",
        "--showprogress",
        "enable progress display",
        "--cellar=FILESYSTEM_PATH",
        "serialise to cellar",
        "-d, --debuglevel=LEVEL",
        "set the debug level",
        "--dump-data",
        "dump the transfer data",
        "Help options:",
        "--help",
        "Common ostrel options:",
        "-V, --version",
        "Print version "}},
      {"mailwatch",
       {"-f, --database=PATH", "-p, --profile=PROFILE", "-P, --password=PASSWORD",
        "-d, --debuglevel=LEVEL", "set the debug level", "--dump-data", "Help options:", "--help",
        "Common ostrel options:", "-V, --version", "Print version "}},
  };
  for (const Case& c : cases) {
    Result r = vtest::Run({Bin(c.prog), "--help"});
    EXPECT_EQ(0, r.status()) << c.prog;
    size_t pos = 0;
    // Each search starts where the previous match ended, so a piece that appears only earlier
    // counts as missing. This checks the order as well as the presence.
    for (const std::string& s : c.in_order) {
      size_t at = r.out.find(s, pos);
      ASSERT_NE(std::string::npos, at) << c.prog << " misses or misorders '" << s << "'\n" << r.out;
      pos = at + s.size();
    }
    // The search above cannot notice extra options, so the two that belong to flowprobe alone are
    // checked to be absent here.
    if (std::string(c.prog) == "mailwatch") {
      EXPECT_EQ(std::string::npos, r.out.find("--maxdata"));
      EXPECT_EQ(std::string::npos, r.out.find("--cellar"));
    }
  }
}

// No database or profile is given, so the option has to be served before any log-on is tried. The
// output must match in full, with nothing before or after the version line.
TEST(Programs, VersionOptionPrintsVersionAndExitsZero) {
  for (const char* prog : {"flowprobe", "mailwatch"}) {
    for (const char* opt : {"--version", "-V"}) {
      Result r = vtest::Run({Bin(prog), opt});
      EXPECT_EQ(0, r.status()) << prog << " " << opt;
      EXPECT_EQ("Version 1.0 (Tamarack)\n", r.out) << prog << " " << opt;
    }
  }
}

// Three ways to fail before a session exists, each with status 1 but reported from a different
// step: opening the database, choosing the profile, and logging on.
TEST_F(Messaging, ProfileDatabaseMissingOrWithoutDefault) {
  std::string nodefault = dir_ + "/nodefault.ldb";
  // Bob's record without a "default: TRUE" line, so the database opens well but offers nothing to
  // choose when -p is left out.
  AddProfiles(nodefault,
              "dn: CN=bob,CN=Profiles\nobjectClass: profile\ncn: bob\nmailbox: " + mbox_ + "\n");
  for (const char* prog : {"flowprobe", "mailwatch"}) {
    Result r = vtest::Run({Bin(prog), "-f", dir_ + "/absent.ldb"});
    EXPECT_EQ(1, r.status()) << prog;
    EXPECT_NE(std::string::npos, r.err.find("MAPIInitialize")) << prog << r.err;
    EXPECT_FALSE(Exists(dir_ + "/absent.ldb")) << "the database must not be created";

    r = vtest::Run({Bin(prog), "-f", nodefault});
    EXPECT_EQ(1, r.status()) << prog;
    // This message is expected on standard output, whereas the two errors around it are looked for
    // on standard error.
    EXPECT_EQ("No profile specified and no default profile found\n", r.out) << prog;

    // db_ does have a default profile, so this also shows that an unknown name is an error and
    // does not fall back to alice.
    r = vtest::Run({Bin(prog), "-f", db_, "-p", "carol"});
    EXPECT_EQ(1, r.status()) << prog;
    EXPECT_NE(std::string::npos, r.err.find("MapiLogonEx")) << prog << r.err;
  }
}

// Runs without -f, so the database has to be found through HOME, at .ostrel/profiles.ldb below it.
// Bob is made the default here, which lets the run succeed without -p and -P.
TEST_F(Messaging, DefaultDatabaseUnderHome) {
  std::string home = dir_ + "/home";
  mkdir(home.c_str(), 0755);
  mkdir((home + "/.ostrel").c_str(), 0755);
  AddProfiles(home + "/.ostrel/profiles.ldb",
              "dn: CN=bob,CN=Profiles\nobjectClass: profile\n"
              "cn: bob\ndefault: TRUE\nmailbox: " +
                  mbox_ + "\n");
  Result r = vtest::Run({Bin("flowprobe")}, WithEnv({"HOME=" + home}));
  EXPECT_EQ(0, r.status()) << r.err;
  EXPECT_EQ("total transfers: 1\n", r.out);
}

TEST_F(Messaging, PasswordIsChecked) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Rows without -p log on as alice, the default profile. The password is given once in the long
  // form joined by = and once as a separate argument, so both ways of passing it are covered.
  const Case cases[] = {
      {{"-P", "wrong"}, 1},
      {{}, 1},  // alice needs a password
      {{"--password=" + std::string(kPassword)}, 0},
      {{"-P", kPassword, "-p", "alice"}, 0},
      {{"-p", "bob"}, 0},  // bob has none
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-f", db_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Flowprobe(args);
    EXPECT_EQ(c.status, r.status()) << r.err;
    if (c.status != 0) {
      // A wrong password and a missing one must give the same error.
      EXPECT_NE(std::string::npos, r.err.find("MapiLogonEx: MAPI_E_LOGON_FAILED")) << r.err;
    } else {
      EXPECT_EQ("total transfers: 1\n", r.out);
    }
    // Holds for failed and successful runs alike: the password must not be echoed on either
    // stream.
    EXPECT_EQ(std::string::npos, (r.out + r.err).find(kPassword));
  }
}

TEST_F(Messaging, ClearTextPasswordInProfileIsRefused) {
  AddProfiles(db_,
              "dn: CN=plain,CN=Profiles\nobjectClass: profile\ncn: plain\n"
              "password: hunter2\nmailbox: " +
                  mbox_ + "\n");
  // The password given equals the one stored, so the run fails because of how the profile keeps it
  // and not because of a mismatch.
  Result r = Flowprobe({"-f", db_, "-p", "plain", "-P", "hunter2"});
  EXPECT_EQ(1, r.status());
  EXPECT_NE(std::string::npos, r.err.find("clear text")) << r.err;
  // The error may name the problem but must not repeat the stored password.
  EXPECT_EQ(std::string::npos, r.err.find("hunter2"));
}

TEST_F(Messaging, DumpPrintsEveryElement) {
  Result r = Flowprobe({"-f", db_, "-P", kPassword, "--dump-data"});
  ASSERT_EQ(0, r.status()) << r.err;
  // The whole output is compared, so a stray progress or status line would fail the test. The copy
  // is needed because kDumpLines itself holds no total line.
  std::vector<std::string> want = kDumpLines;
  want.push_back("total transfers: 1");
  EXPECT_EQ(want, Lines(r.out));
  // The protocol dump goes to standard error.
  EXPECT_NE(std::string::npos, r.err.find("FXGetBuffer: ")) << r.err;
}

// An unknown option is reported on standard error and the run goes on; the stray argument does not
// stop it either. Without --dump-data the elements are read but only the total is printed.
TEST_F(Messaging, ParseOnlyPrintsTheTotal) {
  Result r = Flowprobe({"--no-such-option", "-f", db_, "stray-argument", "-P", kPassword});
  ASSERT_EQ(0, r.status()) << r.err;
  EXPECT_EQ("total transfers: 1\n", r.out);
  EXPECT_NE(std::string::npos, r.err.find("--no-such-option")) << r.err;
}

// Cutting the stream at arbitrary places must not change what is parsed from it. The run without
// --maxdata serves as the yardstick: it gives the stream size, from which the number of transfers
// for each buffer size is worked out.
TEST_F(Messaging, SmallBuffersGiveTheSameElementsInMoreTransfers) {
  Result whole = Flowprobe({"-f", db_, "-P", kPassword, "--dump-data"});
  ASSERT_EQ(0, whole.status());
  // The stream's size is the byte count of the protocol dump.
  size_t at = whole.err.find("FXGetBuffer: ");
  ASSERT_NE(std::string::npos, at);
  // 13 is the length of "FXGetBuffer: ", so atoi starts at the byte count that follows it.
  int stream_size = atoi(whole.err.c_str() + at + 13);
  // atoi gives 0 when no number follows, and the expected transfer counts below would then mean
  // nothing.
  ASSERT_GT(stream_size, 100);
  struct Case {
    const char* maxdata;
    int transfers;
  };
  // The transfers are the stream size divided by the buffer size, rounded up: with 7 bytes, a
  // stream of 700 takes 100 and one of 701 takes 707 / 7 = 101. 100000 is more than 16 bits can
  // hold, and 100000 - 65536 = 34464 is the size that counts.
  const Case cases[] = {
      {"1", stream_size},
      {"65537", stream_size},  // only the low 16 bits count
      {"7", (stream_size + 6) / 7},
      {"100000", (stream_size + 34463) / 34464},
  };
  for (const Case& c : cases) {
    Result r = Flowprobe({"-f", db_, "-P", kPassword, "--dump-data", "--maxdata", c.maxdata});
    ASSERT_EQ(0, r.status()) << r.err;
    EXPECT_EQ(kDumpLines, ElementLines(r.out)) << "maxdata " << c.maxdata;
    EXPECT_EQ(c.transfers, TotalTransfers(r.out)) << "maxdata " << c.maxdata;
  }
}

// Walks the output and checks every progress line together with the status line right after it.
// Element lines may stand between the pairs and are compared separately at the end.
TEST_F(Messaging, ShowProgressPrintsALinePairPerBuffer) {
  Result r =
      Flowprobe({"-f", db_, "-P", kPassword, "--showprogress", "--dump-data", "--maxdata", "16"});
  ASSERT_EQ(0, r.status()) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  int pairs = 0, last_progress = -1, total_steps = -1;
  for (size_t i = 0; i < lines.size(); i++) {
    // Only a progress line starts a pair; the status line is looked at through i + 1, not in a
    // round of its own.
    if (lines[i].rfind("progress: ", 0) != 0) continue;
    int done = -1, total = -1;
    ASSERT_EQ(2, sscanf(lines[i].c_str(), "progress: (%d/%d)", &done, &total)) << lines[i];
    ASSERT_LT(i + 1, lines.size());
    // pairs still holds the number of earlier pairs, so pairs + 1 is the number of this one. With
    // three transfers, the first two pairs must show 0x0001 and the third, where 3 equals 3, must
    // show 0x0003.
    bool last = TotalTransfers(r.out) == pairs + 1;
    EXPECT_EQ(last ? "status: 0x0003" : "status: 0x0001", lines[i + 1]);
    // Equal values are allowed because one folder or message can take several buffers of 16 bytes,
    // during which the step count stands still.
    EXPECT_GE(done, last_progress);
    EXPECT_LE(done, total);
    // total_steps is -1 until the first pair has been read; from then on the total must not
    // change.
    if (total_steps >= 0) {
      EXPECT_EQ(total_steps, total);
    }
    last_progress = done;
    total_steps = total;
    pairs++;
  }
  EXPECT_EQ(TotalTransfers(r.out), pairs);
  EXPECT_GT(pairs, 3);
  EXPECT_EQ(6, total_steps);  // four folders, two messages
  EXPECT_EQ(total_steps, last_progress);
  // The very first line is a progress line, so it is printed ahead of the elements of its buffer,
  // and counting starts at 1.
  EXPECT_EQ("progress: (1/6)", lines[0]);
  EXPECT_EQ(kDumpLines, ElementLines(r.out));
}

// Checks the copy in three stages: the lines printed while it is made, the files it consists of,
// and a dump of the copy read as a mailbox. Buffers of 3 bytes make sure that values reach the
// writer in pieces.
TEST_F(Messaging, CellarWritesABrowsableCopy) {
  std::string store = dir_ + "/cellar";
  Result r =
      Flowprobe({"-f", db_, "-P", kPassword, "--cellar", store, "--dump-data", "--maxdata", "3"});
  ASSERT_EQ(0, r.status()) << r.err;
  // Folder ids are handed out in stream order: g1 is the top folder, g2 is Inbox and g3 is
  // Reports. Each ends in a comma because the lines join them into a chain, nearest folder first,
  // so the message in Reports shows g3, g2, g1.
  const std::string g1 = "0x0000000000010001,", g2 = "0x0000000000010002,",
                    g3 = "0x0000000000010003,";
  // A folder's parent_fids line comes after its properties and after the DelProps lines that
  // precede the next marker. The top folder is listed with its own id, which is also what its
  // direct subfolders show.
  std::vector<std::string> want = {
      "TODO: DelProps: 0x360f000d (PidTagContainerContents)",
      "TODO: DelProps: 0x360e000d (PidTagContainerHierarchy)",
      "parent_fids: " + g1,  // the top folder
      "TODO: DelProps: 0x360f000d (PidTagContainerContents)",
      "parent_fids: " + g1,  // Inbox
      "TODO: Named Property: 0x8000101f has GUID 00020329-0000-0000-c000-000000000046 and name "
      "Keywords",
      "TODO: Named Property: 0x80010003 has GUID 00062008-0000-0000-c000-000000000046 and dispId "
      "0x00008580",
      "parent_fids: " + g2 + g1,  // the message in Inbox
      "TODO: DelProps: 0x360e000d (PidTagContainerHierarchy)",
      "TODO: DelProps: 0x360f000d (PidTagContainerContents)",
      "parent_fids: " + g2 + g1,       // Reports
      "parent_fids: " + g3 + g2 + g1,  // the message in Reports
      "TODO: DelProps: 0x360e000d (PidTagContainerHierarchy)",
      "TODO: DelProps: 0x360f000d (PidTagContainerContents)",
      "TODO: DelProps: 0x360e000d (PidTagContainerHierarchy)",
      "parent_fids: " + g1,  // Notes
  };
  EXPECT_EQ(want, ElementLines(r.out));
  // The cellar functions would appear here by name if one of them had failed.
  EXPECT_EQ(std::string::npos, r.err.find("cellar_")) << r.err;
  // With --cellar the cellar callbacks win; the protocol dump stays on.
  EXPECT_NE(std::string::npos, r.err.find("FXGetBuffer: 3 bytes")) << r.err;

  std::string root = store + "/0x0000000000010001";
  // The top folder's file also carries an id and a type row, which the subfolders' files below do
  // not have.
  EXPECT_EQ("0x67480014 = 0x10001\n0x36010003 = 0x1\n0x3001001f = Root\n",
            ReadFile(root + "/folder.props"));
  EXPECT_EQ("0x3001001f = Inbox\n0x3613001f = IPF.Note\n", ReadFile(root + "/Inbox/folder.props"));
  // Integers are written in hexadecimal without leading zeros, unlike the decimal form of the
  // dump, and the two named properties are left out. The message is renamed from 0001.msg to a
  // ten-digit number, and the numbering starts again in Reports.
  EXPECT_EQ(
      "0x0037001f = Hello\n0x00170003 = 0x2\n0x0e1b000b = false\n"
      "0x0e060040 = 0x1d9e2a2b7c0c000\n0x300b0102 = 0a0b0c\n",
      ReadFile(root + "/Inbox/0000000001.msg"));
  EXPECT_EQ("0x3001001f = Reports\n", ReadFile(root + "/Inbox/Reports/folder.props"));
  EXPECT_EQ("0x0037001f = Q3 \xc3\xa9t\xc3\xa9\n",
            ReadFile(root + "/Inbox/Reports/0000000001.msg"));
  EXPECT_EQ("0x3001001f = Notes\n", ReadFile(root + "/Notes/folder.props"));

  // The copy is itself a mailbox: dumped, it shows the same folders and
  // messages (named properties are not carried into the copy).
  AddProfiles(db_,
              "dn: CN=copy,CN=Profiles\nobjectClass: profile\ncn: copy\nmailbox: " + root + "\n");
  Result copy = Flowprobe({"-f", db_, "-p", "copy", "--dump-data"});
  ASSERT_EQ(0, copy.status()) << copy.err;
  // Drops what the two dumps may differ in: the named properties, which only the original has, and
  // the folder id and type, which only the copy has. Values of named properties print under their
  // id, which is why lines starting with a tab and 0x800 go too.
  auto strip = [](const std::vector<std::string>& in) {
    std::vector<std::string> out;
    for (const std::string& l : in)
      if (l.find("Named Property") == std::string::npos && l.rfind("\t0x800", 0) != 0 &&
          l.rfind("\tPidTagFolderId", 0) != 0 && l.rfind("\tPidTagFolderType", 0) != 0)
        out.push_back(l);
    return out;
  };
  EXPECT_EQ(strip(kDumpLines), strip(ElementLines(copy.out)));
}

// "out" must resolve against the child's working directory, which is set to dir_. Subfolders keep
// their names in the copy, and only the top directory is named by its id.
TEST_F(Messaging, CellarDirectoryRelativeToTheWorkingDirectory) {
  Result r = vtest::Run({Bin("flowprobe"), "-f", db_, "-p", "bob", "--cellar", "out"}, InDir(dir_));
  ASSERT_EQ(0, r.status()) << r.err;
  EXPECT_EQ("0x3001001f = Reports\n",
            ReadFile(dir_ + "/out/0x0000000000010001/Inbox/Reports/folder.props"));
}

TEST_F(Messaging, BrokenMailboxOrDatabaseIsReported) {
  WriteFile(mbox_ + "/Notes/bad.msg", "0x0037001f = fine\n0x00170003 = seven\n");
  // Debug level 0 is asked for on purpose: errors must be reported at that level too, with file,
  // line and value.
  Result r = Flowprobe({"-f", db_, "-p", "bob", "-d", "0"});
  EXPECT_EQ(1, r.status());
  EXPECT_NE(std::string::npos, r.err.find("Notes/bad.msg: line 2: bad integer 'seven'")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("FXCopyFolder: MAPI_E_CORRUPT_DATA")) << r.err;
  // Taken away again so that the next run can fail only because of the link.
  remove((mbox_ + "/Notes/bad.msg").c_str());

  // A folder that links back up the tree.
  ASSERT_EQ(0, symlink("..", (mbox_ + "/Notes/loop").c_str()));
  // The link leads from Notes back to the top folder, so following it would go round without end.
  // The run is expected to give up with an error.
  r = Flowprobe({"-f", db_, "-p", "bob"});
  EXPECT_EQ(1, r.status());
  EXPECT_NE(std::string::npos, r.err.find("FXCopyFolder")) << r.err;
  // remove on a symbolic link deletes the link itself and not the folder it points to.
  remove((mbox_ + "/Notes/loop").c_str());

  // The file exists but is no database, and it must fail in the same step as a file that is
  // absent.
  WriteFile(dir_ + "/garbage.ldb", std::string(5000, 'x'));
  r = Flowprobe({"-f", dir_ + "/garbage.ldb"});
  EXPECT_EQ(1, r.status());
  EXPECT_NE(std::string::npos, r.err.find("MAPIInitialize")) << r.err;
}

TEST_F(Messaging, ProfileRecordsWrittenByHand) {
  // No objectClass and a lower-case default mark still make a profile.
  std::string db = dir_ + "/hand.ldb";
  AddProfiles(db, "dn: CN=carol,CN=Profiles\ncn: carol\ndefault: true\nmailbox: " + mbox_ + "\n");
  // No -p is given, so the run can succeed only if the lower-case mark is accepted as the default.
  Result r = Flowprobe({"-f", db});
  EXPECT_EQ(0, r.status()) << r.err;
  EXPECT_EQ("total transfers: 1\n", r.out);
}

TEST_F(Messaging, CellarOutsideTheMappingPathOrUnwritable) {
  std::string blocker = dir_ + "/file";
  // A regular file in the place of a parent directory stops any mkdir below it, even when the
  // tests run as root, whom permission bits would not stop.
  WriteFile(blocker, "x");
  Result r = Flowprobe({"-f", db_, "-P", kPassword, "--cellar", blocker + "/sub"});
  EXPECT_EQ(1, r.status());
  EXPECT_NE(std::string::npos, r.err.find("cellar_set_mapping_path")) << r.err;
}

class MailwatchTest : public Messaging {
 protected:
  // The values used below, 100 to 300, stay far under the 5000 ms that the tests allow for a line,
  // so several rounds of waiting fit into one read.
  RunOptions Env(const char* wait_ms) {
    return WithEnv({std::string("QUIRE_NOTIFY_WAIT_MS=") + wait_ms});
  }
};

// Follows one session through its output. mailwatch does not end by itself, so it runs as a Child
// whose lines are read while it is alive, and each ReadLine takes the next line in order.
TEST_F(MailwatchTest, PrintsCountThenNotificationsWithNewCount) {
  Child c({Bin("mailwatch"), "-f", db_, "-P", kPassword}, Env("300"));
  std::string line;
  // The first line comes only after start-up and log-on, so it gets more time than the later ones.
  ASSERT_TRUE(c.ReadLine(&line, 10000)) << c.Stderr();
  EXPECT_EQ("mailbox contains 1 messages", line);
  ASSERT_TRUE(c.ReadLine(&line, 5000));
  EXPECT_EQ("about to start a long wait", line);
  // The password given on the command line is no longer in the process list.
  std::string cmdline = ReadFile("/proc/" + std::to_string(c.pid()) + "/cmdline");
  // Finding -P shows that the command line was really read; without this check an empty read would
  // satisfy the next one. The password is blanked before the log-on, so by the time of the lines
  // read above it must be gone.
  EXPECT_NE(std::string::npos, cmdline.find("-P")) << cmdline;
  EXPECT_EQ(std::string::npos, cmdline.find(kPassword)) << cmdline;
  // One idle round is awaited before the mailbox changes, so the notification below belongs to the
  // new message.
  ASSERT_TRUE(c.ReadLine(&line, 5000));
  EXPECT_EQ("going around again, ^C to break out", line);

  // A message delivered the way a mail system does it: written aside, renamed in.
  WriteFile(mbox_ + "/Inbox/.0002.tmp", "0x0037001f = new\n");
  // The rename puts the complete file under its final name in a single step, so the watcher cannot
  // count a half-written message.
  ASSERT_EQ(0, rename((mbox_ + "/Inbox/.0002.tmp").c_str(), (mbox_ + "/Inbox/0002.msg").c_str()));
  bool seen = false;
  // Idle rounds may come before the change is noticed. They are skipped, up to 50 lines, so that a
  // notification that never comes fails the test and does not hang it.
  for (int i = 0; i < 50 && !seen; i++) {
    ASSERT_TRUE(c.ReadLine(&line, 5000));
    if (line == "going around again, ^C to break out") continue;
    EXPECT_EQ("Got a Notification: 0x00000002, woo hoo!", line);
    ASSERT_TRUE(c.ReadLine(&line, 5000));
    EXPECT_EQ("\tNew inbox count is 2", line);
    seen = true;
  }
  EXPECT_TRUE(seen);
  // Still waiting: it never ends by itself with status 0.
  EXPECT_EQ(-1, c.Wait(200));
  c.Kill(SIGTERM);
  // Death by a signal is reported as 128 plus its number, here 128 + 15 = 143, which tells it from
  // an exit of the program's own.
  EXPECT_EQ(128 + SIGTERM, c.Wait(5000));
}

TEST_F(MailwatchTest, EndsWithStatusTwoWhenTheStoreGoesAway) {
  Child c({Bin("mailwatch"), "-f", db_, "-p", "bob"}, Env("200"));
  std::string line;
  ASSERT_TRUE(c.ReadLine(&line, 10000)) << c.Stderr();
  // The second line is printed after the folder has been opened and counted, so the rename below
  // hits the waiting loop and not the start.
  ASSERT_TRUE(c.ReadLine(&line, 5000));
  EXPECT_EQ("about to start a long wait", line);
  ASSERT_EQ(0, rename(mbox_.c_str(), (dir_ + "/gone").c_str()));
  // Status 2 stands for a failed wait, as opposed to 1 for the log-on and 255 for the receive
  // folder.
  EXPECT_EQ(2, c.Wait(10000));
  EXPECT_NE(std::string::npos, c.Stderr().find("RegisterAsyncNotification")) << c.Stderr();
}

// The watched folder disappears while another receive folder takes its
// place: the notification comes, the count cannot be read, no stale count is
// printed, and the watch goes on.
TEST_F(MailwatchTest, FailedCountIsReportedAndWatchingGoesOn) {
  Child c({Bin("mailwatch"), "-f", db_, "-p", "bob"}, Env("200"));
  std::string line;
  ASSERT_TRUE(c.ReadLine(&line, 10000)) << c.Stderr();
  EXPECT_EQ("mailbox contains 1 messages", line);
  ASSERT_TRUE(c.ReadLine(&line, 5000));
  EXPECT_EQ("about to start a long wait", line);
  // Both changes land while the watcher is stopped, so it sees them together.
  c.Kill(SIGSTOP);
  // The receive-folder file names the folder that takes the incoming messages; without it the
  // tests above get Inbox.
  WriteFile(mbox_ + "/receive-folder", "Notes\n");
  ASSERT_EQ(0, rename((mbox_ + "/Inbox").c_str(), (mbox_ + "/.Inbox-gone").c_str()));
  c.Kill(SIGCONT);
  bool seen = false;
  for (int i = 0; i < 50 && !seen; i++) {
    ASSERT_TRUE(c.ReadLine(&line, 5000));
    if (line == "going around again, ^C to break out") continue;
    // A different flag from the 0x00000002 of a new message, so the kind of change can be told
    // from the line.
    EXPECT_EQ("Got a Notification: 0x00000008, woo hoo!", line);
    seen = true;
  }
  ASSERT_TRUE(seen);
  ASSERT_TRUE(c.ReadLine(&line, 5000));
  // The line straight after the notification is an idle one. A count line would have come in
  // between if an old number had been printed.
  EXPECT_EQ("going around again, ^C to break out", line);
  EXPECT_EQ(-1, c.Wait(100));
  // The watch has no end of its own, so it is killed and reaped before its error output is
  // examined.
  c.Kill(SIGKILL);
  c.Wait(5000);
  EXPECT_NE(std::string::npos, c.Stderr().find("GetContentsTable: MAPI_E_NETWORK_ERROR"))
      << c.Stderr();
}

TEST_F(MailwatchTest, MissingReceiveFolderEndsSilentlyWith255) {
  WriteFile(mbox_ + "/receive-folder", "Nowhere\n");
  // Run can wait for the exit here because a missing folder ends the program before the waiting
  // loop.
  Result r = vtest::Run({Bin("mailwatch"), "-f", db_, "-p", "bob"}, Env("100"));
  EXPECT_EQ(255, r.status());
  EXPECT_EQ("", r.out);
  // A path below the top folder may be named as well. This time the folder is found and the watch
  // starts, so a Child is needed.
  WriteFile(mbox_ + "/receive-folder", "Inbox/Reports\n");
  Child c({Bin("mailwatch"), "-f", db_, "-p", "bob"}, Env("100"));
  std::string line;
  ASSERT_TRUE(c.ReadLine(&line, 10000)) << c.Stderr();
  EXPECT_EQ("mailbox contains 1 messages", line);
}

TEST(Attrdecode, CasesFromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    // An empty string is found in any text, so rows with "" here make no demand on standard error.
    const char* err_part;
  };
  // Any number of arguments other than one prints the usage line with status 0. Bad input gives
  // status 1, an error on standard error and nothing on standard output. The last row passes one
  // empty argument, which differs from passing none.
  const Case cases[] = {
      {{}, 0, "attrdecode <base64 string>\n", ""},
      {{"a", "b"}, 0, "attrdecode <base64 string>\n", ""},
      {{"AQIDBAUGBwgJEBESExQVFg=="}, 0, "04030201-0605-0807-0910-111213141516\n", ""},
      // More than 16 bytes: the GUID of the first 16.
      {{"AQIDBAUGBwgJEBESExQVFhcYGRo="}, 0, "04030201-0605-0807-0910-111213141516\n", ""},
      {{"ABEiM0RVZneImaq7zN3u/w=="}, 0, "33221100-5544-7766-8899-aabbccddeeff\n", ""},
      {{"not base64!"}, 1, "", "not valid base64"},
      {{"AQIDBAUGBwgJEBESExQV"}, 1, "", "15 bytes"},
      {{""}, 1, "", "0 bytes"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {Bin("attrdecode")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result r = vtest::Run(argv);
    // The row without arguments has no args[0] to use as its label.
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(c.status, r.status()) << what;
    EXPECT_EQ(c.out, r.out) << what;
    EXPECT_NE(std::string::npos, r.err.find(c.err_part)) << what << ": " << r.err;
  }
}

// Packs three bytes into 24 bits and writes them as four characters of 6 bits each. One byte left
// over gives two characters and ==, two give three characters and =. The single byte "M", 0x4d,
// gives the indexes 19 and 16, so "TQ==".
std::string Base64(const std::string& in) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size and not i < size - 2, since the unsigned subtraction would wrap round
  // for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // char may be signed, and without the casts a byte of 0x80 or more would spread its sign bits
    // over the other two.
    uint32_t v = (uint8_t)in[i] << 16 | (uint8_t)in[i + 1] << 8 | (uint8_t)in[i + 2];
    for (int k = 3; k >= 0; k--) out += kAlpha[(v >> (6 * k)) & 63];
  }
  if (i < in.size()) {
    uint32_t v = (uint8_t)in[i] << 16 | (i + 1 < in.size() ? (uint8_t)in[i + 1] << 8 : 0);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlpha[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Compares attrdecode with Python's uuid module. bytes_le takes the first three fields as
// little-endian, so a GUID starting with the bytes 00 11 22 33 prints as 33221100, while the last
// eight bytes keep their order.
TEST(Attrdecode, AgreesWithPythonUuidOnRandomGuids) {
  // The fixed seed yields the same inputs in every run, so a failure can be repeated.
  std::mt19937 rng(20261217);
  std::vector<std::string> inputs;
  for (int i = 0; i < 40; i++) {
    std::string bytes;
    // The lengths go round 16, 21 and 26, which leave 1, 0 and 2 bytes over when divided by three.
    // All forms of padding occur, and so do inputs longer than a GUID.
    for (int k = 0; k < 16 + (i % 3) * 5; k++) bytes.push_back((char)(rng() & 0xff));
    inputs.push_back(Base64(bytes));
  }
  std::string script =
      "import base64, sys, uuid\n"
      "for s in sys.argv[1:]:\n"
      "    print(uuid.UUID(bytes_le=base64.b64decode(s)[:16]))\n";
  std::vector<std::string> py = {"/usr/bin/python3", "-c", script};
  py.insert(py.end(), inputs.begin(), inputs.end());
  Result want = vtest::Run(py);
  ASSERT_EQ(0, want.status()) << want.err;
  std::vector<std::string> expected = Lines(want.out);
  // Must be an ASSERT: the loop below indexes expected by the positions of inputs.
  ASSERT_EQ(inputs.size(), expected.size());
  for (size_t i = 0; i < inputs.size(); i++) {
    Result r = vtest::Run({Bin("attrdecode"), inputs[i]});
    EXPECT_EQ(0, r.status()) << inputs[i];
    EXPECT_EQ(expected[i] + "\n", r.out) << inputs[i];
  }
}

}  // namespace
