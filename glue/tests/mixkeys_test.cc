// Tests of the hash functions: the worked values in every string form, IDs and
// the removing enumeration stub.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxHashKeys.h"

namespace {

// Hashes the same units through all four string forms; the plain forms stop at
// the first zero, the string-class forms take the counted length.
struct Hashes {
  PRUint32 narrow, wide, narrowClass, wideClass;
};

Hashes HashAll(const std::vector<unsigned>& units) {
  std::string narrow;
  std::vector<PRUnichar> wide;
  for (unsigned u : units) {
    narrow.push_back(static_cast<char>(u));
    wide.push_back(static_cast<PRUnichar>(u));
  }
  wide.push_back(0);
  qxACString narrowClass(narrow.data(), static_cast<PRUint32>(narrow.size()));
  qxAString wideClass(wide.data(), static_cast<PRUint32>(units.size()));
  return {HashString(narrow.c_str()), HashString(wide.data()), HashString(narrowClass),
          HashString(wideClass)};
}

TEST(MixKeys, WorkedStringValues) {
  struct Case {
    const char* name;
    std::vector<unsigned> units;
    Hashes expected;
  };
  const Case cases[] = {
      {"abc", {'a', 'b', 'c'}, {0x6743, 0x6743, 0x6743, 0x6743}},
      {"empty", {}, {0, 0, 0, 0}},
      {"0xE9: signed narrow, zero-extended wide", {0xE9}, {0xFFFFFFE9, 0xE9, 0xFFFFFFE9, 0xE9}},
      {"embedded zero", {0x61, 0x00, 0x62}, {0x61, 0x61, 0x6162, 0x6162}},
      // The first unit comes back to the bottom after eight more steps.
      {"first unit wraps",
       {0x7F, 1, 1, 1, 1, 1, 1, 1, 1},
       {0x1111116E, 0x1111116E, 0x1111116E, 0x1111116E}},
      {"high first unit wraps",
       {0xE9, 1, 1, 1, 1, 1, 1, 1, 1},
       {0xEEEEEEF8, 0x111111F8, 0xEEEEEEF8, 0x111111F8}},
      {"Hello, hash!",
       {'H', 'e', 'l', 'l', 'o', ',', ' ', 'h', 'a', 's', 'h', '!'},
       {0xDE6A860B, 0xDE6A860B, 0xDE6A860B, 0xDE6A860B}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hashes h = HashAll(c.units);
    EXPECT_EQ(h.narrow, c.expected.narrow);
    EXPECT_EQ(h.wide, c.expected.wide);
    EXPECT_EQ(h.narrowClass, c.expected.narrowClass);
    EXPECT_EQ(h.wideClass, c.expected.wideClass);
  }
}

TEST(MixKeys, WideUnitsKeepTheirHighBits) {
  const PRUnichar wide[] = {0xF000, 1, 1, 1, 1, 1, 1, 1, 1, 0};
  EXPECT_EQ(HashString(wide), 0x1111E111u);  // shifting instead of rotating would give 0x11111111
  qxAString s(wide);
  EXPECT_EQ(HashString(s), 0x1111E111u);
}

TEST(MixKeys, IDHashKey) {
  struct Case {
    qxID id;
    PLDHashNumber expected;
  };
  const Case cases[] = {
      {QX_ISUPPORTS_IID, 0x0000004A},
      {{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}}, 0x266B5B5A},
      {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, 0},
      {{0xFFFFFFFF, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, 0xFFFFFFFF},  // m0 rotated a full turn
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qxIDHashKey::HashKey(&c.id), c.expected) << std::hex << c.id.m0;
  }
  const qxID supports = QX_ISUPPORTS_IID;
  qxIDHashKey key(&supports);
  EXPECT_TRUE(key.KeyEquals(&supports));
  EXPECT_EQ(qxIDHashKey::HashKey(qxIDHashKey::KeyToPointer(key.GetKey())), 0x4Au);
}

TEST(MixKeys, StubEnumRemoveAlwaysRemoves) {
  PLDHashEntryHdr entry{123};
  int userData = 0;
  EXPECT_EQ(PL_DHashStubEnumRemove(nullptr, nullptr, 0, nullptr), PL_DHASH_REMOVE);
  EXPECT_EQ(PL_DHashStubEnumRemove(nullptr, &entry, 77, &userData), PL_DHASH_REMOVE);
  EXPECT_EQ(static_cast<int>(PL_DHASH_REMOVE), 2);
  EXPECT_EQ(entry.keyHash, 123u);
}

}  // namespace
