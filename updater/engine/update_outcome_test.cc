// The outcome record's text: a record reads back as written, and anything
// that is not exactly one whole record is no record at all (a run then
// applies its update rather than skip it on a guess).
#include "updater/engine/update_outcome.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The size needs more than 32 bits and the CRC is the largest 32-bit value, so a field narrowed on
// its way through the text would not come back equal.
UpdateOutcome Sample() {
  UpdateOutcome o;
  o.app = {2049, 11011372, 1797559164, 397438238};
  o.archive = {123456789012ULL, 4294967295UL};
  o.status = 4;
  return o;
}

// Sample() written out by hand: the two must change together.
const char kSample[] =
    "vesk update outcome 1\napp 2049 11011372 1797559164 397438238\n"
    "update 123456789012 4294967295\nstatus 4\n";

TEST(UpdateOutcomeText, ReadsBackAsWritten) {
  EXPECT_EQ(FormatOutcome(Sample()), kSample);
  UpdateOutcome back;
  ASSERT_TRUE(ParseOutcome(kSample, &back));
  // UpdateOutcome has no operator==; formatting it again compares all eight fields at once.
  EXPECT_EQ(FormatOutcome(back), kSample);
  EXPECT_TRUE(OutcomeIsOf(back, Sample().archive, Sample().app));
}

TEST(UpdateOutcomeText, AnythingButOneWholeRecordIsNone) {
  const std::string good = kSample;
  // Several of these still convert all eight fields in sscanf and fail only when formatted again:
  // %llu reads "-5" as 18446744073709551611, and doubled blanks come back single. The 21 is the
  // magic line's length without its newline.
  struct Case {
    const char* why;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"without its status line", good.substr(0, good.find("status"))},
      {"a byte more", good + "x"},
      {"a second record after it", good + good},
      {"another magic line", "vesk update outcome 2" + good.substr(21)},
      {"a negative size",
       "vesk update outcome 1\napp 2049 11011372 1797559164 397438238\n"
       "update -5 4294967295\nstatus 4\n"},
      {"blanks doubled",
       "vesk update outcome 1\napp  2049 11011372 1797559164 397438238\n"
       "update 123456789012 4294967295\nstatus 4\n"},
      {"a NUL inside", std::string(kSample).insert(30, 1, '\0')},
  };
  for (const Case& c : cases) {
    UpdateOutcome o = Sample();
    // Differs from the 4 in the texts, so a ParseOutcome that filled its output before refusing
    // would show.
    o.status = 77;
    EXPECT_FALSE(ParseOutcome(c.text, &o)) << c.why;
    EXPECT_EQ(o.status, 77) << c.why << ": the output was changed";
  }
}

TEST(UpdateOutcomeText, EveryPartOfTheIdentityCounts) {
  const UpdateOutcome rec = Sample();
  EXPECT_TRUE(OutcomeIsOf(rec, rec.archive, rec.app));
  ArchiveIdentity other_size = rec.archive, other_crc = rec.archive;
  other_size.size += 1;
  // 4294967295 becomes 4294967294; adding 1 would leave the 32-bit range.
  other_crc.crc ^= 1;
  EXPECT_FALSE(OutcomeIsOf(rec, other_size, rec.app));
  EXPECT_FALSE(OutcomeIsOf(rec, other_crc, rec.app));
  // Each copy gets one changed field, so a comparison dropped from OutcomeIsOf fails here.
  AppIdentity apps[4] = {rec.app, rec.app, rec.app, rec.app};
  apps[0].dev += 1;
  apps[1].ino += 1;
  apps[2].born_sec += 1;
  apps[3].born_nsec += 1;
  for (const AppIdentity& a : apps) EXPECT_FALSE(OutcomeIsOf(rec, rec.archive, a));
}

}  // namespace
