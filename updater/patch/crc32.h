// CRC-32 as bzip2 computes it (CRC-32/BZIP2: polynomial 0x04C11DB7, MSB first,
// initial all ones, result complemented).
#ifndef UPDATER_PATCH_CRC32_H_
#define UPDATER_PATCH_CRC32_H_

#include <stddef.h>
#include <stdint.h>

// CRC of a whole buffer; 0 for the empty input.
uint32_t crc32_bzip2(const unsigned char* data, size_t len);
// Streaming form: start with crc32_bzip2_init(), feed, then crc32_bzip2_final().
uint32_t crc32_bzip2_init();
uint32_t crc32_bzip2_update(uint32_t reg, const unsigned char* data, size_t len);
uint32_t crc32_bzip2_final(uint32_t reg);

#endif  // UPDATER_PATCH_CRC32_H_
