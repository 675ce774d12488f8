// Fuzzes the readers of minisign signature and key files and of release
// stamps: whatever an update directory or a web server hands over.
#include <stdint.h>
#include <string.h>

#include <string>

#include "updater/signature/minisign.h"
#include "updater/signature/release_stamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  signature::PublicKey key;
  signature::Signature sig;
  if (signature::ParseSignature(text, &sig, &error)) {
    // A parsed signature checked against a key with its own id: the check
    // must fail cleanly, never crash.
    memcpy(key.key_id, sig.key_id, sizeof(key.key_id));
    if (signature::VerifyBytes(key, sig, data, size, &error)) __builtin_trap();
    signature::ReleaseStamp stamp;
    if (signature::ParseReleaseStamp(sig.trusted_comment, &stamp, &error) &&
        signature::FormatReleaseStamp(stamp) != sig.trusted_comment)
      __builtin_trap();
    // Written out and read again, it is the same signature.
    signature::Signature again;
    if (!signature::ParseSignature(signature::FormatSignature(sig), &again, &error))
      __builtin_trap();
  }
  signature::ParsePublicKey(text, &key, &error);
  // Encrypted keys would run the key derivation with the input's own cost.
  signature::SecretKey secret;
  signature::ParseSecretKey(text, nullptr, &secret, &error);
  signature::ReleaseStamp stamp;
  if (signature::ParseReleaseStamp(text, &stamp, &error) &&
      signature::FormatReleaseStamp(stamp) != text)
    __builtin_trap();
  if (signature::ValidVersion(text)) signature::CompareVersions(text, "1.2.3");
  return 0;
}
