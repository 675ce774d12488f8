// Fuzzes block-parallel inflation: whenever it accepts the input, its output
// must be exactly what libbz2 gives decoding the streams one after the other.
#include <bzlib.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "updater/archive/bzip2_blocks.h"

namespace {

constexpr size_t kMaxOutput = size_t(64) << 20;

// Sequential decoding, stream after stream; false on any failure, on bytes
// that start no stream, or past kMaxOutput.
bool Sequential(const uint8_t* data, size_t size, std::string* out) {
  size_t at = 0;
  do {
    bz_stream strm;
    memset(&strm, 0, sizeof(strm));
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) return false;
    strm.next_in = const_cast<char*>(reinterpret_cast<const char*>(data + at));
    strm.avail_in = unsigned(size - at);
    int rc;
    static char buf[1 << 16];
    do {
      strm.next_out = buf;
      strm.avail_out = sizeof(buf);
      rc = BZ2_bzDecompress(&strm);
      out->append(buf, sizeof(buf) - strm.avail_out);
    } while (rc == BZ_OK && out->size() <= kMaxOutput &&
             (strm.avail_in > 0 || strm.avail_out == 0));
    at = size - strm.avail_in;
    BZ2_bzDecompressEnd(&strm);
    if (rc != BZ_STREAM_END || out->size() > kMaxOutput) return false;
  } while (at < size);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InflatedPieces pieces;
  if (!InflateBlocksParallel(data, size, 3, kMaxOutput, &pieces)) {
    if (!pieces.empty()) __builtin_trap();
    return 0;
  }
  std::string parallel;
  for (const auto& piece : pieces) parallel.append(piece.first, piece.second);
  FreeInflatedPieces(&pieces);
  std::string sequential;
  if (!Sequential(data, size, &sequential) || parallel != sequential) __builtin_trap();
  return 0;
}
