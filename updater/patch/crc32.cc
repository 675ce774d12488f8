// CRC-32/BZIP2 over whole files: a byte-at-a-time reference, slicing-by-16 for
// any x86, and PCLMULQDQ folding picked at run time where the processor has it.
#include "updater/patch/crc32.h"

#include <immintrin.h>
#include <string.h>

#include "updater/patch/crc32_internal.h"

namespace {

constexpr uint32_t kPoly = 0x04C11DB7u;

constexpr Crc32BzipTables MakeTables() {
  Crc32BzipTables r{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ kPoly : (c << 1);
    r.t[0][i] = c;
  }
  for (int k = 1; k < 16; ++k)
    for (int i = 0; i < 256; ++i) r.t[k][i] = (r.t[k - 1][i] << 8) ^ r.t[0][r.t[k - 1][i] >> 24];
  return r;
}

// x^n mod P, for the folding constants of the carry-less path.
constexpr uint32_t XPowModP(unsigned n) {
  uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) r = (r & 0x80000000u) ? (r << 1) ^ kPoly : (r << 1);
  return r;
}

constexpr uint32_t kFold512Hi = XPowModP(512 + 64);
constexpr uint32_t kFold512Lo = XPowModP(512);
constexpr uint32_t kFold128Hi = XPowModP(128 + 64);
constexpr uint32_t kFold128Lo = XPowModP(128);

inline uint32_t LoadBE32(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

}  // namespace

constexpr Crc32BzipTables kCrc32BzipTables = MakeTables();

uint32_t crc32_bzip2_update_bytewise(uint32_t reg, const unsigned char* data, size_t len) {
  const uint32_t* t = kCrc32BzipTables.t[0];
  for (size_t i = 0; i < len; ++i) reg = (reg << 8) ^ t[(reg >> 24) ^ data[i]];
  return reg;
}

uint32_t crc32_bzip2_update_slice16(uint32_t reg, const unsigned char* data, size_t len) {
  const auto& t = kCrc32BzipTables.t;
  // The register stands for the next four message bytes XORed in, so each step
  // looks up all sixteen bytes independently and the lookups can overlap.
  while (len >= 16) {
    uint32_t a = LoadBE32(data) ^ reg;
    uint32_t b = LoadBE32(data + 4);
    uint32_t c = LoadBE32(data + 8);
    uint32_t d = LoadBE32(data + 12);
    reg = t[15][a >> 24] ^ t[14][(a >> 16) & 0xff] ^ t[13][(a >> 8) & 0xff] ^ t[12][a & 0xff] ^
          t[11][b >> 24] ^ t[10][(b >> 16) & 0xff] ^ t[9][(b >> 8) & 0xff] ^ t[8][b & 0xff] ^
          t[7][c >> 24] ^ t[6][(c >> 16) & 0xff] ^ t[5][(c >> 8) & 0xff] ^ t[4][c & 0xff] ^
          t[3][d >> 24] ^ t[2][(d >> 16) & 0xff] ^ t[1][(d >> 8) & 0xff] ^ t[0][d & 0xff];
    data += 16;
    len -= 16;
  }
  return crc32_bzip2_update_bytewise(reg, data, len);
}

// Blocks are byte-reversed on load so that bit j of the 128-bit lane is the
// coefficient of x^j, the MSB-first order of this CRC. Folding a block forward
// by n bits multiplies its high and low halves by x^(n+64) and x^n mod P.
#define VESK_CLMUL __attribute__((target("pclmul,ssse3")))

namespace {

VESK_CLMUL inline __m128i ReverseBytes(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

VESK_CLMUL inline __m128i LoadBlock(const unsigned char* p) {
  return ReverseBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

VESK_CLMUL inline __m128i Fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

}  // namespace

VESK_CLMUL uint32_t crc32_bzip2_update_clmul(uint32_t reg, const unsigned char* data, size_t len) {
  if (len < 128) return crc32_bzip2_update_slice16(reg, data, len);

  const __m128i k512 = _mm_set_epi64x(kFold512Hi, kFold512Lo);
  const __m128i k128 = _mm_set_epi64x(kFold128Hi, kFold128Lo);

  // The incoming register acts as if XORed into the first four message bytes.
  __m128i x0 = _mm_xor_si128(LoadBlock(data), _mm_set_epi32((int)reg, 0, 0, 0));
  __m128i x1 = LoadBlock(data + 16);
  __m128i x2 = LoadBlock(data + 32);
  __m128i x3 = LoadBlock(data + 48);
  data += 64;
  len -= 64;
  while (len >= 64) {
    x0 = _mm_xor_si128(Fold(x0, k512), LoadBlock(data));
    x1 = _mm_xor_si128(Fold(x1, k512), LoadBlock(data + 16));
    x2 = _mm_xor_si128(Fold(x2, k512), LoadBlock(data + 32));
    x3 = _mm_xor_si128(Fold(x3, k512), LoadBlock(data + 48));
    data += 64;
    len -= 64;
  }
  __m128i x = _mm_xor_si128(Fold(x0, k128), x1);
  x = _mm_xor_si128(Fold(x, k128), x2);
  x = _mm_xor_si128(Fold(x, k128), x3);
  while (len >= 16) {
    x = _mm_xor_si128(Fold(x, k128), LoadBlock(data));
    data += 16;
    len -= 16;
  }
  // The 128-bit remainder is congruent to everything consumed so far; running
  // its 16 bytes through the table from a zero register reduces it exactly.
  unsigned char rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), ReverseBytes(x));
  reg = crc32_bzip2_update_slice16(0, rest, sizeof rest);
  return crc32_bzip2_update_slice16(reg, data, len);
}

bool crc32_bzip2_have_clmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

uint32_t crc32_bzip2_init() { return 0xFFFFFFFFu; }

uint32_t crc32_bzip2_update(uint32_t reg, const unsigned char* data, size_t len) {
  using UpdateFn = uint32_t (*)(uint32_t, const unsigned char*, size_t);
  static const UpdateFn update =
      crc32_bzip2_have_clmul() ? crc32_bzip2_update_clmul : crc32_bzip2_update_slice16;
  return update(reg, data, len);
}

uint32_t crc32_bzip2_final(uint32_t reg) { return ~reg; }

uint32_t crc32_bzip2(const unsigned char* data, size_t len) {
  return crc32_bzip2_final(crc32_bzip2_update(crc32_bzip2_init(), data, len));
}
