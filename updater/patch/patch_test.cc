// VBDIFF10 header checks and patch application on small hand-built patches.
#include "updater/patch/patch.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "testing/formats.h"
#include "updater/common/update_errors.h"

namespace {

using Bytes = std::string;

using vtest::Triple;
using vtest::Vbdiff10Control;
using vtest::Vbdiff10Header;
using vtest::Vbdiff10Patch;

// A real file (tmpfile) holding the bytes, positioned at the start.
FILE* FileWith(const Bytes& bytes) {
  // A real descriptor matters here, because patch_read_header checks the file's size and refuses a
  // stream that has none. The file disappears on fclose, which is left to the caller. EXPECT
  // stands in for ASSERT because ASSERT can only be used in a function returning void.
  FILE* fp = tmpfile();
  EXPECT_NE(fp, nullptr);
  EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
  // Besides going back to the start, this is the repositioning that C requires between writing and
  // reading the same stream.
  rewind(fp);
  return fp;
}

// Appending by count keeps NUL bytes in the result. The stream is left at its end and still open.
Bytes Contents(FILE* fp) {
  fflush(fp);
  rewind(fp);
  Bytes out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
  return out;
}

// Outcome of one run. When the header is refused, patch_apply is not called, so apply_rv keeps the
// -1 that Apply puts there and target stays empty.
struct Applied {
  int read_rv;
  int apply_rv;
  Bytes target;
};

// A sink that collects the target and refuses once `fail_after` pieces came.
struct Collected {
  Bytes target;
  int pieces = 0;
  // The piece count starts at 0 and only grows, so it does not meet -1 and the sink takes
  // everything.
  int fail_after = -1;
};
bool Collect(const unsigned char* data, size_t size, void* closure) {
  Collected* c = static_cast<Collected*>(closure);
  // The count is compared before it goes up: with fail_after 2, pieces 0 and 1 are taken and the
  // third is refused. A refused piece counts too, so a caller that ignored the refusal would have
  // its next piece stored and show up in target.
  if (c->pieces++ == c->fail_after) return false;
  c->target.append(reinterpret_cast<const char*>(data), size);
  return true;
}

// The patch applied from a file and from a buffer; the two must agree in
// every result and every byte written.
Applied Apply(const Bytes& patch_bytes, const Bytes& source) {
  FILE* patch = FileWith(patch_bytes);
  FILE* target = tmpfile();
  Applied r{-1, -1, ""};
  PatchHeader header;
  const unsigned char* src = reinterpret_cast<const unsigned char*>(source.data());
  // Must come before patch_apply on the same stream: it leaves the position just behind the
  // header, where patch_apply starts reading the blocks.
  r.read_rv = patch_read_header(patch, &header);
  if (r.read_rv == UPD_OK) {
    r.apply_rv = patch_apply(&header, patch, src, target);
    // Read back whatever the verdict, so that tests can check how much was written before a
    // failure.
    r.target = Contents(target);
  }
  fclose(patch);
  fclose(target);

  // The buffer route is given a writable pointer, so it works on a copy and the caller's bytes
  // stay as they are.
  Bytes copy = patch_bytes;
  unsigned char* data = reinterpret_cast<unsigned char*>(&copy[0]);
  PatchHeader from_buffer;
  EXPECT_EQ(patch_read_header_buffer(data, copy.size(), &from_buffer), r.read_rv);
  if (r.read_rv == UPD_OK) {
    Collected out;
    // The buffer call has no stream position to go by, so the caller skips the header itself and
    // passes the address of the control block.
    EXPECT_EQ(patch_apply_buffer(&from_buffer, data + kPatchHeaderSize, src, Collect, &out),
              r.apply_rv);
    EXPECT_EQ(out.target, r.target);
  }
  return r;
}

TEST(PatchHeaderTest, ReadsFieldsBigEndianAndStopsAfterHeader) {
  // Bytes within a field differ, so a swapped byte order would show. The lengths also have to
  // satisfy the size check: 12 + 0x100 + 8 is 0x114, the number of bytes appended, and the target
  // length 0x107 stays below the 0x108 diff and extra bytes.
  Bytes bytes =
      Vbdiff10Header(0x01020304, 0xA1B2C3D4, 0x00000107, 12, 0x100, 8) + Bytes(0x114, 'x');
  FILE* fp = FileWith(bytes);
  PatchHeader h;
  ASSERT_EQ(patch_read_header(fp, &h), UPD_OK);
  EXPECT_EQ(memcmp(h.tag, "VBDIFF10", 8), 0);
  EXPECT_EQ(h.source_length, 0x01020304u);
  EXPECT_EQ(h.source_crc32, 0xA1B2C3D4u);
  EXPECT_EQ(h.target_length, 0x00000107u);
  EXPECT_EQ(h.control_length, 12u);
  EXPECT_EQ(h.diff_length, 0x100u);
  EXPECT_EQ(h.extra_length, 8u);
  EXPECT_EQ(ftell(fp), 32);
  fclose(fp);
}

TEST(PatchHeaderTest, RefusesBadHeaders) {
  struct Case {
    const char* name;
    Bytes bytes;
    int want;
  };
  // The base the other cases depart from: 12 + 1 + 3 makes the 16 bytes that follow the header,
  // and the target length 4 is the most that 1 diff and 3 extra bytes can give.
  const Bytes good = Vbdiff10Header(4, 0, 4, 12, 1, 3) + Bytes(16, '\0');
  std::vector<Case> cases = {
      {"empty file", "", UPD_ERR_READ},
      {"31 bytes", good.substr(0, 31), UPD_ERR_READ},
      {"lengths one more than file", Vbdiff10Header(4, 0, 4, 12, 2, 3) + Bytes(16, '\0'),
       UPD_ERR_UNEXPECTED},
      {"lengths one less than file", Vbdiff10Header(4, 0, 4, 12, 1, 3) + Bytes(17, '\0'),
       UPD_ERR_UNEXPECTED},
      {"bare header claiming blocks", Vbdiff10Header(4, 0, 4, 12, 1, 3), UPD_ERR_UNEXPECTED},
      // Diff and extra bytes are used at most once each: 5 cannot come of 4.
      {"target longer than diff and extra", Vbdiff10Header(4, 0, 5, 12, 1, 3) + Bytes(16, '\0'),
       UPD_ERR_UNEXPECTED},
      {"target of 4 GiB for a tiny patch",
       Vbdiff10Header(4, 0, 0xFFFFFFFFu, 12, 1, 3) + Bytes(16, '\0'), UPD_ERR_UNEXPECTED},
      // 32 + 0xFFFFFFF0 + 0x10 wraps to 32 in 32 bits, the size of this file.
      {"lengths wrap 32 bits", Vbdiff10Header(0, 0, 0, 0xFFFFFFF0u, 0x10, 0), UPD_ERR_UNEXPECTED},
      {"each length maximal", Vbdiff10Header(0, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu) + "x",
       UPD_ERR_UNEXPECTED},
  };
  // A tag wrong in any single byte, the last included.
  for (int i = 0; i < 8; ++i) {
    Bytes bad = good;
    // Flipping this bit turns 'V' into 'v' and '1' into 0x11, so a comparison that ignores letter
    // case would be caught as well.
    bad[i] ^= 0x20;
    cases.push_back({"tag byte", bad, UPD_ERR_UNEXPECTED});
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    FILE* fp = FileWith(cases[i].bytes);
    PatchHeader h;
    // The index is printed because the eight tag cases share one name: #9 is tag byte 0 and #16 is
    // tag byte 7.
    EXPECT_EQ(patch_read_header(fp, &h), cases[i].want) << cases[i].name << " #" << i;
    fclose(fp);
  }
  // The unaltered header must pass, otherwise the refusals above could come from a fault they all
  // share.
  FILE* fp = FileWith(good);
  PatchHeader h;
  EXPECT_EQ(patch_read_header(fp, &h), UPD_OK);
  fclose(fp);
}

TEST(PatchHeaderTest, StreamWithoutFileStatusIsReadError) {
  // A memory stream has no descriptor, so its size cannot be checked.
  Bytes good = Vbdiff10Header(4, 0, 0, 12, 0, 0) + Bytes(12, '\0');
  // The header itself is valid, 32 + 12 bytes with nothing to write, so only the missing file size
  // can cause the error. The stream reads from the string's own storage, which must outlive it.
  FILE* fp = fmemopen(&good[0], good.size(), "rb");
  ASSERT_NE(fp, nullptr);
  PatchHeader h;
  EXPECT_EQ(patch_read_header(fp, &h), UPD_ERR_READ);
  fclose(fp);
}

// Prepare checks the control block alone, before anything is written.
TEST(PatchStepsTest, ControlBlockMustWriteTargetLength) {
  // 300 triples of 12 bytes make a 3600-byte control block. Each writes 1 + 2 bytes, 900 in all,
  // which is why 899 is the length that is one off.
  std::vector<Triple> many(300, {1, 2, 0});  // more than one read's worth
  // A last argument to Vbdiff10Patch sets the header's target length by hand. {3, 2, 0} writes 5
  // bytes, so 4 is one short. In the wrapping case 2 + 0xFFFFFFFF would come to 1 in 32 bits, a
  // plausible length, so the sum must not be allowed to wrap.
  struct Case {
    const char* name;
    Bytes patch;
    int want;
  } cases[] = {
      {"exact", Vbdiff10Patch("abc", Vbdiff10Control({{3, 2, 0}}), Bytes(3, '\0'), "XY"), UPD_OK},
      {"one byte short",
       Vbdiff10Patch("abc", Vbdiff10Control({{3, 2, 0}}), Bytes(3, '\0'), "XY", 4),
       UPD_ERR_UNEXPECTED},
      {"one byte over", Vbdiff10Patch("abc", Vbdiff10Control({{3, 1, 0}}), Bytes(3, '\0'), "XY", 5),
       UPD_ERR_UNEXPECTED},
      {"many steps", Vbdiff10Patch("abc", Vbdiff10Control(many), Bytes(300, '\0'), Bytes(600, 'e')),
       UPD_OK},
      {"many steps, one off",
       Vbdiff10Patch("abc", Vbdiff10Control(many), Bytes(300, '\0'), Bytes(600, 'e'), 899),
       UPD_ERR_UNEXPECTED},
      {"sum wraps 32 bits",
       Vbdiff10Patch("abc", Vbdiff10Control({{2, 0, 0}, {0xFFFFFFFFu, 0, 0}}), Bytes(3, '\0'), ""),
       UPD_ERR_UNEXPECTED},
      {"empty control block", Vbdiff10Patch("abc", "", Bytes(3, '\0'), "", 0), UPD_ERR_UNEXPECTED},
      {"part of a triple",
       Vbdiff10Patch("abc", Vbdiff10Control({{3, 0, 0}}).substr(0, 8), Bytes(3, '\0'), "", 3),
       UPD_ERR_UNEXPECTED},
  };
  for (const Case& c : cases) {
    FILE* fp = FileWith(c.patch);
    PatchHeader h;
    // Every case must get past the header, so that a refusal can only come from the step check.
    // This call also moves the stream to the control block for the next one.
    ASSERT_EQ(patch_read_header(fp, &h), UPD_OK) << c.name;
    EXPECT_EQ(patch_check_steps(fp, &h), c.want) << c.name;
    fclose(fp);
    // The same answer from the patch held in memory.
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(c.patch.data());
    EXPECT_EQ(patch_check_steps_buffer(raw + kPatchHeaderSize, &h), c.want) << c.name;
  }
  // A stream that ends inside the control block.
  Bytes cut =
      Vbdiff10Patch("abc", Vbdiff10Control({{3, 2, 0}}), Bytes(3, '\0'), "XY").substr(0, 40);
  FILE* fp = FileWith(cut);
  PatchHeader h;
  // patch_read_header would refuse this file because its size does not fit the lengths. Parsing
  // the raw bytes fills the fields without that check, and the stream is then placed by hand
  // behind the header. Only 8 of the 12 control bytes are left to read.
  patch_parse_header(reinterpret_cast<const unsigned char*>(cut.data()), &h);
  ASSERT_EQ(fseek(fp, 32, SEEK_SET), 0);
  EXPECT_EQ(patch_check_steps(fp, &h), UPD_ERR_READ);
  fclose(fp);
}

TEST(PatchApplyTest, Steps) {
  struct Case {
    const char* name;
    Bytes source;
    // Each triple is {add, copy, seek}: add that many source bytes to diff bytes, copy that many
    // extra bytes, then move the source position. In the first case {3, 2, 0} gives "abc" and
    // "XY", and {3, 0, 0} goes on at position 3 with "def".
    std::vector<Triple> triples;
    Bytes diff;
    Bytes extra;
    int want;
    Bytes target;  // what was written, also after a failure
  };
  const Bytes src = "abcd";
  // Diff bytes of zero leave the source bytes unchanged, so the expected targets can be read
  // straight off the source.
  const Bytes zeros(16, '\0');
  // Seeks may land anywhere from 0 to source_length inclusive. After adding 2 bytes the position
  // is 2, so -2 reaches 0 and "ab" is read again, while -3 is refused with the first "ab" already
  // written. The byte sums wrap: 0xFF + 0x02 gives 0x01 and 0x10 + 0xF0 gives 0x00, and that
  // target needs an explicit length because it contains a NUL.
  const std::vector<Case> cases = {
      {"add, copy, add",
       "abcdef",
       {{3, 2, 0}, {3, 0, 0}},
       zeros.substr(0, 6),
       "XY",
       UPD_OK,
       "abcXYdef"},
      {"sum wraps per byte", "\xFF\x10", {{2, 0, 0}}, "\x02\xF0", "", UPD_OK, Bytes("\x01\x00", 2)},
      {"seek back to exactly 0",
       src,
       {{2, 0, -2}, {2, 0, 0}},
       zeros.substr(0, 4),
       "",
       UPD_OK,
       "abab"},
      {"seek back one byte past 0",
       src,
       {{2, 0, -3}, {2, 0, 0}},
       zeros.substr(0, 4),
       "",
       UPD_ERR_UNEXPECTED,
       "ab"},
      {"position ends at source_length, then add 0",
       src,
       {{4, 0, 0}, {0, 1, 0}},
       zeros.substr(0, 4),
       "Z",
       UPD_OK,
       "abcdZ"},
      {"seek forward to exactly the end",
       src,
       {{1, 0, 3}, {0, 1, -4}, {1, 0, 0}},
       zeros.substr(0, 2),
       "Z",
       UPD_OK,
       "aZa"},
      {"seek one past the end", src, {{1, 0, 4}}, zeros.substr(0, 1), "", UPD_ERR_UNEXPECTED, "a"},
      {"seek INT32_MIN", src, {{1, 0, INT32_MIN}}, zeros.substr(0, 1), "", UPD_ERR_UNEXPECTED, "a"},
      {"seek INT32_MAX",
       src,
       {{4, 0, INT32_MAX}},
       zeros.substr(0, 4),
       "",
       UPD_ERR_UNEXPECTED,
       "abcd"},
      {"add past the source", src, {{5, 0, 0}}, zeros.substr(0, 5), "", UPD_ERR_UNEXPECTED, ""},
      {"add past the source after a seek",
       src,
       {{0, 0, 2}, {3, 0, 0}},
       zeros.substr(0, 3),
       "",
       UPD_ERR_UNEXPECTED,
       ""},
      // Steps that would write 2^32 bytes cannot match any target_length:
      // refused before the first write.
      {"add wrapping 32 bits",
       src,
       {{1, 0, 0}, {0xFFFFFFFFu, 0, 0}},
       zeros.substr(0, 4),
       "",
       UPD_ERR_UNEXPECTED,
       ""},
      {"add past the diff block",
       src,
       {{2, 0, 0}, {2, 0, 0}},
       zeros.substr(0, 3),
       "X",
       UPD_ERR_UNEXPECTED,
       "ab"},
      {"copy past the extra block writes the added bytes",
       src,
       {{2, 3, 0}},
       zeros.substr(0, 3),
       "XY",
       UPD_ERR_UNEXPECTED,
       "ab"},
      {"copy wrapping 32 bits",
       src,
       {{0, 1, 0}, {0, 0xFFFFFFFFu, 0}},
       "",
       "XY",
       UPD_ERR_UNEXPECTED,
       ""},
      {"leftover diff and extra bytes", src, {{1, 1, 0}}, zeros, "XYZ", UPD_OK, "aX"},
      {"empty source, literal target", "", {{0, 3, 0}}, "", "new", UPD_OK, "new"},
      {"all zero lengths", src, {{0, 0, 0}}, "", "", UPD_OK, ""},
  };
  for (const Case& c : cases) {
    Applied r =
        Apply(Vbdiff10Patch(c.source, Vbdiff10Control(c.triples), c.diff, c.extra), c.source);
    ASSERT_EQ(r.read_rv, UPD_OK) << c.name;
    EXPECT_EQ(r.apply_rv, c.want) << c.name;
    EXPECT_EQ(r.target, c.target) << c.name;
    // Into memory: the same verdict and target, and the blocks untouched.
    Bytes patch = Vbdiff10Patch(c.source, Vbdiff10Control(c.triples), c.diff, c.extra);
    PatchHeader h;
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(patch.data());
    ASSERT_EQ(patch_read_header_buffer(raw, patch.size(), &h), UPD_OK) << c.name;
    // The blocks are passed from a copy, so that comparing it with the patch afterwards shows
    // whether applying changed them.
    Bytes blocks = patch.substr(kPatchHeaderSize);
    // The memory route gets no size argument besides the header, so the buffer must hold
    // target_length bytes.
    Bytes target(h.target_length, '?');
    EXPECT_EQ(patch_apply_to_memory(&h, reinterpret_cast<const unsigned char*>(blocks.data()),
                                    reinterpret_cast<const unsigned char*>(c.source.data()),
                                    reinterpret_cast<unsigned char*>(&target[0])),
              c.want)
        << c.name;
    // After a failure the buffer may hold a partial target and leftover '?' filler, so only the
    // verdict is compared.
    if (c.want == UPD_OK) {
      EXPECT_EQ(target, c.target) << c.name;
    }
    EXPECT_EQ(blocks, patch.substr(kPatchHeaderSize)) << c.name;
  }
}

TEST(PatchApplyTest, TargetMustBeExactlyTargetLength) {
  // Steps that write 3 bytes out of 3 diff and 2 extra bytes. A target_length
  // above 5 fails the header; any other but 3 fails before the first write.
  struct {
    uint32_t target_length;
    int read_rv, apply_rv;
    Bytes target;
  } cases[] = {{3, UPD_OK, UPD_OK, "bcd"},          {0, UPD_OK, UPD_ERR_UNEXPECTED, ""},
               {2, UPD_OK, UPD_ERR_UNEXPECTED, ""}, {4, UPD_OK, UPD_ERR_UNEXPECTED, ""},
               {5, UPD_OK, UPD_ERR_UNEXPECTED, ""}, {6, UPD_ERR_UNEXPECTED, -1, ""},
               {1000, UPD_ERR_UNEXPECTED, -1, ""}};
  for (const auto& c : cases) {
    // Diff bytes of 1 turn "abc" into "bcd", which shows that the diff is really added and the
    // source not just copied.
    Applied r = Apply(
        Vbdiff10Patch("abc", Vbdiff10Control({{3, 0, 0}}), Bytes(3, '\x01'), "XY", c.target_length),
        "abc");
    EXPECT_EQ(r.read_rv, c.read_rv) << c.target_length;
    EXPECT_EQ(r.apply_rv, c.apply_rv) << c.target_length;
    EXPECT_EQ(r.target, c.target) << c.target_length;
  }
}

TEST(PatchApplyTest, MalformedControlBlockReadsNoTriple) {
  // Empty, one byte short of a triple, and a whole triple plus one byte.
  const Bytes triple = Vbdiff10Control({{1, 0, 0}});
  for (const Bytes& control : {Bytes(), triple.substr(0, 11), triple + Bytes(1, '\0')}) {
    // Controls of 0, 11 and 13 bytes all pass the header, whose lengths do match the file. That
    // the control block must be whole triples is enforced only when the patch is applied.
    Applied r = Apply(Vbdiff10Patch("a", control, Bytes(1, '\0'), ""), "a");
    ASSERT_EQ(r.read_rv, UPD_OK);
    EXPECT_EQ(r.apply_rv, UPD_ERR_UNEXPECTED) << control.size();
    EXPECT_EQ(r.target, "") << control.size();
  }
}

TEST(PatchApplyTest, ShortPatchStreamIsUnexpected) {
  // The header promises more block bytes than the stream delivers.
  Bytes blocks = Vbdiff10Control({{1, 0, 0}}) + "\x01";
  FILE* patch = FileWith(blocks);
  FILE* target = tmpfile();
  // Filled by hand because the stream has no header and patch_read_header would refuse the
  // lengths. The one step needs just the single diff byte, which is there. The 4 missing extra
  // bytes alone make patch_apply fail, and before it writes anything.
  PatchHeader h;
  memcpy(h.tag, "VBDIFF10", 8);
  h.source_length = 1;
  h.source_crc32 = 0;
  h.target_length = 1;
  h.control_length = 12;
  h.diff_length = 1;
  h.extra_length = 4;
  const unsigned char source[1] = {'a'};
  EXPECT_EQ(patch_apply(&h, patch, source, target), UPD_ERR_UNEXPECTED);
  EXPECT_EQ(Contents(target), "");
  fclose(patch);
  fclose(target);
}

TEST(PatchApplyTest, ShortWriteIsWriteError) {
  Bytes patch_bytes = Vbdiff10Patch("ab", Vbdiff10Control({{2, 0, 0}}), Bytes(2, '\0'), "");
  FILE* patch = FileWith(patch_bytes);
  // A stream opened for reading only refuses every write.
  FILE* target = fopen("/dev/null", "rb");
  ASSERT_NE(target, nullptr);
  PatchHeader h;
  ASSERT_EQ(patch_read_header(patch, &h), UPD_OK);
  const unsigned char source[2] = {'a', 'b'};
  // Patch and source are both valid, so the target stream is the only thing that can fail.
  EXPECT_EQ(patch_apply(&h, patch, source, target), UPD_ERR_WRITE);
  fclose(patch);
  fclose(target);
}

TEST(PatchSourceTest, LengthThenCrc) {
  const Bytes source = "the file to be patched";
  const Bytes patch = vtest::Vbdiff10Simple(source, "the patched file");
  PatchHeader h;
  ASSERT_EQ(patch_read_header_buffer(reinterpret_cast<const unsigned char*>(patch.data()),
                                     patch.size(), &h),
            UPD_OK);
  // The length is compared first: a source one byte longer or shorter gives UPD_ERR_UNEXPECTED,
  // and only one of equal length can give UPD_ERR_CRC. "The" for "the" keeps the length and
  // changes a single bit.
  struct {
    Bytes source;
    int want;
  } cases[] = {
      {source, UPD_OK},
      {source + "!", UPD_ERR_UNEXPECTED},
      {source.substr(1), UPD_ERR_UNEXPECTED},
      {"The file to be patched", UPD_ERR_CRC},
      {Bytes(source.size(), '\0'), UPD_ERR_CRC},
  };
  for (const auto& c : cases) {
    uint32_t crc = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(c.source.data());
    EXPECT_EQ(patch_check_source(&h, data, c.source.size(), &crc), c.want) << c.source;
    if (c.want == UPD_ERR_CRC) {
      // On a mismatch the caller receives the checksum of the data it passed in, not the one the
      // header asks for.
      EXPECT_EQ(crc, vtest::Crc32Bzip2(c.source)) << c.source;
    }
  }
}

TEST(PatchApplyTest, RefusingSinkStopsWithWriteErrorAfterWhatItTook) {
  // Two steps: "ab" from the source, "XY" literal, "cd" from the source.
  Bytes patch =
      Vbdiff10Patch("abcd", Vbdiff10Control({{2, 2, 0}, {2, 0, 0}}), Bytes(4, '\0'), "XY");
  PatchHeader h;
  unsigned char* data = reinterpret_cast<unsigned char*>(&patch[0]);
  ASSERT_EQ(patch_read_header_buffer(data, patch.size(), &h), UPD_OK);
  const unsigned char source[4] = {'a', 'b', 'c', 'd'};
  Collected out;
  // Pieces 0 and 1 are "ab" and "XY". The third, "cd", is refused, so the sink ends with "abXY".
  out.fail_after = 2;
  EXPECT_EQ(patch_apply_buffer(&h, data + kPatchHeaderSize, source, Collect, &out), UPD_ERR_WRITE);
  EXPECT_EQ(out.target, "abXY");
}

}  // namespace
