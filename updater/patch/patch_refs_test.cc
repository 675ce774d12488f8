// VBREFS10 patches built by hand: the header, the map and the delta are
// checked before use, and every malformed patch is refused with the codes a
// VBDIFF10 patch gets for the same fault; a target that does not match its
// CRC-32 is refused. (Patches of real programs: tools/vbdiff/refs_diff_test.)
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "testing/formats.h"
#include "updater/common/update_errors.h"
#include "updater/patch/crc32.h"
#include "updater/patch/elf_refs.h"
#include "updater/patch/patch.h"

namespace {

using vtest::Triple;
using vtest::Vbdiff10Control;
using vtest::Vbdiff10Patch;

// Most significant byte first, as ReadBE32 in patch.cc reads it: 0x1000 becomes the bytes 00 00 10
// 00.
std::string BE(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}

uint32_t Crc(const std::string& s) {
  return crc32_bzip2(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// A map entry before it is serialised. A backward distance is given in two's complement, so
// 0xfffffff0 stands for -16.
struct Region {
  uint32_t start, length, delta;
};

// The parts of a VBREFS10 patch, right by default; tests spoil one.
struct Parts {
  std::string source = "the quick brown fox jumps over the lazy dog";
  std::string target = "the quick brown cat jumps over the lazy dog!";
  // Sorted and disjoint: the first region ends at 0x1100, before the second starts at 0x2000. The
  // cases that spoil the map rely on this order.
  std::vector<Region> map = {{0x1000, 0x100, 0x20}, {0x2000, 0x10, 0xfffffff0}};
  std::string tag = "VBREFS10";
  // Negative means that Build takes the value from the real data. Being 64 bits wide, the fields
  // can still hold any 32-bit value, zero included, as a deliberate override.
  int64_t source_length = -1, target_length = -1, target_crc = -1;
  int64_t map_length = -1, delta_length = -1;
  std::string delta;  // empty: the VBDIFF10 blocks that make target from source
  std::string trailer;
};

// Works on its own copy of the parts, because it fills in an empty delta. The tag and six 32-bit
// fields make the 32-byte header. Overrides change only what the header says, never the blocks
// that follow.
std::string Build(Parts p) {
  if (p.delta.empty()) {
    // A VBDIFF10 patch without its first 20 bytes is a delta block. The
    // source is no ELF, so its projection is itself.
    std::string plain = vtest::Vbdiff10Simple(p.source, p.target);
    // The 20 bytes dropped are the tag (8) and the three source and target fields (12). What
    // remains opens with the control, diff and extra lengths, just as a delta does.
    p.delta = plain.substr(20);
  }
  std::string map;
  for (const Region& r : p.map) map += BE(r.start) + BE(r.length) + BE(r.delta);
  auto or_default = [](int64_t v, uint64_t d) { return static_cast<uint32_t>(v < 0 ? d : v); };
  return p.tag + BE(or_default(p.source_length, p.source.size())) + BE(Crc(p.source)) +
         BE(or_default(p.target_length, p.target.size())) +
         BE(or_default(p.target_crc, Crc(p.target))) + BE(or_default(p.map_length, map.size())) +
         BE(or_default(p.delta_length, p.delta.size())) + map + p.delta + p.trailer;
}

// A field left at -1 belongs to a stage that Apply did not reach.
struct Outcome {
  int header = -1, steps = -1, source = -1, memory = -1, sink = -1, stream = -1;
  std::string target;
};

// Runs one patch through the buffer, memory and stream functions. It stops early on a bad header
// or a wrong source, but not on bad steps, so the tests can see the apply functions refuse those
// too.
Outcome Apply(const std::string& patch, const std::string& source) {
  Outcome o;
  const auto* data = reinterpret_cast<const unsigned char*>(patch.data());
  const auto* src = reinterpret_cast<const unsigned char*>(source.data());
  PatchHeader header;
  o.header = patch_read_header_buffer(data, patch.size(), &header);
  if (o.header) return o;
  // The stream functions say the same as the buffer ones.
  FILE* in = tmpfile();
  fwrite(patch.data(), 1, patch.size(), in);
  rewind(in);
  PatchHeader again;
  EXPECT_EQ(UPD_OK, patch_read_header(in, &again));
  // Must follow patch_read_header on the same stream, which leaves it just after the header.
  const int stream_steps = patch_check_steps(in, &again);
  o.steps = patch_check_steps_buffer(data + kPatchHeaderSize, &header);
  EXPECT_EQ(o.steps, stream_steps);
  o.source = patch_check_source(&header, src, source.size(), nullptr);
  if (o.source) {
    fclose(in);
    return o;
  }
  // Application checks for itself whatever the checks above would catch.
  std::vector<unsigned char> target(header.target_length + 1);
  // Runs on the patch's own bytes, as this function leaves the blocks unchanged. The spare byte in
  // the vector keeps it non-empty when target_length is 0.
  o.memory = patch_apply_to_memory(&header, data + kPatchHeaderSize, src, target.data());
  // A private copy, because patch_apply_buffer sums the diff block in place.
  std::string blocks = patch.substr(kPatchHeaderSize);
  o.sink = patch_apply_buffer(
      &header, reinterpret_cast<unsigned char*>(&blocks[0]), src,
      [](const unsigned char* d, size_t n, void* out) {
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(d), n);
        return true;
      },
      &o.target);
  // Checking the steps of a VBREFS10 patch consumed the rest of the stream, and patch_apply
  // expects to start right after the header.
  fseek(in, kPatchHeaderSize, SEEK_SET);
  FILE* out = tmpfile();
  o.stream = patch_apply(&header, in, src, out);
  fclose(out);
  fclose(in);
  return o;
}

TEST(PatchRefs, AWellFormedPatchApplies) {
  Parts p;
  const Outcome o = Apply(Build(p), p.source);
  EXPECT_EQ(UPD_OK, o.header);
  EXPECT_EQ(UPD_OK, o.steps);
  EXPECT_EQ(UPD_OK, o.memory);
  EXPECT_EQ(UPD_OK, o.stream);
  EXPECT_EQ(p.target, o.target);
  PatchHeader header;
  const std::string patch = Build(p);
  patch_read_header_buffer(reinterpret_cast<const unsigned char*>(patch.data()), patch.size(),
                           &header);
  EXPECT_EQ(kPatchVbrefs10, header.format);
  EXPECT_EQ(patch.size(), patch_file_length(&header));
  EXPECT_EQ(Crc(p.target), header.target_crc32);
}

TEST(PatchRefs, MalformedPatchesAreRefusedBeforeUse) {
  struct Case {
    const char* what;
    Parts parts;
    int header, steps;
  };
  std::vector<Case> cases;
  // Each case spoils a fresh set of parts, so it has a single fault to find. When the header is
  // refused, the expected steps code is not compared.
  auto add = [&](const char* what, int header, int steps, auto spoil) {
    Parts p;
    spoil(p);
    cases.push_back({what, p, header, steps});
  };
  const int kBad = UPD_ERR_UNEXPECTED;
  // An unknown tag is parsed as VBDIFF10 first and refused afterwards by the tag comparison.
  add("last tag byte", kBad, 0, [](Parts& p) { p.tag = "VBREFS11"; });
  add("bytes after the delta", kBad, 0, [](Parts& p) { p.trailer = "x"; });
  add("map of no whole region", kBad, 0, [](Parts& p) {
    // The lengths still add up to the file's size.
    p.delta = vtest::Vbdiff10Simple(p.source, p.target).substr(20);
    // The map really has 24 bytes. Announcing 13 for it and 11 more for the delta keeps the sum,
    // so only the test for whole 12-byte regions can fail.
    p.map_length = 13;
    p.delta_length = static_cast<int64_t>(p.delta.size()) + 11;
  });
  add("delta shorter than its lengths", kBad, 0, [](Parts& p) {
    p.delta = std::string(8, '\0');
    p.target_length = 0;
  });
  add("target longer than the delta's blocks", kBad, 0, [](Parts& p) { p.target_length = 4000; });
  add("empty region", 0, kBad, [](Parts& p) { p.map[1].length = 0; });
  add("regions out of order", 0, kBad, [](Parts& p) { std::swap(p.map[0], p.map[1]); });
  // One byte before the first region's end at 0x1100.
  add("overlapping regions", 0, kBad, [](Parts& p) { p.map[1].start = 0x10ff; });
  // 0xfffffff0 + 0x11 is 0x100000001, one past the limit; a length of 0x10 would end exactly on it
  // and pass.
  add("region past 4 GiB", 0, kBad, [](Parts& p) { p.map[1] = {0xfffffff0, 0x11, 0}; });
  add("delta lengths that do not add up", 0, kBad, [](Parts& p) {
    std::string plain = vtest::Vbdiff10Simple(p.source, p.target);
    p.delta = plain.substr(20);
    // Byte 11 is the low byte of the third length, so the length changes by one while the patch
    // keeps its size and passes the header check.
    p.delta[11] ^= 1;  // extra_length
  });
  add("steps that write too little", 0, kBad, [](Parts& p) {
    std::string control = Vbdiff10Control({Triple{5, 0, 0}});
    p.delta = BE(12) + BE(5) + BE(0) + control + std::string(5, '\0');
    // The header check lets this through: the delta has 29 bytes, and 6 is within 29 - 12 = 17.
    p.target_length = 6;
  });
  add("control block of no whole step", 0, kBad, [](Parts& p) {
    // The lengths do add up (12 + 11 = 23) and no output is announced, which leaves the 11-byte
    // control block as the only fault.
    p.delta = BE(11) + BE(0) + BE(0) + std::string(11, '\0');
    p.target_length = 0;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = Apply(Build(c.parts), c.parts.source);
    EXPECT_EQ(c.header, o.header);
    if (c.header == UPD_OK) {
      EXPECT_EQ(c.steps, o.steps);
      // Applied all the same (as a caller that skipped the checks would).
      EXPECT_EQ(c.steps, o.memory);
      EXPECT_EQ(c.steps, o.sink);
      EXPECT_EQ(c.steps, o.stream);
    }
  }
}

TEST(PatchRefs, StepsOutsideTheirBlocksAndWrongResultsFailTheApplication) {
  struct Case {
    const char* what;
    std::vector<Triple> triples;
    std::string diff, extra;
    int64_t target_crc;  // -1: the right one
  };
  const std::vector<Case> cases = {
      {"add past the source", {{40, 0, 0}, {10, 0, 0}}, std::string(50, '\0'), "", -1},
      {"seek before the start",
       {{5, 0, -6}, {0, 45, 0}},
       std::string(5, '\0'),
       std::string(45, 'x'),
       -1},
      {"copy past the extra block", {{0, 10, 0}, {0, 40, 0}}, "", std::string(44, 'x'), -1},
      {"a target other than its CRC-32", {{0, 44, 0}}, "", std::string(44, 'x'), 1234},
  };
  // In the first case the second add wants 10 bytes with 43 - 40 = 3 left in the source. In the
  // second, the seek leads to 0 + 5 - 6 = -1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Parts p;
    const std::string control = Vbdiff10Control(c.triples);
    p.delta = BE(static_cast<uint32_t>(control.size())) + BE(static_cast<uint32_t>(c.diff.size())) +
              BE(static_cast<uint32_t>(c.extra.size())) + control + c.diff + c.extra;
    // Cleared first, since the default of -1 would make the sum one too small.
    p.target_length = 0;
    for (const Triple& t : c.triples) p.target_length += t.add_length + t.copy_length;
    p.target_crc = c.target_crc;
    // Only gives Build a target of the right length to compute a CRC-32 from. These cases fail
    // earlier, so that CRC-32 is never compared.
    if (c.target_crc < 0) p.target = std::string(static_cast<size_t>(p.target_length), 'x');
    const Outcome o = Apply(Build(p), p.source);
    ASSERT_EQ(UPD_OK, o.header);
    EXPECT_EQ(UPD_ERR_UNEXPECTED, o.memory);
    EXPECT_EQ(UPD_ERR_UNEXPECTED, o.sink);
    EXPECT_EQ(UPD_ERR_UNEXPECTED, o.stream);
  }
}

TEST(PatchRefs, TheSourceIsCheckedAsForVbdiff10) {
  Parts p;
  const std::string patch = Build(p);
  std::string other = p.source;
  // One flipped bit keeps the length, so the CRC-32 has to catch it; the appended byte below is
  // caught by the length alone.
  other[3] ^= 1;
  EXPECT_EQ(UPD_ERR_CRC, Apply(patch, other).source);
  EXPECT_EQ(UPD_ERR_UNEXPECTED, Apply(patch, p.source + "!").source);
  EXPECT_EQ(UPD_ERR_READ, Apply(patch.substr(0, 31), p.source).header);
}

// What makes a map valid; a file that is no ELF is projected as it is.
TEST(PatchRefs, MapValidityAndProjectionOfANonElfCopies) {
  // Touching regions are valid: the first ends at 0x1010, exactly where the second starts. One
  // byte more, as in the next map, is an overlap.
  const elf_refs::Region good[] = {{0x1000, 0x10, 5}, {0x1010, 0x10, 6}};
  EXPECT_TRUE(elf_refs::MapIsValid(good, 2));
  const elf_refs::Region overlap[] = {{0x1000, 0x11, 5}, {0x1010, 0x10, 6}};
  EXPECT_FALSE(elf_refs::MapIsValid(overlap, 2));
  const elf_refs::Region wrap[] = {{0xffffff00, 0x101, 5}};
  EXPECT_FALSE(elf_refs::MapIsValid(wrap, 1));
  const std::string text = "not an executable at all, nothing to move";
  std::string out(text.size(), '\0');
  ASSERT_TRUE(elf_refs::Project(reinterpret_cast<const uint8_t*>(text.data()), text.size(), good, 2,
                                reinterpret_cast<uint8_t*>(&out[0])));
  EXPECT_EQ(text, out);
}

}  // namespace
