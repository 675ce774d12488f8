// The minisign key and signature formats over libsodium: parsing, writing,
// signing and verifying.
#include "updater/signature/minisign.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/output_file.h"

namespace signature {

namespace {

// Reads and writes minisign keys and signatures, and makes and checks Ed25519 signatures with
// libsodium. The parsers split text with Lines, decode a blob of fixed size with DecodeBase64 and
// take fields from fixed offsets; the Format functions build the same layouts. Signing ends in
// Finish and verifying in CheckGlobal, so the file and memory variants differ only in how they
// obtain the message: a BLAKE2b-512 hash or, in the legacy form, the contents themselves. Files to
// sign, verify or hash go through ReadAll from offset 0, while key and signature files go through
// ReadBoundedFd, which limits their size.
const char kUntrustedPrefix[] = "untrusted comment: ";
const char kTrustedPrefix[] = "trusted comment: ";
constexpr size_t kMaxCommentBytes = 1000;
constexpr size_t kMaxSmallFile = 64 * 1024;
constexpr size_t kReadChunk = 256 * 1024;

// Public key: algorithm "Ed", key id, key.
constexpr size_t kPublicKeyBlob = 2 + kKeyIdBytes + kPublicKeyBytes;
// Signature line: algorithm, key id, signature.
constexpr size_t kSignatureBlob = 2 + kKeyIdBytes + kSignatureBytes;
// Secret key: algorithm "Ed", KDF "Sc" (or two NULs: not encrypted), checksum
// algorithm "B2", KDF salt, opslimit and memlimit (little-endian), then the
// part that is encrypted: key id, secret key, BLAKE2b-256 checksum.
constexpr size_t kSaltBytes = 32;
constexpr size_t kChecksumBytes = 32;
// Offsets in the head: algorithm 0, KDF 2, checksum algorithm 4, salt 6, opslimit 38, memlimit 46.
// It ends at 54, where the tail begins.
constexpr size_t kSecretHead = 2 + 2 + 2 + kSaltBytes + 8 + 8;
// 8 + 64 + 32 = 104 bytes. This is also the length of the key stream, so the checksum is encrypted
// along with the key.
constexpr size_t kSecretTail = kKeyIdBytes + kSecretKeyBytes + kChecksumBytes;
// 54 + 104 = 158 bytes, the number quoted in ParseSecretKey's error message.
constexpr size_t kSecretBlob = kSecretHead + kSecretTail;

// sodium_init may be called again and again: it returns 1 when the library is already set up, and
// only a negative value is a failure.
bool Init(std::string* error) {
  if (sodium_init() < 0) {
    *error = "the cryptography library cannot be initialised";
    return false;
  }
  return true;
}

// Returns false so that a caller can set the message and leave in one statement.
bool Fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

// Lines of a key or signature file, each without its CR LF or LF; empty
// lines at the end are dropped.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts; `start` then moves past the end of the text and
    // stops the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Empty lines at the front or in the middle are kept, and so upset the line counts that the
    // parsers insist on.
    lines.push_back(line);
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

// Decodes exactly `size` bytes of standard base64 (with padding).
bool DecodeBase64(const std::string& text, uint8_t* out, size_t size) {
  size_t got = 0;
  const char* end = nullptr;
  // No characters are set to be ignored, so a space inside the text stops the decoder. Because
  // `end` is passed, text left unread is reported there and not as a failure.
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &got, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // `got` catches a blob that is too short, `end` catches characters left over after a complete
  // one. A blob that is too long has already failed above for lack of room.
  return got == size && end == text.data() + text.size();
}

std::string EncodeBase64(const uint8_t* data, size_t size) {
  // The macro's length includes the closing NUL: 42 bytes give 56 characters and a buffer of 57,
  // which is cut back to 56 below.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(&out[0], out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(strlen(out.c_str()));
  return out;
}

// Built byte by byte, so the result does not depend on the machine's byte order: 01 02 followed by
// six zeros gives 0x0201.
uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void StoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Run before signing. A line break would split the comment and spoil the four-line signature
// format; the limit is exclusive, so 999 bytes pass and 1000 do not.
bool CommentAllowed(const std::string& comment, const char* what, std::string* error) {
  if (comment.find_first_of("\r\n") != std::string::npos)
    return Fail(error, std::string("the ") + what + " comment must be one line");
  if (comment.size() >= kMaxCommentBytes)
    return Fail(error, std::string("the ") + what + " comment is longer than 999 bytes");
  return true;
}

// pread until `done` accepts each chunk; the descriptor's offset is left alone.
template <typename Fn>
bool ReadAll(int fd, std::string* error, uint64_t* total, Fn done) {
  std::vector<uint8_t> buf(kReadChunk);
  uint64_t offset = 0;
  for (;;) {
    ssize_t n = pread(fd, buf.data(), buf.size(), off_t(offset));
    if (n < 0) {
      // The offset has not moved, so the same chunk is simply asked for again.
      if (errno == EINTR) continue;
      return Fail(error, std::string("read error: ") + strerror(errno));
    }
    if (n == 0) break;
    // `done` must set *error itself before it returns false, since nothing is added here.
    if (!done(buf.data(), size_t(n))) return false;
    offset += uint64_t(n);
  }
  // Written only after the end was reached, so a failed read leaves the caller's value as it was.
  if (total) *total = offset;
  return true;
}

// Hashes chunk by chunk, so memory use does not grow with the file. `size` may be null.
bool Blake2b512Fd(int fd, uint8_t hash[crypto_generichash_BYTES_MAX], uint64_t* size,
                  std::string* error) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  if (!ReadAll(fd, error, size, [&](const uint8_t* p, size_t n) {
        crypto_generichash_update(&state, p, n);
        return true;
      }))
    return false;
  crypto_generichash_final(&state, hash, crypto_generichash_BYTES_MAX);
  return true;
}

// The legacy form signs the contents themselves, and libsodium's one-shot calls need them in a
// single buffer; hence the limit that the hashed path does not have.
bool SlurpFd(int fd, std::vector<uint8_t>* data, std::string* error) {
  data->clear();
  uint64_t total = 0;
  return ReadAll(fd, error, &total, [&](const uint8_t* p, size_t n) {
    // Checked before the append, so the buffer never grows past the limit; a file of exactly that
    // size is accepted.
    if (data->size() + n > kMaxLegacyBytes)
      return Fail(error, "a legacy signature covers at most 256 MiB; sign prehashed");
    data->insert(data->end(), p, p + n);
    return true;
  });
}

// The message an Ed25519 signature covers: the file's BLAKE2b-512 hash, or
// (legacy) the file itself.
bool CheckGlobal(const PublicKey& key, const Signature& sig, std::string* error) {
  // The global signature covers the 64 bytes of the first signature followed by the trusted
  // comment. That ties the comment to this very signature, so it cannot be moved to another. The
  // untrusted comment is covered by neither.
  std::string global(reinterpret_cast<const char*>(sig.sig), kSignatureBytes);
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_sig, reinterpret_cast<const uint8_t*>(global.data()),
                                  global.size(), key.key) != 0)
    return Fail(error, "the trusted comment does not match its signature");
  return true;
}

// The id only selects the key and proves nothing by itself. Comparing it first gives a message
// that names both keys where the signature check could only report a mismatch.
bool CheckKeyId(const PublicKey& key, const Signature& sig, std::string* error) {
  if (memcmp(key.key_id, sig.key_id, kKeyIdBytes) != 0)
    return Fail(error, "signed with key " + KeyIdText(sig.key_id) + ", but the public key is " +
                           KeyIdText(key.key_id));
  return true;
}

// Makes both signatures over a message the caller has prepared. `prehashed` only records which
// form that message has and must agree with it, because FormatSignature derives the algorithm
// letters from it. *sig is written only when both signatures succeeded.
bool Finish(const SecretKey& key, const uint8_t* message, size_t size,
            const std::string& trusted_comment, const std::string& untrusted_comment,
            bool prehashed, Signature* sig, std::string* error) {
  Signature out;
  out.prehashed = prehashed;
  memcpy(out.key_id, key.key_id, kKeyIdBytes);
  out.trusted_comment = trusted_comment;
  out.untrusted_comment = untrusted_comment;
  if (crypto_sign_detached(out.sig, nullptr, message, size, key.key) != 0)
    return Fail(error, "signing failed");
  // Must follow the first signature, whose bytes are part of what is signed here; CheckGlobal
  // rebuilds the same string.
  std::string global(reinterpret_cast<const char*>(out.sig), kSignatureBytes);
  global += trusted_comment;
  if (crypto_sign_detached(out.global_sig, nullptr, reinterpret_cast<const uint8_t*>(global.data()),
                           global.size(), key.key) != 0)
    return Fail(error, "signing failed");
  *sig = out;
  return true;
}

// Covers the algorithm letters, the key id and the secret key, in that order. The KDF fields are
// left out, so the checksum is the same whether or not the key is encrypted.
void SecretChecksum(const uint8_t* key_id, const uint8_t* secret, uint8_t out[kChecksumBytes]) {
  uint8_t buf[2 + kKeyIdBytes + kSecretKeyBytes];
  memcpy(buf, "Ed", 2);
  memcpy(buf + 2, key_id, kKeyIdBytes);
  memcpy(buf + 2 + kKeyIdBytes, secret, kSecretKeyBytes);
  crypto_generichash(out, kChecksumBytes, buf, sizeof(buf), nullptr, 0);
  // The buffer held a copy of the secret key; unlike memset, this call is not optimised away.
  sodium_memzero(buf, sizeof(buf));
}

// The key stream the tail of an encrypted secret key is XORed with.
bool KdfStream(const std::string& password, const uint8_t* salt, const KdfLimits& limits,
               uint8_t out[kSecretTail]) {
  // The limit is a 64-bit field in the file, while size_t may have 32 bits; without this test the
  // cast below could cut it to a smaller number and derive a different stream.
  if (limits.memlimit > SIZE_MAX) return false;
  return crypto_pwhash_scryptsalsa208sha256(out, kSecretTail, password.data(), password.size(),
                                            salt, limits.opslimit, size_t(limits.memlimit)) == 0;
}

}  // namespace

SecretKey::SecretKey(const SecretKey& other) { *this = other; }

SecretKey& SecretKey::operator=(const SecretKey& other) {
  memcpy(key_id, other.key_id, kKeyIdBytes);
  memcpy(key, other.key, kSecretKeyBytes);
  return *this;
}

// The key id is public, as it appears in each signature, so only the key is wiped.
SecretKey::~SecretKey() { sodium_memzero(key, sizeof(key)); }

std::string KeyIdText(const uint8_t key_id[kKeyIdBytes]) {
  char buf[17];
  // Read as a little-endian number and printed without leading zeros, so the text can be shorter
  // than 16 digits. The buffer holds 16 digits and the NUL.
  snprintf(buf, sizeof(buf), "%llX", static_cast<unsigned long long>(LoadLE64(key_id)));
  return buf;
}

// Accepts the two-line file or the base64 line alone. *key is written only after all checks have
// passed.
bool ParsePublicKey(const std::string& text, PublicKey* key, std::string* error) {
  if (!Init(error)) return false;
  std::vector<std::string> lines = Lines(text);
  std::string b64;
  if (lines.size() == 1) {
    b64 = lines[0];
  } else if (lines.size() == 2 && StartsWith(lines[0], kUntrustedPrefix)) {
    b64 = lines[1];
  } else {
    return Fail(error,
                "not a minisign public key (expected an \"untrusted comment:\" line and "
                "one line of base64)");
  }
  uint8_t blob[kPublicKeyBlob];
  if (!DecodeBase64(b64, blob, sizeof(blob)))
    return Fail(error, "the public key is not 42 bytes of base64");
  if (memcmp(blob, "Ed", 2) != 0) return Fail(error, "the public key is not an Ed25519 key");
  memcpy(key->key_id, blob + 2, kKeyIdBytes);
  memcpy(key->key, blob + 2 + kKeyIdBytes, kPublicKeyBytes);
  return true;
}

bool ReadPublicKeyFile(const std::string& path, PublicKey* key, std::string* error) {
  std::string text;
  if (!ReadSmallFile(path, &text, error)) return false;
  if (ParsePublicKey(text, key, error)) return true;
  *error = path + ": " + *error;
  return false;
}

std::string PublicKeyBase64(const PublicKey& key) {
  uint8_t blob[kPublicKeyBlob];
  memcpy(blob, "Ed", 2);
  memcpy(blob + 2, key.key_id, kKeyIdBytes);
  memcpy(blob + 2 + kKeyIdBytes, key.key, kPublicKeyBytes);
  return EncodeBase64(blob, sizeof(blob));
}

std::string FormatPublicKey(const PublicKey& key) {
  return std::string(kUntrustedPrefix) + "minisign public key " + KeyIdText(key.key_id) + "\n" +
         PublicKeyBase64(key) + "\n";
}

PublicKey PublicKeyOf(const SecretKey& key) {
  PublicKey pk;
  memcpy(pk.key_id, key.key_id, kKeyIdBytes);
  // libsodium keeps an Ed25519 secret key as a 32-byte seed followed by the 32-byte public key, so
  // the public half can be copied without any computation.
  memcpy(pk.key, key.key + 32, kPublicKeyBytes);
  return pk;
}

// Checks form only: a parsed signature says nothing about the data until one of the Verify
// functions accepts it. The fields are collected in a local, so *sig is unchanged on failure.
bool ParseSignature(const std::string& text, Signature* sig, std::string* error) {
  if (!Init(error)) return false;
  std::vector<std::string> lines = Lines(text);
  if (lines.size() != 4)
    return Fail(error, "not a minisign signature (expected four lines, found " +
                           std::to_string(lines.size()) + ")");
  if (!StartsWith(lines[0], kUntrustedPrefix))
    return Fail(error, "the first line is not an \"untrusted comment:\" line");
  if (!StartsWith(lines[2], kTrustedPrefix))
    return Fail(error, "the third line is not a \"trusted comment:\" line");
  Signature out;
  uint8_t blob[kSignatureBlob];
  if (!DecodeBase64(lines[1], blob, sizeof(blob)))
    return Fail(error, "the signature line is not 74 bytes of base64");
  // The letters differ only in case: "ED" means the signature covers the hash, "Ed" the contents
  // themselves. The choice made here decides which path the Verify functions take.
  if (memcmp(blob, "ED", 2) == 0)
    out.prehashed = true;
  else if (memcmp(blob, "Ed", 2) == 0)
    out.prehashed = false;
  else
    return Fail(error, "unknown signature algorithm");
  memcpy(out.key_id, blob + 2, kKeyIdBytes);
  memcpy(out.sig, blob + 2 + kKeyIdBytes, kSignatureBytes);
  if (!DecodeBase64(lines[3], out.global_sig, kSignatureBytes))
    return Fail(error, "the trusted comment's signature is not 64 bytes of base64");
  out.untrusted_comment = lines[0].substr(strlen(kUntrustedPrefix));
  out.trusted_comment = lines[2].substr(strlen(kTrustedPrefix));
  *sig = out;
  return true;
}

bool ReadSignatureFile(const std::string& path, Signature* sig, std::string* error) {
  std::string text;
  if (!ReadSmallFile(path, &text, error)) return false;
  if (ParseSignature(text, sig, error)) return true;
  *error = path + ": " + *error;
  return false;
}

// The inverse of ParseSignature. The comments go in as they are, so they must be free of line
// breaks, which the signing functions check.
std::string FormatSignature(const Signature& sig) {
  uint8_t blob[kSignatureBlob];
  memcpy(blob, sig.prehashed ? "ED" : "Ed", 2);
  memcpy(blob + 2, sig.key_id, kKeyIdBytes);
  memcpy(blob + 2 + kKeyIdBytes, sig.sig, kSignatureBytes);
  return std::string(kUntrustedPrefix) + sig.untrusted_comment + "\n" +
         EncodeBase64(blob, sizeof(blob)) + "\n" + kTrustedPrefix + sig.trusted_comment + "\n" +
         EncodeBase64(sig.global_sig, kSignatureBytes) + "\n";
}

bool WriteSignatureFile(const std::string& path, const Signature& sig, std::string* error) {
  const std::string text = FormatSignature(sig);
  return vesk::WriteFileAtomically(path, text.data(), text.size(), 0644, error);
}

// The key id is compared before the file is read, so a wrong key fails without hashing a large
// file. *size can be set even when the signature then fails, so it is meaningful only after a true
// result.
bool VerifyFd(const PublicKey& key, const Signature& sig, int fd, std::string* error,
              uint64_t* size) {
  if (!Init(error) || !CheckKeyId(key, sig, error)) return false;
  int rv;
  if (sig.prehashed) {
    uint8_t hash[crypto_generichash_BYTES_MAX];
    if (!Blake2b512Fd(fd, hash, size, error)) return false;
    rv = crypto_sign_verify_detached(sig.sig, hash, sizeof(hash), key.key);
  } else {
    std::vector<uint8_t> data;
    if (!SlurpFd(fd, &data, error)) return false;
    if (size) *size = data.size();
    rv = crypto_sign_verify_detached(sig.sig, data.data(), data.size(), key.key);
  }
  if (rv != 0) return Fail(error, "the signature does not match the file's contents");
  // A match on the contents is not enough: the trusted comment has to pass as well before the
  // caller may rely on it.
  return CheckGlobal(key, sig, error);
}

// The in-memory twin of VerifyFd, with the same order of checks and the same messages. There is no
// size limit on legacy signatures here, as the data is already in memory.
bool VerifyBytes(const PublicKey& key, const Signature& sig, const void* data, size_t size,
                 std::string* error) {
  if (!Init(error) || !CheckKeyId(key, sig, error)) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  int rv;
  if (sig.prehashed) {
    uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof(hash), bytes, size, nullptr, 0);
    rv = crypto_sign_verify_detached(sig.sig, hash, sizeof(hash), key.key);
  } else {
    rv = crypto_sign_verify_detached(sig.sig, bytes, size, key.key);
  }
  if (rv != 0) return Fail(error, "the signature does not match the file's contents");
  return CheckGlobal(key, sig, error);
}

bool VerifyFile(const PublicKey& key, const Signature& sig, const std::string& path,
                std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(error, path + ": cannot open: " + strerror(errno));
  bool ok = VerifyFd(key, sig, fd, error);
  close(fd);
  if (!ok) *error = path + ": " + *error;
  return ok;
}

// Both comments are checked before any reading, so a bad one costs no pass over the file. The file
// is read with pread from offset 0, wherever the descriptor stands.
bool SignFd(const SecretKey& key, int fd, const std::string& trusted_comment,
            const std::string& untrusted_comment, bool prehashed, Signature* sig,
            std::string* error) {
  if (!Init(error) || !CommentAllowed(trusted_comment, "trusted", error) ||
      !CommentAllowed(untrusted_comment, "untrusted", error))
    return false;
  if (prehashed) {
    uint8_t hash[crypto_generichash_BYTES_MAX];
    if (!Blake2b512Fd(fd, hash, nullptr, error)) return false;
    return Finish(key, hash, sizeof(hash), trusted_comment, untrusted_comment, true, sig, error);
  }
  std::vector<uint8_t> data;
  if (!SlurpFd(fd, &data, error)) return false;
  return Finish(key, data.data(), data.size(), trusted_comment, untrusted_comment, false, sig,
                error);
}

// For the same bytes and comments this signs the same message as SignFd, because the one-shot hash
// equals the chunked one.
bool SignBytes(const SecretKey& key, const void* data, size_t size,
               const std::string& trusted_comment, const std::string& untrusted_comment,
               bool prehashed, Signature* sig, std::string* error) {
  if (!Init(error) || !CommentAllowed(trusted_comment, "trusted", error) ||
      !CommentAllowed(untrusted_comment, "untrusted", error))
    return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (!prehashed)
    return Finish(key, bytes, size, trusted_comment, untrusted_comment, false, sig, error);
  uint8_t hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof(hash), bytes, size, nullptr, 0);
  return Finish(key, hash, sizeof(hash), trusted_comment, untrusted_comment, true, sig, error);
}

// Uses the prehashed form, so the 256 MiB legacy limit does not apply. The signature lands beside
// the file: "a.bin" gives "a.bin.minisig".
bool SignFileToMinisig(const SecretKey& key, const std::string& path,
                       const std::string& trusted_comment, const std::string& untrusted_comment,
                       std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(error, path + ": cannot open: " + strerror(errno));
  Signature sig;
  bool ok = SignFd(key, fd, trusted_comment, untrusted_comment, true, &sig, error);
  close(fd);
  if (!ok) {
    *error = path + ": " + *error;
    return false;
  }
  return WriteSignatureFile(path + ".minisig", sig, error);
}

KdfLimits SensitiveKdfLimits() {
  return {crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE,
          crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE};
}

// Decodes the blob, decrypts the tail in place when the KDF field says so, then tests the checksum
// and the key pair before anything reaches *key. The password source is called only for an
// encrypted key, so an unencrypted one causes no prompt.
bool ParseSecretKey(const std::string& text, const PasswordSource& password, SecretKey* key,
                    std::string* error) {
  if (!Init(error)) return false;
  std::vector<std::string> lines = Lines(text);
  if (lines.size() != 2 || !StartsWith(lines[0], kUntrustedPrefix))
    return Fail(error,
                "not a minisign secret key (expected an \"untrusted comment:\" line and "
                "one line of base64)");
  uint8_t blob[kSecretBlob];
  if (!DecodeBase64(lines[1], blob, sizeof(blob)))
    return Fail(error, "the secret key is not 158 bytes of base64");
  if (memcmp(blob, "Ed", 2) != 0) return Fail(error, "the secret key is not an Ed25519 key");
  if (memcmp(blob + 4, "B2", 2) != 0) return Fail(error, "unknown checksum algorithm");
  const uint8_t* salt = blob + 6;
  // The limits come from the file and not from a constant, so a key made with other settings can
  // still be opened.
  KdfLimits limits = {LoadLE64(blob + 6 + kSaltBytes), LoadLE64(blob + 6 + kSaltBytes + 8)};
  uint8_t* tail = blob + kSecretHead;
  bool encrypted;
  if (memcmp(blob + 2, "Sc", 2) == 0) {
    encrypted = true;
  } else if (blob[2] == 0 && blob[3] == 0) {
    encrypted = false;
  } else {
    return Fail(error, "unknown key derivation algorithm");
  }

  if (encrypted) {
    std::string pw;
    // An empty std::function must be caught here, since calling it would throw.
    if (!password) return Fail(error, "the secret key is encrypted and no password was given");
    if (!password(&pw, error)) return false;
    uint8_t stream[kSecretTail];
    bool derived = KdfStream(pw, salt, limits, stream);
    sodium_memzero(&pw[0], pw.size());
    if (!derived) {
      sodium_memzero(blob, sizeof(blob));
      return Fail(error, "cannot derive the key from the password (not enough memory?)");
    }
    // XOR undoes itself: FormatSecretKey applied the same stream. A wrong password gives no error
    // at this step, only a garbled tail, which the checksum below exposes.
    for (size_t i = 0; i < kSecretTail; ++i) tail[i] ^= stream[i];
    sodium_memzero(stream, sizeof(stream));
  }

  const uint8_t* key_id = tail;
  const uint8_t* secret = tail + kKeyIdBytes;
  const uint8_t* checksum = tail + kKeyIdBytes + kSecretKeyBytes;
  uint8_t expect[kChecksumBytes];
  SecretChecksum(key_id, secret, expect);
  // minisign leaves the checksum of an unencrypted key empty.
  static const uint8_t kZero[kChecksumBytes] = {};
  // The empty checksum is accepted for unencrypted keys only; for an encrypted key it would let a
  // wrong password go unnoticed.
  bool checksum_ok = sodium_memcmp(expect, checksum, kChecksumBytes) == 0 ||
                     (!encrypted && memcmp(checksum, kZero, kChecksumBytes) == 0);
  // The second half of the secret key is its public key: both must belong
  // to the seed in the first half.
  uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // Rebuilds the pair from the seed. Signing mixes the stored public half into the signature and
  // PublicKeyOf copies it, so a half that does not fit would give signatures that fail to verify.
  crypto_sign_seed_keypair(pk, sk, secret);
  bool pair_ok = sodium_memcmp(sk, secret, kSecretKeyBytes) == 0;
  sodium_memzero(sk, sizeof(sk));
  if (!checksum_ok || !pair_ok) {
    sodium_memzero(blob, sizeof(blob));
    // For an encrypted key a wrong password and a damaged file look alike, so the message names
    // both.
    return Fail(error, encrypted ? "wrong password, or the secret key file is damaged"
                                 : "the secret key file is damaged");
  }
  memcpy(key->key_id, key_id, kKeyIdBytes);
  memcpy(key->key, secret, kSecretKeyBytes);
  sodium_memzero(blob, sizeof(blob));
  return true;
}

bool ReadSecretKeyFile(const std::string& path, const PasswordSource& password, SecretKey* key,
                       std::string* error) {
  std::string text;
  if (!ReadSmallFile(path, &text, error)) return false;
  bool ok = ParseSecretKey(text, password, key, error);
  // The text of an unencrypted key file holds the secret itself, so it is wiped whether or not
  // parsing worked.
  sodium_memzero(&text[0], text.size());
  if (!ok) *error = path + ": " + *error;
  return ok;
}

// A null `password` leaves the KDF letters, salt and limits at zero, which ParseSecretKey reads as
// not encrypted. An empty result means that the key stream could not be derived, so callers must
// test for it before writing a file.
std::string FormatSecretKey(const SecretKey& key, const std::string* password,
                            const KdfLimits& limits) {
  uint8_t blob[kSecretBlob] = {};
  memcpy(blob, "Ed", 2);
  memcpy(blob + 4, "B2", 2);
  uint8_t* tail = blob + kSecretHead;
  memcpy(tail, key.key_id, kKeyIdBytes);
  memcpy(tail + kKeyIdBytes, key.key, kSecretKeyBytes);
  // Computed before the XOR below, so an encrypted file does not show the checksum in the clear.
  SecretChecksum(key.key_id, key.key, tail + kKeyIdBytes + kSecretKeyBytes);
  if (password) {
    memcpy(blob + 2, "Sc", 2);
    // A fresh salt for each call: the same key and password never reuse a key stream, which an XOR
    // cipher depends on.
    randombytes_buf(blob + 6, kSaltBytes);
    StoreLE64(blob + 6 + kSaltBytes, limits.opslimit);
    StoreLE64(blob + 6 + kSaltBytes + 8, limits.memlimit);
    uint8_t stream[kSecretTail];
    if (!KdfStream(*password, blob + 6, limits, stream)) {
      sodium_memzero(blob, sizeof(blob));
      return std::string();
    }
    for (size_t i = 0; i < kSecretTail; ++i) tail[i] ^= stream[i];
    sodium_memzero(stream, sizeof(stream));
  }
  std::string text = std::string(kUntrustedPrefix) + "minisign encrypted secret key\n" +
                     EncodeBase64(blob, sizeof(blob)) + "\n";
  sodium_memzero(blob, sizeof(blob));
  return text;
}

bool GenerateKeyPair(PublicKey* public_key, SecretKey* secret_key, std::string* error) {
  if (!Init(error)) return false;
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  SecretKey sk;
  if (crypto_sign_keypair(pk, sk.key) != 0) return Fail(error, "key generation failed");
  // The id is random and not derived from the key; it is copied into both halves so that
  // signatures can be matched to the public key.
  randombytes_buf(sk.key_id, kKeyIdBytes);
  *secret_key = sk;
  memcpy(public_key->key_id, sk.key_id, kKeyIdBytes);
  memcpy(public_key->key, pk, kPublicKeyBytes);
  return true;
}

// Like the signature functions this reads from offset 0 by pread, so the same descriptor can be
// hashed and verified in turn without seeking.
bool Sha256Fd(int fd, std::string* hex, uint64_t* size, std::string* error) {
  if (!Init(error)) return false;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  if (!ReadAll(fd, error, size, [&](const uint8_t* p, size_t n) {
        crypto_hash_sha256_update(&state, p, n);
        return true;
      }))
    return false;
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char buf[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(buf, sizeof(buf), digest, sizeof(digest));
  *hex = buf;
  return true;
}

std::string Sha256Hex(const void* data, size_t size) {
  // There is no error parameter, so an empty string stands for failure; a real digest has 64 hex
  // digits.
  if (sodium_init() < 0) return "";
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, static_cast<const uint8_t*>(data), size);
  char buf[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(buf, sizeof(buf), digest, sizeof(digest));
  return buf;
}

bool Sha256File(const std::string& path, std::string* hex, uint64_t* size, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(error, path + ": cannot open: " + strerror(errno));
  bool ok = Sha256Fd(fd, hex, size, error);
  close(fd);
  if (!ok) *error = path + ": " + *error;
  return ok;
}

// Reads from the descriptor's current position, unlike ReadAll. On failure *text may hold what was
// read so far.
bool ReadBoundedFd(int fd, size_t max, std::string* text, std::string* error) {
  struct stat st;
  // Asks the open descriptor and not the path, so the type checked belongs to the file that is
  // read.
  if (fstat(fd, &st) != 0) return Fail(error, std::string("cannot read it: ") + strerror(errno));
  // A FIFO or a device could hold the reader for ever or feed it without end.
  if (!S_ISREG(st.st_mode)) return Fail(error, "not a regular file");
  text->clear();
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = Fail(error, std::string("read error: ") + strerror(errno));
      break;
    }
    if (n == 0) break;
    text->append(buf, size_t(n));
    // Tested after each append, so the text can pass the limit by at most one 4096-byte buffer
    // before the read stops. Exactly `max` bytes are accepted.
    if (text->size() > max) {
      ok =
          Fail(error, "larger than " + std::to_string(max) + " bytes, more than such a file holds");
      break;
    }
  }
  // Secret key files pass through this buffer too.
  sodium_memzero(buf, sizeof(buf));
  return ok;
}

bool ReadSmallFile(const std::string& path, std::string* text, std::string* error) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(error, path + ": cannot open: " + strerror(errno));
  bool ok = ReadBoundedFd(fd, kMaxSmallFile, text, error);
  close(fd);
  if (!ok) *error = path + ": " + *error;
  return ok;
}

bool ReadSmallFileAt(int dir_fd, const std::string& name, size_t max, std::string* text,
                     std::string* error) {
  // The name is looked up relative to `dir_fd`, and O_NOFOLLOW makes the open fail when its last
  // part is a symbolic link. `dir_fd` stays open and belongs to the caller.
  int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return Fail(error, name + ": cannot open: " + strerror(errno));
  bool ok = ReadBoundedFd(fd, max, text, error);
  close(fd);
  if (!ok) *error = name + ": " + *error;
  return ok;
}

}  // namespace signature
