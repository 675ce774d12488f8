// Ed25519 signatures in the file formats of the minisign program: public and
// secret key files, FILE.minisig signatures (prehashed and legacy), signing
// and verifying through libsodium. Nothing here throws or logs: every
// fallible call returns false and puts the reason into `error`; calls that
// take a path name it there, the others leave that to the caller.
#ifndef UPDATER_SIGNATURE_MINISIGN_H_
#define UPDATER_SIGNATURE_MINISIGN_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

namespace signature {

constexpr size_t kKeyIdBytes = 8;
constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSecretKeyBytes = 64;  // libsodium's layout: seed, then public key
constexpr size_t kSignatureBytes = 64;

// Largest file a legacy signature is made or checked over: a legacy signature
// covers the file itself, which has to be held in memory whole.
constexpr uint64_t kMaxLegacyBytes = uint64_t(256) << 20;

struct PublicKey {
  uint8_t key_id[kKeyIdBytes] = {};
  uint8_t key[kPublicKeyBytes] = {};
};

// Wiped when destroyed.
struct SecretKey {
  uint8_t key_id[kKeyIdBytes] = {};
  uint8_t key[kSecretKeyBytes] = {};
  SecretKey() = default;
  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();
};

struct Signature {
  // true: "ED", the signature covers the BLAKE2b-512 hash of the file;
  // false: "Ed" (legacy), it covers the file's bytes.
  bool prehashed = true;
  uint8_t key_id[kKeyIdBytes] = {};
  uint8_t sig[kSignatureBytes] = {};
  std::string untrusted_comment;  // without "untrusted comment: "
  std::string trusted_comment;    // without "trusted comment: "
  // Covers `sig` followed by the trusted comment's bytes.
  uint8_t global_sig[kSignatureBytes] = {};
};

// A key id as minisign prints it: the eight bytes read as a little-endian
// number, in upper-case hex without leading zeros.
std::string KeyIdText(const uint8_t key_id[kKeyIdBytes]);

// --- Public keys -----------------------------------------------------------

// Accepts the text of a public key file ("untrusted comment: ..." and the
// base64 line) or the base64 line alone, as `minisign -P` does.
bool ParsePublicKey(const std::string& text, PublicKey* key, std::string* error);
bool ReadPublicKeyFile(const std::string& path, PublicKey* key, std::string* error);
std::string FormatPublicKey(const PublicKey& key);
// The base64 line alone.
std::string PublicKeyBase64(const PublicKey& key);
PublicKey PublicKeyOf(const SecretKey& key);

// --- Signatures ------------------------------------------------------------

bool ParseSignature(const std::string& text, Signature* sig, std::string* error);
bool ReadSignatureFile(const std::string& path, Signature* sig, std::string* error);
std::string FormatSignature(const Signature& sig);
// Writes the signature file whole or not at all (a temporary file renamed
// over `path`).
bool WriteSignatureFile(const std::string& path, const Signature& sig, std::string* error);

// Checks the signature of the bytes of `fd` from offset 0 to its end, and the
// trusted comment's signature. The reads do not move the descriptor's offset.
// `size`, when given, receives the number of bytes that were checked.
bool VerifyFd(const PublicKey& key, const Signature& sig, int fd, std::string* error,
              uint64_t* size = nullptr);
bool VerifyBytes(const PublicKey& key, const Signature& sig, const void* data, size_t size,
                 std::string* error);
bool VerifyFile(const PublicKey& key, const Signature& sig, const std::string& path,
                std::string* error);

// Signs the bytes of `fd` from offset 0 to its end. Comments must be one line
// each (no CR or LF) and shorter than 1000 bytes.
bool SignFd(const SecretKey& key, int fd, const std::string& trusted_comment,
            const std::string& untrusted_comment, bool prehashed, Signature* sig,
            std::string* error);
bool SignBytes(const SecretKey& key, const void* data, size_t size,
               const std::string& trusted_comment, const std::string& untrusted_comment,
               bool prehashed, Signature* sig, std::string* error);
// Signs `path` and writes `path`.minisig.
bool SignFileToMinisig(const SecretKey& key, const std::string& path,
                       const std::string& trusted_comment, const std::string& untrusted_comment,
                       std::string* error);

// --- Secret keys and key pairs ----------------------------------------------

// The cost of deriving the key that encrypts a secret key (scrypt). Written
// into the key file, so any reader finds it there.
struct KdfLimits {
  uint64_t opslimit;
  uint64_t memlimit;
};
// What minisign itself uses: a second or more and 1 GiB of memory.
KdfLimits SensitiveKdfLimits();

// Asked for the password when the key file says the key is encrypted; false
// (with a reason) when none can be had.
typedef std::function<bool(std::string* password, std::string* error)> PasswordSource;

bool ParseSecretKey(const std::string& text, const PasswordSource& password, SecretKey* key,
                    std::string* error);
bool ReadSecretKeyFile(const std::string& path, const PasswordSource& password, SecretKey* key,
                       std::string* error);
// `password` null: an unencrypted key file.
std::string FormatSecretKey(const SecretKey& key, const std::string* password,
                            const KdfLimits& limits);

bool GenerateKeyPair(PublicKey* public_key, SecretKey* secret_key, std::string* error);

// --- Helpers for the tools ---------------------------------------------------

// SHA-256 of the bytes of `fd` from offset 0 to its end, as 64 lower-case hex
// digits, and their count.
bool Sha256Fd(int fd, std::string* hex, uint64_t* size, std::string* error);
bool Sha256File(const std::string& path, std::string* hex, uint64_t* size, std::string* error);
// SHA-256 of bytes in memory, as 64 lower-case hex digits.
std::string Sha256Hex(const void* data, size_t size);

// Reads a whole small file (key or signature: at most 64 KiB). The open does
// not block (a FIFO is refused, not waited on) and only a regular file is read.
bool ReadSmallFile(const std::string& path, std::string* text, std::string* error);
// The same for `name` inside the directory `dir_fd`, never through a link at
// `name`, and at most `max` bytes.
bool ReadSmallFileAt(int dir_fd, const std::string& name, size_t max, std::string* text,
                     std::string* error);
// Reads the regular file open on `fd` from its current offset, at most `max`
// bytes.
bool ReadBoundedFd(int fd, size_t max, std::string* text, std::string* error);

}  // namespace signature

#endif  // UPDATER_SIGNATURE_MINISIGN_H_
