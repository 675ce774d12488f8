// bzip2 compression of update items: one complete stream per item, written
// to a file, fed either a buffer or pieces as they come.
#ifndef TOOLS_MKUPDATE_BZIP_H_
#define TOOLS_MKUPDATE_BZIP_H_

#include <bzlib.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

namespace mkupdate {

class BzipWriter {
 public:
  BzipWriter() = default;
  BzipWriter(const BzipWriter&) = delete;
  BzipWriter& operator=(const BzipWriter&) = delete;
  ~BzipWriter();
  // Creates `path` (mode 0600 until Finish sets the final bits).
  bool Open(const std::string& path, std::string* error);
  bool Write(const uint8_t* data, size_t size);
  // Ends the stream, sets the permission bits, closes. Compressed size in *size.
  bool Finish(unsigned mode, uint64_t* size, std::string* error);

 private:
  bool Pump(int action);
  std::string path_;
  FILE* fp_ = nullptr;
  bz_stream strm_{};
  bool started_ = false;
  bool failed_ = false;
  uint64_t written_ = 0;
  char out_[65536];
};

// Compresses `size` bytes into a new file at `path`.
bool CompressToFile(const uint8_t* data, size_t size, const std::string& path, unsigned mode,
                    uint64_t* compressed, std::string* error);

}  // namespace mkupdate

#endif  // TOOLS_MKUPDATE_BZIP_H_
