// Fuzzes the readers of the signed JSON documents a web server hands over:
// the feed, the key chain and its keys documents, and several signature
// blocks in one .minisig file.
#include <stdint.h>

#include <string>
#include <vector>

#include "updater/fetch/feed_choice.h"
#include "updater/signature/key_chain.h"
#include "updater/signature/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  vfetch::Feed feed;
  if (vfetch::ParseFeed(text, &feed, &error)) {
    vfetch::Choice choice;
    vfetch::ChooseUpdate(feed, "1", &choice, &error);
  }
  signature::KeysDocument doc;
  if (signature::ParseKeysDocument(text, &doc, &error)) {
    // Written out and read again, it is the same document.
    signature::KeysDocument again;
    if (!signature::ParseKeysDocument(signature::FormatKeysDocument(doc), &again, &error) ||
        again.serial != doc.serial || again.expires != doc.expires)
      __builtin_trap();
  }
  std::vector<signature::KeyChainLink> links;
  if (signature::ParseKeyChain(text, &links, &error)) {
    signature::KeySet root;
    signature::KeysDocument last;
    std::vector<signature::PublicKey> keys;
    // A chain nobody trusted signs is never walked to a result.
    root.keys.resize(1);
    if (signature::WalkKeyChain(root, links, &last, &error)) __builtin_trap();
  }
  std::vector<signature::Signature> sigs;
  signature::ParseSignatures(text, &sigs, &error);
  int64_t t;
  if (signature::ParseUtc(text, &t) && signature::FormatUtc(t) != text) __builtin_trap();
  return 0;
}
