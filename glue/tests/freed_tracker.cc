// Lets the cross-thread release tests see that an object they never owned was
// destroyed: every operator delete of the test program notes the freed
// address. new and delete both go to malloc and free, so that the sanitizer
// sees matching pairs. Kept apart from the tests so that the compiler does not
// pair these definitions with the library's inline allocations.
#include <stdlib.h>

#include <atomic>
#include <new>

namespace {
std::atomic<void*> gFreed[256];
std::atomic<unsigned> gFreedNext{0};

void NoteFreed(void* p) {
  if (p) gFreed[gFreedNext.fetch_add(1) % 256].store(p);
}
}  // namespace

bool WasFreed(void* p) {
  for (auto& slot : gFreed)
    if (slot.load() == p) return true;
  return false;
}

void* operator new(size_t size) {
  void* p = malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void operator delete(void* p) noexcept {
  NoteFreed(p);
  free(p);
}
void operator delete(void* p, size_t) noexcept {
  NoteFreed(p);
  free(p);
}
