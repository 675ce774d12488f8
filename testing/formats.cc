// The format writers of the tests, written apart from the code under test.
#include "testing/formats.h"

#include <bzlib.h>

#include <algorithm>
#include <stdexcept>

// bzip2 exports its CRC table without declaring it in bzlib.h.
extern "C" unsigned int BZ2_crc32Table[256];

namespace vtest {
namespace {

// Reverses BE32 at byte `at`. The cast to unsigned char keeps a byte such as 0xff from being
// sign-extended over the higher bits. Bounds are not checked, so the caller must have four bytes
// left there.
uint32_t ReadBE32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

}  // namespace

// Shifts put the most significant byte first on a host of either byte order: 10 becomes 00 00 00
// 0a.
std::string BE32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

std::string Bz2(const std::string& data, int block) {
  // Room for data that does not shrink: bzip2 may need 1% more than the input plus 600 bytes.
  // `cap` goes in as the room and comes back as the length written.
  unsigned int cap = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
  std::string out(cap, '\0');
  const int rv = BZ2_bzBuffToBuffCompress(&out[0], &cap, const_cast<char*>(data.data()),
                                          static_cast<unsigned>(data.size()), block, 0, 0);
  if (rv != BZ_OK) throw std::runtime_error("bzip2 compression failed: " + std::to_string(rv));
  out.resize(cap);
  return out;
}

std::string NoisyBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // State of a xorshift generator, whose low byte is each output byte. The + 1 gives seed 0 a
  // state of 1; from a zero state every byte would be zero.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

uint32_t Crc32Bzip2(const std::string& data) {
  // Starts at all ones and is inverted at the end, so empty data gives 0. The register's top byte
  // picks the table entry, as bits go in highest first.
  uint32_t reg = 0xffffffffu;
  for (unsigned char c : data) reg = (reg << 8) ^ BZ2_crc32Table[(reg >> 24) ^ c];
  return ~reg;
}

std::string EntryBytes(const RawEntry& e) {
  std::string s = BE32(e.offset) + BE32(e.length) + BE32(e.mode) + e.name;
  if (e.nul) s.push_back('\0');
  return s;
}

std::string BuildVar(const std::vector<Item>& items, const std::string& index_extra) {
  std::string data;
  std::string index;
  // Offsets count from the archive's start, past the 4-byte magic and the 4-byte index offset.
  // Items of 2 and 0 bytes get offsets 8 and 10, and the final 10 goes into the header.
  uint32_t pos = 8;
  for (const Item& it : items) {
    index += EntryBytes({pos, static_cast<uint32_t>(it.stored.size()), it.mode, it.name});
    data += it.stored;
    pos += static_cast<uint32_t>(it.stored.size());
  }
  index += index_extra;
  return "VAR1" + BE32(pos) + data + BE32(static_cast<uint32_t>(index.size())) + index;
}

std::string BuildRawVar(const std::string& data, const std::vector<RawEntry>& entries) {
  std::string index;
  for (const RawEntry& e : entries) index += EntryBytes(e);
  return "VAR1" + BE32(static_cast<uint32_t>(8 + data.size())) + data +
         BE32(static_cast<uint32_t>(index.size())) + index;
}

std::string Vbdiff10Header(uint32_t source_length, uint32_t source_crc, uint32_t target_length,
                           uint32_t control_length, uint32_t diff_length, uint32_t extra_length) {
  std::string out = "VBDIFF10";
  for (uint32_t v :
       {source_length, source_crc, target_length, control_length, diff_length, extra_length})
    out += BE32(v);
  return out;
}

std::string Vbdiff10Control(const std::vector<Triple>& triples) {
  std::string out;
  for (const Triple& t : triples)
    out += BE32(t.add_length) + BE32(t.copy_length) + BE32(static_cast<uint32_t>(t.source_seek));
  return out;
}

std::string Vbdiff10Patch(const std::string& source, const std::string& control,
                          const std::string& diff, const std::string& extra,
                          int64_t target_length) {
  // A triple writes its add and copy lengths, the first two of its three numbers: (5, 0, -5) and
  // (0, 3, 0) sum to 8. Bytes short of a whole triple are passed over.
  if (target_length < 0) {
    uint32_t sum = 0;
    for (size_t c = 0; c + 12 <= control.size(); c += 12)
      sum += ReadBE32(control, c) + ReadBE32(control, c + 4);
    target_length = sum;
  }
  return Vbdiff10Header(static_cast<uint32_t>(source.size()), Crc32Bzip2(source),
                        static_cast<uint32_t>(target_length), static_cast<uint32_t>(control.size()),
                        static_cast<uint32_t>(diff.size()), static_cast<uint32_t>(extra.size())) +
         control + diff + extra;
}

std::string Vbdiff10Simple(const std::string& source, const std::string& target) {
  const size_t common = std::min(source.size(), target.size());
  std::string diff(common, '\0');
  // The difference wraps modulo 256, and adding it back wraps again: 0x01 - 0xff is stored as
  // 0x02.
  for (size_t i = 0; i < common; ++i) diff[i] = static_cast<char>(target[i] - source[i]);
  const uint32_t n = static_cast<uint32_t>(common);
  // From 11 bytes to 13 the triples are (11, 0, -11) and (0, 2, 0), with two literal bytes.
  return Vbdiff10Patch(source,
                       Vbdiff10Control({{n, 0, -static_cast<int32_t>(n)},
                                        {0, static_cast<uint32_t>(target.size() - common), 0}}),
                       diff, target.substr(common), static_cast<uint32_t>(target.size()));
}

}  // namespace vtest
