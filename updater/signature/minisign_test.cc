// Signatures against the real minisign program in both directions (it signs
// and we verify, we sign and it verifies), secret keys of both, and a flipped
// byte anywhere failing the check.
#include "updater/signature/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/program.h"
#include "updater/signature/key_password.h"

namespace {

using namespace signature;

using vtest::TempDir;

struct Shell {
  int status;
  std::string out;
};

// Runs a shell command line, standard error joined to standard output.
Shell Sh(const std::string& cmd) {
  vtest::RunResult run = vtest::Shell("( " + cmd + " ) 2>&1");
  Shell r;
  r.out = run.out;
  r.status = run.exit_code;
  return r;
}

std::string Slurp(const std::string& path) {
  std::string text, error;
  EXPECT_TRUE(ReadSmallFile(path, &text, &error)) << error;
  return text;
}

void Spit(const std::string& path, const std::string& bytes) { vtest::WriteFile(path, bytes); }

// A file of a few hundred kilobytes, so that hashing runs over several reads.
std::string Payload() {
  std::string s;
  for (int i = 0; s.size() < 700000; ++i) s += "line " + std::to_string(i * 7919) + "\n";
  return s;
}

PasswordSource NoPassword() {
  return [](std::string*, std::string* error) {
    *error = "no password here";
    return false;
  };
}

PasswordSource Fixed(const std::string& pw) {
  return [pw](std::string* out, std::string*) {
    *out = pw;
    return true;
  };
}

bool VerifyPath(const std::string& pub, const std::string& file, const std::string& sig_path,
                std::string* error) {
  PublicKey key;
  Signature sig;
  return ReadPublicKeyFile(pub, &key, error) && ReadSignatureFile(sig_path, &sig, error) &&
         VerifyFile(key, sig, file, error);
}

std::string FlipBase64Line(const std::string& text, int line, size_t byte) {
  // Decode the line, flip one bit of one byte, encode it again: the file stays
  // well-formed and only the value changes.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::string b64 = lines[line];
  std::string bin = Sh("printf '%s' '" + b64 + "' | base64 -d | xxd -p -c 1000").out;
  bin.erase(bin.find_last_not_of("\n") + 1);
  unsigned v = std::stoul(bin.substr(2 * byte, 2), nullptr, 16) ^ 0x01;
  char hex[3];
  snprintf(hex, sizeof(hex), "%02x", v);
  bin.replace(2 * byte, 2, hex);
  std::string again = Sh("echo " + bin + " | xxd -r -p | base64 -w0").out;
  lines[line] = again;
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

class MinisignInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Sh("minisign -v").status, 0) << "the minisign program is needed";
    pub_ = dir_ / "m.pub";
    key_ = dir_ / "m.key";
    file_ = dir_ / "payload.bin";
    Shell g = Sh("minisign -G -W -p " + pub_ + " -s " + key_);
    ASSERT_EQ(g.status, 0) << g.out;
    Spit(file_, Payload());
  }

  TempDir dir_;
  std::string pub_, key_, file_;
};

// minisign signs, prehashed (its default) and legacy; we verify and read the
// trusted comment it was given.
TEST_F(MinisignInterop, TheySignWeVerify) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string sig_path = dir_ / (legacy ? "l.minisig" : "p.minisig");
    Shell s = Sh("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + key_ + " -m " + file_ +
                 " -x " + sig_path + " -t 'vesk app=a version=2 from= kind=complete'");
    ASSERT_EQ(s.status, 0) << s.out;
    Signature sig;
    std::string error;
    ASSERT_TRUE(ReadSignatureFile(sig_path, &sig, &error)) << error;
    EXPECT_EQ(sig.prehashed, !legacy);
    EXPECT_EQ(sig.trusted_comment, "vesk app=a version=2 from= kind=complete");
    EXPECT_TRUE(VerifyPath(pub_, file_, sig_path, &error)) << error;
    // The comment in the public key file names the same key id we print.
    PublicKey key;
    ASSERT_TRUE(ReadPublicKeyFile(pub_, &key, &error));
    EXPECT_NE(Slurp(pub_).find("key " + KeyIdText(key.key_id) + "\n"), std::string::npos);
  }
}

// Key ids are printed as minisign prints them (no leading zeros), so that
// messages name keys the way the vendor sees them.
TEST(MinisignFormat, KeyIdsPrintLikeMinisign) {
  const uint8_t small[kKeyIdBytes] = {0x73, 0x20, 0x24, 0xc4, 0xcf, 0x41, 0xed, 0x0b};
  EXPECT_EQ(KeyIdText(small), "BED41CFC4242073");
  const uint8_t large[kKeyIdBytes] = {0xa3, 0x56, 0xff, 0xc9, 0xba, 0x61, 0xb8, 0xd2};
  EXPECT_EQ(KeyIdText(large), "D2B861BAC9FF56A3");
  PublicKey key;
  memcpy(key.key_id, small, kKeyIdBytes);
  const std::string text = FormatPublicKey(key);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "untrusted comment: minisign public key BED41CFC4242073");
}

// A flipped byte in the file, in any field of the signature, in the trusted
// comment or in the public key: every one fails, with a reason.
TEST_F(MinisignInterop, FlippedByteAnywhereFails) {
  std::string sig_path = dir_ / "p.minisig";
  ASSERT_EQ(Sh("minisign -S -s " + key_ + " -m " + file_ + " -x " + sig_path + " -t hello").status,
            0);
  const std::string sig_text = Slurp(sig_path);
  const std::string pub_text = Slurp(pub_);
  const std::string payload = Payload();

  struct Case {
    const char* what;
    std::string file, sig, pub;
    const char* reason;
  };
  std::string flipped_file = payload;
  flipped_file[payload.size() / 2] ^= 0x20;
  std::string comment_changed = sig_text;
  comment_changed.replace(comment_changed.find("hello"), 5, "hellp");
  std::vector<Case> cases = {
      {"file, middle byte", flipped_file, sig_text, pub_text, "does not match the file"},
      {"file, one byte more", payload + "x", sig_text, pub_text, "does not match the file"},
      {"file, last byte cut", payload.substr(0, payload.size() - 1), sig_text, pub_text,
       "does not match the file"},
      {"signature algorithm", payload, FlipBase64Line(sig_text, 1, 0), pub_text, "algorithm"},
      {"signature key id", payload, FlipBase64Line(sig_text, 1, 5), pub_text, "signed with key"},
      {"signature bytes", payload, FlipBase64Line(sig_text, 1, 40), pub_text,
       "does not match the file"},
      {"trusted comment", payload, comment_changed, pub_text, "trusted comment"},
      {"global signature", payload, FlipBase64Line(sig_text, 3, 10), pub_text, "trusted comment"},
      {"public key bytes", payload, sig_text, FlipBase64Line(pub_text, 1, 20),
       "does not match the file"},
      {"public key id", payload, sig_text, FlipBase64Line(pub_text, 1, 3), "signed with key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spit(dir_ / "f", c.file);
    Spit(dir_ / "f.minisig", c.sig);
    Spit(dir_ / "k.pub", c.pub);
    std::string error;
    EXPECT_FALSE(VerifyPath(dir_ / "k.pub", dir_ / "f", dir_ / "f.minisig", &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The same check of bytes in memory (as a fetched feed is checked).
    PublicKey key;
    Signature sig;
    std::string bytes_error;
    if (ParsePublicKey(c.pub, &key, &bytes_error) && ParseSignature(c.sig, &sig, &bytes_error)) {
      EXPECT_FALSE(VerifyBytes(key, sig, c.file.data(), c.file.size(), &bytes_error));
    }
    EXPECT_NE(bytes_error.find(c.reason), std::string::npos) << bytes_error;
    // minisign agrees that each of these is bad.
    EXPECT_NE(Sh("minisign -V -q -p " + (dir_ / "k.pub") + " -m " + (dir_ / "f")).status, 0);
  }
}

// We make the key pair and sign; minisign verifies, and signs with our secret
// key, unencrypted and encrypted, which we verify again.
TEST_F(MinisignInterop, WeSignTheyVerify) {
  PublicKey pk;
  SecretKey sk;
  std::string error;
  ASSERT_TRUE(GenerateKeyPair(&pk, &sk, &error)) << error;
  Spit(dir_ / "ours.pub", FormatPublicKey(pk));
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    int fd = open(file_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Signature sig;
    ASSERT_TRUE(SignFd(sk, fd, "vesk app=x version=1 from= kind=complete file=payload.bin",
                       "signature from vesk", !legacy, &sig, &error))
        << error;
    close(fd);
    ASSERT_TRUE(WriteSignatureFile(file_ + ".minisig", sig, &error)) << error;
    Shell v = Sh("minisign -V -p " + (dir_ / "ours.pub") + " -m " + file_);
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_NE(v.out.find("vesk app=x version=1 from= kind=complete file=payload.bin"),
              std::string::npos)
        << v.out;
    EXPECT_TRUE(VerifyPath(dir_ / "ours.pub", file_, file_ + ".minisig", &error)) << error;
  }

  // Our secret key files in minisign's hands: unencrypted, and encrypted with
  // a cheap key derivation (the limits travel in the file).
  const std::string pw = "correct horse";
  const KdfLimits cheap = {524288, 16777216};
  struct KeyCase {
    const char* what;
    std::string text;
    std::string feed;  // typed to minisign's password prompt
  } cases[] = {
      {"unencrypted", FormatSecretKey(sk, nullptr, cheap), ""},
      {"encrypted", FormatSecretKey(sk, &pw, cheap), pw + "\n"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.text.empty());
    Spit(dir_ / "ours.key", c.text);
    std::string input = c.feed.empty() ? "" : "printf '%s' '" + c.feed + "' | ";
    std::string w = c.feed.empty() ? " -W" : "";
    Shell s = Sh(input + "minisign -S" + w + " -s " + (dir_ / "ours.key") + " -m " + file_ +
                 " -x " + (dir_ / "theirs.minisig") + " -t signed-by-minisign");
    ASSERT_EQ(s.status, 0) << s.out;
    EXPECT_TRUE(VerifyPath(dir_ / "ours.pub", file_, dir_ / "theirs.minisig", &error)) << error;
    // And we read back what we wrote.
    SecretKey back;
    ASSERT_TRUE(ParseSecretKey(c.text, Fixed(pw), &back, &error)) << error;
    EXPECT_EQ(memcmp(back.key, sk.key, sizeof(sk.key)), 0);
    EXPECT_EQ(memcmp(back.key_id, sk.key_id, sizeof(sk.key_id)), 0);
  }
  SecretKey wrong;
  EXPECT_FALSE(ParseSecretKey(cases[1].text, Fixed(pw + "!"), &wrong, &error));
  EXPECT_NE(error.find("wrong password"), std::string::npos) << error;
}

// A key pair made by minisign with a password (its own, expensive key
// derivation): it is not opened without a password, and opened with it.
TEST_F(MinisignInterop, ReadsTheirEncryptedSecretKey) {
  const std::string pw = "s3cret pass";
  Shell g = Sh("printf '%s\\n%s\\n' '" + pw + "' '" + pw + "' | minisign -G -p " +
               (dir_ / "e.pub") + " -s " + (dir_ / "e.key"));
  ASSERT_EQ(g.status, 0) << g.out;
  const std::string text = Slurp(dir_ / "e.key");
  std::string error;
  SecretKey sk;
  EXPECT_FALSE(ParseSecretKey(text, NoPassword(), &sk, &error));
  EXPECT_EQ(error, "no password here");
  ASSERT_TRUE(ParseSecretKey(text, Fixed(pw), &sk, &error)) << error;

  PublicKey theirs;
  ASSERT_TRUE(ReadPublicKeyFile(dir_ / "e.pub", &theirs, &error)) << error;
  PublicKey derived = PublicKeyOf(sk);
  EXPECT_EQ(PublicKeyBase64(derived), PublicKeyBase64(theirs));
  ASSERT_TRUE(SignFileToMinisig(sk, file_, "made with their key", "x", &error)) << error;
  Shell v = Sh("minisign -V -q -p " + (dir_ / "e.pub") + " -m " + file_);
  EXPECT_EQ(v.status, 0) << v.out;
}

// Their unencrypted secret key (no checksum) opens without asking; a damaged
// one is refused.
TEST_F(MinisignInterop, UnencryptedSecretKeys) {
  std::string text = Slurp(key_);
  SecretKey sk;
  std::string error;
  ASSERT_TRUE(ParseSecretKey(text, NoPassword(), &sk, &error)) << error;
  PublicKey pk;
  ASSERT_TRUE(ReadPublicKeyFile(pub_, &pk, &error));
  EXPECT_EQ(PublicKeyBase64(PublicKeyOf(sk)), PublicKeyBase64(pk));
  // Byte 70 lies in the secret seed.
  EXPECT_FALSE(ParseSecretKey(FlipBase64Line(text, 1, 70), NoPassword(), &sk, &error));
  EXPECT_NE(error.find("damaged"), std::string::npos) << error;
}

TEST(MinisignFormat, MalformedFilesAreRefusedWithAReason) {
  // Well-formed lines: "ED", zero key id and signature; a zero global signature.
  const std::string sig_line = "RUQA" + std::string(95, 'A') + "=";
  const std::string global_line = std::string(86, 'A') + "==";
  struct Case {
    const char* what;
    std::string text;
    const char* reason;
  } cases[] = {
      {"empty", "", "four lines"},
      {"three lines", "untrusted comment: a\nRWQ=\ntrusted comment: b\n", "four lines"},
      {"no untrusted prefix",
       "comment: a\n" + sig_line + "\ntrusted comment: b\n" + global_line + "\n",
       "untrusted comment"},
      {"no trusted prefix",
       "untrusted comment: a\n" + sig_line + "\ncomment: b\n" + global_line + "\n",
       "trusted comment"},
      {"short signature line",
       "untrusted comment: a\nAAAA\ntrusted comment: b\n" + global_line + "\n", "74 bytes"},
      {"signature line not base64",
       "untrusted comment: a\n" + std::string(99, '*') + "=" + "\ntrusted comment: b\n" +
           global_line + "\n",
       "74 bytes"},
      {"short global signature",
       "untrusted comment: a\n" + sig_line + "\ntrusted comment: b\nAAAA\n", "64 bytes"},
      {"extra line",
       "untrusted comment: a\n" + sig_line + "\ntrusted comment: b\n" + global_line + "\nmore\n",
       "four lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Signature sig;
    std::string error;
    EXPECT_FALSE(ParseSignature(c.text, &sig, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  PublicKey pk;
  std::string error;
  EXPECT_FALSE(ParsePublicKey("untrusted comment: x\nRWQAAA==\n", &pk, &error));
  EXPECT_FALSE(ParsePublicKey("", &pk, &error));
}

// The trusted comment must not be able to smuggle in a line of its own.
TEST(MinisignFormat, CommentsAreOneLine) {
  PublicKey pk;
  SecretKey sk;
  std::string error;
  ASSERT_TRUE(GenerateKeyPair(&pk, &sk, &error));
  Signature sig;
  EXPECT_FALSE(SignBytes(sk, "x", 1, "a\nb", "", true, &sig, &error));
  EXPECT_FALSE(SignBytes(sk, "x", 1, "ok", "a\rb", true, &sig, &error));
  EXPECT_FALSE(SignBytes(sk, "x", 1, std::string(1000, 'c'), "", true, &sig, &error));
  ASSERT_TRUE(SignBytes(sk, "x", 1, "ok", "", true, &sig, &error)) << error;
  // Round trip through the text form, CR LF line ends included.
  std::string text = FormatSignature(sig);
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Signature back;
  ASSERT_TRUE(ParseSignature(crlf, &back, &error)) << error;
  EXPECT_TRUE(VerifyBytes(pk, back, "x", 1, &error)) << error;
  EXPECT_FALSE(VerifyBytes(pk, back, "y", 1, &error));
}

// The prompt: on the controlling terminal, with echo off, the typed line is
// the password; the environment variable takes precedence over it.
TEST(KeyPasswordTest, PromptsOnTheTerminalWithoutEcho) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(out[0]);
    unsetenv(kPasswordVariable);
    std::string pw, error;
    bool ok = KeyPassword("test.key")(&pw, &error);
    std::string reply = ok ? "got:" + pw : "error:" + error;
    if (write(out[1], reply.data(), reply.size()) < 0) _exit(2);
    _exit(0);
  }
  close(out[1]);
  // Wait for the prompt before typing.
  std::string screen;
  char buf[256];
  while (screen.find("Password for test.key: ") == std::string::npos) {
    ssize_t n = read(master, buf, sizeof(buf));
    ASSERT_GT(n, 0) << screen;
    screen.append(buf, size_t(n));
  }
  ASSERT_EQ(write(master, "typed pw\n", 9), 9);
  std::string reply;
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0) reply.append(buf, size_t(n));
  int status;
  waitpid(pid, &status, 0);
  // Whatever the terminal shows after the prompt must not hold the password.
  while ((n = read(master, buf, sizeof(buf))) > 0) screen.append(buf, size_t(n));
  close(master);
  close(out[0]);
  EXPECT_EQ(reply, "got:typed pw");
  EXPECT_EQ(screen.find("typed"), std::string::npos) << screen;

  // Without a terminal and without the variable: the reason names it.
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();
    unsetenv(kPasswordVariable);
    std::string pw, error;
    bool ok = KeyPassword("k")(&pw, &error);
    _exit(!ok && error.find(kPasswordVariable) != std::string::npos ? 0 : 1);
  }
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  setenv(kPasswordVariable, "from env", 1);
  std::string pw, error;
  EXPECT_TRUE(KeyPassword("k")(&pw, &error));
  EXPECT_EQ(pw, "from env");
  unsetenv(kPasswordVariable);
}

}  // namespace
