// A bzip2 decoder's allocator that keeps its large blocks for the next
// decoder, so that a thread decoding many streams allocates them once.
#ifndef UPDATER_ARCHIVE_DECODER_MEMORY_H_
#define UPDATER_ARCHIVE_DECODER_MEMORY_H_

#include <stddef.h>

// Keeps the decoder's large blocks (several MiB for a stream of 900k blocks)
// from one item to the next: allocating and freeing them per item costs more
// than the small items' inflation, more so with several threads at it.
class DecoderMemory {
 public:
  DecoderMemory() = default;
  ~DecoderMemory();
  DecoderMemory(const DecoderMemory&) = delete;
  DecoderMemory& operator=(const DecoderMemory&) = delete;
  static void* Alloc(void* self, int items, int size);
  static void Free(void* self, void* block);

 private:
  struct Block {
    void* data = nullptr;
    size_t size = 0;
    bool in_use = false;
  };
  static constexpr int kBlocks = 4;
  Block blocks_[kBlocks];
};

#endif  // UPDATER_ARCHIVE_DECODER_MEMORY_H_
