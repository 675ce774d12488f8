// The separate CRC-32/BZIP2 code paths behind crc32_bzip2_update, exposed so
// tests and benchmarks can compare them with one another.
#ifndef UPDATER_PATCH_CRC32_INTERNAL_H_
#define UPDATER_PATCH_CRC32_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>

// Slicing tables. t[0] is the classic 256-entry table (entry i is byte i shifted
// through the polynomial from the top, bzip2's BZ2_crc32Table); t[k][i] is the
// register after byte i followed by k zero bytes.
struct Crc32BzipTables {
  uint32_t t[16][256];
};
extern const Crc32BzipTables kCrc32BzipTables;

// One table lookup per byte; the reference every other path must match.
uint32_t crc32_bzip2_update_bytewise(uint32_t reg, const unsigned char* data, size_t len);
// Sixteen bytes per step with sixteen tables (slicing-by-16); runs on any x86.
uint32_t crc32_bzip2_update_slice16(uint32_t reg, const unsigned char* data, size_t len);
// Carry-less multiplication folding; only call when crc32_bzip2_have_clmul().
uint32_t crc32_bzip2_update_clmul(uint32_t reg, const unsigned char* data, size_t len);
// Whether the processor has PCLMULQDQ and SSSE3.
bool crc32_bzip2_have_clmul();

#endif  // UPDATER_PATCH_CRC32_INTERNAL_H_
