// Block reuse for bzip2 decoders (see decoder_memory.h).
#include "updater/archive/decoder_memory.h"

#include <stdlib.h>

// Gives a bzip2 decoder its memory from four slots. A freed block stays in its slot for the next
// request of exactly that size, and goes back to the heap only here.
DecoderMemory::~DecoderMemory() {
  for (Block& b : blocks_) free(b.data);
}

void* DecoderMemory::Alloc(void* self, int items, int size) {
  if (items <= 0 || size <= 0) return nullptr;
  size_t want = static_cast<size_t>(items) * static_cast<size_t>(size);
  DecoderMemory* memory = static_cast<DecoderMemory*>(self);
  for (Block& b : memory->blocks_) {
    if (!b.in_use && b.data && b.size == want) {
      b.in_use = true;
      return b.data;
    }
  }
  void* data = malloc(want);
  if (!data) return nullptr;
  // With all slots filled, the block goes out untracked; Free won't find it and returns it to the
  // heap.
  for (Block& b : memory->blocks_) {
    if (!b.in_use && !b.data) {
      b = Block{data, want, true};
      break;
    }
  }
  return data;
}

void DecoderMemory::Free(void* self, void* data) {
  DecoderMemory* memory = static_cast<DecoderMemory*>(self);
  for (Block& b : memory->blocks_) {
    if (b.data == data) {
      b.in_use = false;
      return;
    }
  }
  free(data);
}
