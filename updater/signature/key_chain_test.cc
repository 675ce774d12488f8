// The key chain and threshold signatures: rotation of release and root keys,
// revocation by a newer document, and every way a chain or a signature set
// can fail to carry trust.
#include "updater/signature/key_chain.h"

#include <gtest/gtest.h>

#include "updater/signature/strict_json.h"

namespace {

using namespace signature;

// Exercises threshold signatures, the walk along a chain of keys documents and the strict readers
// beneath them, using fresh key pairs in place of stored fixtures. The helpers build on one
// another: Pair makes keys, Sign signs a string, Set gathers public keys with a threshold, and
// Link formats a keys document and has the given signers sign that exact text. The tests pass the
// results through the library's own format and parse functions, then hand them to VerifyThreshold
// or WalkKeyChain. Failures are matched on a fragment of the error text, so rewording those
// messages breaks tests.
struct Pair {
  PublicKey pub;
  SecretKey sec;
  Pair() {
    // EXPECT rather than ASSERT, because a fatal assertion needs a plain return and cannot be used
    // in a constructor.
    std::string error;
    EXPECT_TRUE(GenerateKeyPair(&pub, &sec, &error)) << error;
  }
};

// Signs the prehashed form with untrusted comment "u". The default trusted comment "c" is the
// value the threshold test expects to get back.
Signature Sign(const Pair& k, const std::string& data, const std::string& comment = "c") {
  Signature sig;
  std::string error;
  EXPECT_TRUE(SignBytes(k.sec, data.data(), data.size(), comment, "u", true, &sig, &error));
  return sig;
}

KeySet Set(std::initializer_list<const Pair*> pairs, int threshold = 1) {
  KeySet s;
  for (const Pair* p : pairs) s.keys.push_back(p->pub);
  s.threshold = threshold;
  return s;
}

// The signers are listed apart from `root`, so a test can build a link that its own root keys, or
// the previous ones, did not sign.
KeyChainLink Link(uint64_t serial, const KeySet& root, const KeySet& release,
                  std::initializer_list<const Pair*> signers) {
  KeysDocument doc;
  doc.serial = serial;
  doc.expires = 2000000000;
  doc.root = root;
  doc.release = release;
  KeyChainLink link;
  link.document = FormatKeysDocument(doc);
  std::vector<Signature> sigs;
  // The signature covers the formatted bytes, so the text must not be formatted again or altered
  // after this point.
  for (const Pair* p : signers) sigs.push_back(Sign(*p, link.document));
  link.signatures = FormatSignatures(sigs);
  return link;
}

TEST(KeyChainTest, ThresholdCountsDistinctKeysWithOneTrustedComment) {
  // a, b and c are the allowed keys in each case below; `stranger` never enters the set.
  Pair a, b, c, stranger;
  const std::string data = "the signed bytes";
  struct Case {
    const char* name;
    std::vector<Signature> sigs;
    int threshold;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"one of one", {Sign(a, data)}, 1, nullptr},
      {"two of two", {Sign(a, data), Sign(b, data)}, 2, nullptr},
      {"a stranger's beside ours", {Sign(stranger, data), Sign(c, data)}, 1, nullptr},
      {"one of two", {Sign(a, data)}, 2, "1 of the 2 signatures needed"},
      {"the same key twice", {Sign(a, data), Sign(a, data)}, 2, "1 of the 2"},
      {"a stranger alone", {Sign(stranger, data)}, 1, "which is not one of the allowed keys"},
      {"other bytes", {Sign(a, "other bytes")}, 1, "does not match"},
      {"different comments", {Sign(a, data, "x"), Sign(b, data, "y")}, 2, "different trusted"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    std::string comment, error;
    // The signatures go through their file form, as they travel.
    std::vector<Signature> parsed;
    ASSERT_TRUE(ParseSignatures(FormatSignatures(t.sigs), &parsed, &error)) << error;
    // Only the threshold varies. Two signatures by `a` with a threshold of 2 still count as one
    // signer, hence the expected "1 of the 2".
    bool ok = VerifyThreshold(Set({&a, &b, &c}, t.threshold), parsed, data.data(), data.size(),
                              &comment, &error);
    EXPECT_EQ(ok, t.error == nullptr) << error;
    if (t.error) {
      EXPECT_NE(error.find(t.error), std::string::npos) << error;
    }
    if (ok) {
      EXPECT_EQ(comment, "c");
    }
  }
  std::vector<Signature> sigs;
  std::string error;
  // No block at all is an error, not an empty list of signatures.
  EXPECT_FALSE(ParseSignatures("", &sigs, &error));
  // A line left over after a complete block makes the whole text invalid.
  EXPECT_FALSE(ParseSignatures(FormatSignature(Sign(a, data)) + "extra\n", &sigs, &error));
}

TEST(KeyChainTest, RotationWalksAndEveryBrokenLinkIsRefused) {
  Pair root1, root2, rel_a, rel_b, rel_c;
  const KeySet r1 = Set({&root1}), r2 = Set({&root2});
  // 1: root1 allows A. 2: root1 hands over to root2 (both sign), A revoked for
  // B. 3: root2 alone allows C.
  std::vector<KeyChainLink> chain = {Link(1, r1, Set({&rel_a}), {&root1}),
                                     Link(2, r2, Set({&rel_b}), {&root1, &root2}),
                                     Link(3, r2, Set({&rel_c}), {&root2})};
  std::string text = FormatKeyChain(chain), error;
  std::vector<KeyChainLink> parsed;
  ASSERT_TRUE(ParseKeyChain(text, &parsed, &error)) << error;
  KeysDocument last;
  // Starting from r2, document 1 is not signed by root2 and is passed over; document 2 carries
  // both signatures and starts the walk. Both starts therefore end at serial 3, which allows only
  // rel_c.
  for (const KeySet* start : {&r1, &r2}) {
    ASSERT_TRUE(WalkKeyChain(*start, parsed, &last, &error)) << error;
    EXPECT_EQ(last.serial, 3u);
    ASSERT_EQ(last.release.keys.size(), 1u);
    EXPECT_EQ(KeyIdText(last.release.keys[0].key_id), KeyIdText(rel_c.pub.key_id));
  }

  struct Case {
    const char* name;
    std::vector<KeyChainLink> links;
    const char* error;
  } cases[] = {
      {"the new root signs alone",
       {chain[0], Link(2, r2, Set({&rel_b}), {&root2})},
       "not signed by the root keys of keys document 1"},
      {"the old root hands over to a root that did not sign",
       {chain[0], Link(2, r2, Set({&rel_b}), {&root1})},
       "not signed by its own root keys"},
      {"a serial that does not grow",
       {chain[0], Link(1, r1, Set({&rel_b}), {&root1})},
       "follows keys document 1"},
      {"a chain of another root", {Link(1, r2, Set({&rel_a}), {&root2})}, "trusted here"},
      {"a release key signs a keys document",
       {chain[0], Link(2, r1, Set({&rel_b}), {&rel_a})},
       "not signed by the root keys"},
  };
  // Each walk trusts r1 alone. Where chain[0] comes first it is a good start, so the refusal comes
  // from the second link; the chain of another root fails because no document is signed by root1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(WalkKeyChain(r1, c.links, &last, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(KeyChainTest, DocumentsAreReadStrictly) {
  Pair root;
  KeysDocument doc;
  doc.serial = 7;
  doc.expires = 1800000000;
  doc.root = Set({&root});
  doc.release = Set({&root});
  const std::string good = FormatKeysDocument(doc);
  KeysDocument back;
  std::string error;
  ASSERT_TRUE(ParseKeysDocument(good, &back, &error)) << error;
  EXPECT_EQ(back.serial, 7u);
  EXPECT_EQ(back.expires, 1800000000);

  // Changes a copy of the good document in one place, the first match only. The same key and
  // threshold stand under both roles, so just one of the two sets is spoiled.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string key = PublicKeyBase64(root.pub);
  // All but the last are one edit away from a valid document, so a refusal points at that edit:
  // for example a threshold of 2 over a single key, or a date of 30 February.
  const std::string bad[] = {
      with("\"serial\": 7", "\"serial\": 7, \"serial\": 9"),
      with("\"serial\": 7", "\"serial\": 0"),
      with("\"serial\": 7", "\"serial\": -7"),
      with("\"threshold\": 1", "\"threshold\": 2"),
      with("\"threshold\": 1", "\"threshold\": 0"),
      with("\"" + key + "\"", "\"" + key + "\", \"" + key + "\""),
      with("\"" + key + "\"", "\"not a key\""),
      with("2027-01-15T08:00:00Z", "2027-02-30T08:00:00Z"),
      with("vesk-keys", "vesk-feed"),
      "[]",
  };
  for (const std::string& text : bad) {
    EXPECT_FALSE(ParseKeysDocument(text, &back, &error)) << text;
  }
}

TEST(KeyChainTest, TimesAndJsonOfSignedDocuments) {
  int64_t t = 0;
  ASSERT_TRUE(ParseUtc("2040-02-29T23:59:59Z", &t));  // past 2038 on 32-bit too
  // Above 2147483647, the largest signed 32-bit value, so a narrower time type on the way would
  // show here.
  EXPECT_EQ(t, 2214172799);
  EXPECT_EQ(FormatUtc(t), "2040-02-29T23:59:59Z");
  EXPECT_EQ(FormatUtc(0), "1970-01-01T00:00:00Z");
  // In order: 29 February in a year that is not a leap year, month 13, a space in place of the T,
  // no final Z, and hour 24.
  for (const char* bad : {"2041-02-29T00:00:00Z", "2040-13-01T00:00:00Z", "2040-01-01 00:00:00Z",
                          "2040-01-01T00:00:00", "2040-01-01T24:00:00Z"})
    EXPECT_FALSE(ParseUtc(bad, &t)) << bad;

  nlohmann::json j;
  std::string error;
  // The same name in different objects is allowed; the next check repeats one inside a single
  // nested object.
  EXPECT_TRUE(ParseStrictJson("{\"a\": {\"b\": 1}, \"b\": [{\"a\": 1}, {\"a\": 2}]}", &j, &error))
      << error;
  EXPECT_FALSE(ParseStrictJson("{\"a\": 1, \"b\": {\"c\": 1, \"c\": 2}}", &j, &error));
  EXPECT_NE(error.find("\"c\" twice"), std::string::npos) << error;
  // The brackets balance, so the nesting depth of 40 is what gets refused.
  EXPECT_FALSE(ParseStrictJson(std::string(40, '[') + std::string(40, ']'), &j, &error));
  EXPECT_FALSE(ParseStrictJson("{\"a\": 1", &j, &error));

  Pair a, b;
  std::vector<PublicKey> keys;
  // Two whole key files followed by a bare base64 line, which mixes both accepted forms and
  // repeats a.
  ASSERT_TRUE(ParsePublicKeys(
      FormatPublicKey(a.pub) + FormatPublicKey(b.pub) + PublicKeyBase64(a.pub) + "\n", &keys,
      &error))
      << error;
  EXPECT_EQ(keys.size(), 2u) << "the same key twice counts once";
  EXPECT_FALSE(ParsePublicKeys("untrusted comment: nothing\n", &keys, &error));
}

}  // namespace
