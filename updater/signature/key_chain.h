// Keys that can be rotated and revoked. An offline root key signs a keys
// document naming the release keys allowed now and how many of them must
// sign; each newer document (a higher serial) is signed by the root keys of
// the one before and by its own, so a client that trusts the first root can
// walk the chain to the keys of today. Files may carry several minisign
// signatures one after the other (a threshold of signers); the first block
// alone is an ordinary .minisig file.
#ifndef UPDATER_SIGNATURE_KEY_CHAIN_H_
#define UPDATER_SIGNATURE_KEY_CHAIN_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "updater/signature/minisign.h"

namespace signature {

constexpr size_t kMaxKeysPerSet = 32;
constexpr size_t kMaxSignaturesPerFile = 16;
constexpr size_t kMaxKeyChainBytes = size_t(1) << 20;
constexpr size_t kMaxKeyChainLinks = 256;

// Keys allowed for a role and how many of them must sign.
struct KeySet {
  std::vector<PublicKey> keys;
  int threshold = 1;
};

// One or more public keys: minisign key files one after the other, or their
// base64 lines alone (comment lines are skipped).
bool ParsePublicKeys(const std::string& text, std::vector<PublicKey>* keys, std::string* error);
// Reads such a file: opened without blocking, a regular file only, bounded.
bool ReadPublicKeysFile(const std::string& path, std::vector<PublicKey>* keys, std::string* error);
// "A, B" for messages.
std::string KeyIdList(const std::vector<PublicKey>& keys);

// One to kMaxSignaturesPerFile minisign signature blocks, one after the other.
bool ParseSignatures(const std::string& text, std::vector<Signature>* sigs, std::string* error);
std::string FormatSignatures(const std::vector<Signature>& sigs);

// True when at least `set.threshold` distinct keys of `set` have a valid
// signature among `sigs` over the bytes, all with one trusted comment, which
// goes to *trusted_comment. Signatures by other keys are ignored.
bool VerifyThreshold(const KeySet& set, const std::vector<Signature>& sigs, const void* data,
                     size_t size, std::string* trusted_comment, std::string* error);
// The same over the bytes of `fd` from offset 0 to its end; *size, when given,
// the number of bytes checked.
bool VerifyThresholdFd(const KeySet& set, const std::vector<Signature>& sigs, int fd,
                       std::string* trusted_comment, std::string* error, uint64_t* size = nullptr);

// The signed keys document:
//   {"format": 1, "kind": "vesk-keys", "serial": N, "expires": "YYYY-MM-DDTHH:MM:SSZ",
//    "root": {"threshold": T, "keys": ["<base64 public key>", ...]},
//    "release": {"threshold": T, "keys": [...]}}
struct KeysDocument {
  uint64_t serial = 0;
  int64_t expires = 0;  // seconds since 1970, UTC
  KeySet root;
  KeySet release;
};
bool ParseKeysDocument(const std::string& text, KeysDocument* doc, std::string* error);
std::string FormatKeysDocument(const KeysDocument& doc);

// The published chain (keys.json): every keys document with its signatures,
// oldest first:
//   {"format": 1, "kind": "vesk-key-chain",
//    "links": [{"document": "<text>", "signatures": "<minisig blocks>"}, ...]}
struct KeyChainLink {
  std::string document;
  std::string signatures;
};
bool ParseKeyChain(const std::string& text, std::vector<KeyChainLink>* links, std::string* error);
std::string FormatKeyChain(const std::vector<KeyChainLink>& links);

// Walks `links` from the root keys trusted here: the first document that
// `root` signs (threshold) starts the walk, every later one must be signed by
// the root keys of the one before and by its own, with a higher serial.
// *last receives the newest document. Expiry is the caller's to check.
bool WalkKeyChain(const KeySet& root, const std::vector<KeyChainLink>& links, KeysDocument* last,
                  std::string* error);

}  // namespace signature

#endif  // UPDATER_SIGNATURE_KEY_CHAIN_H_
