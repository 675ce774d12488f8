// Inflation of one stored item (bzip2 streams back to back) on several threads
// at once: its blocks are found by their magic numbers and each is decoded
// alone by libbz2.
#ifndef UPDATER_ARCHIVE_BZIP2_BLOCKS_H_
#define UPDATER_ARCHIVE_BZIP2_BLOCKS_H_

#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

#include "updater/archive/decoder_memory.h"

// Inflated bytes in order, in pieces allocated with malloc (the caller frees
// them, see FreeInflatedPieces).
using InflatedPieces = std::vector<std::pair<char*, size_t>>;

// What one decoding thread keeps from one call to the next: the decoder's
// large blocks and the buffer a block is copied into. Fresh pages cost a
// fault each when first touched, which adds up to more than the decoding
// gains on some machines.
struct BlockDecoder {
  DecoderMemory memory;
  std::vector<unsigned char> stream;
};

// Inflates `stored` (one bzip2 stream or several back to back) on up to
// `threads` threads, the calling one included, block by block. Returns true
// with the whole output appended to `*out` only when it is certainly what
// sequential decoding gives: every stream well-formed ("BZh1".."BZh9",
// blocks, end-of-stream magic, combined CRC, zero padding), every block
// decoded with its CRC checked, every stream's combined CRC matching, no byte
// after the last stream, and at most `max_output` bytes in all. Otherwise
// false, with `*out` as it was: the caller then decodes sequentially, which
// reports the error. `decoders`, if not null, holds `threads` decoders for
// the threads to use (the first for the calling thread); they must not be in
// use by another call at the same time.
bool InflateBlocksParallel(const unsigned char* stored, size_t size, unsigned threads,
                           size_t max_output, InflatedPieces* out,
                           BlockDecoder* const* decoders = nullptr);

// Frees every piece and empties `pieces`.
void FreeInflatedPieces(InflatedPieces* pieces);

// For tests: decodes the one block whose bits run from bit `begin` to bit
// `end` of `stored` (of a stream of `level`, with the stored CRC `crc`) as
// the parallel inflation decodes each block it found; false, with `*out` as
// it was, where that decoding refuses it.
struct Bzip2BlocksTestHooks {
  static bool DecodeBlock(const unsigned char* stored, size_t size, uint64_t begin, uint64_t end,
                          int level, uint32_t crc, InflatedPieces* out);
};

#endif  // UPDATER_ARCHIVE_BZIP2_BLOCKS_H_
