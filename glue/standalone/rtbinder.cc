// The standalone runtime loader: opens the runtime's dependent libraries, its
// main library and the runtime file into the global scope, hands back the entry
// point, resolves further functions and closes everything again.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "TandrilDependentLibs.h"
#include "rtbinder_internal.h"

#if __SIZEOF_POINTER__ == 8
typedef Elf64_Ehdr Elf_Ehdr;
typedef Elf64_Phdr Elf_Phdr;
typedef Elf64_Off Elf_Off;
#define ELFCLASS ELFCLASS64
#else
typedef Elf32_Ehdr Elf_Ehdr;
typedef Elf32_Phdr Elf_Phdr;
typedef Elf32_Off Elf_Off;
#define ELFCLASS ELFCLASS32
#endif

namespace {

const char kKilnDll[] = "libkiln.so";
const size_t kPathSize = 4096;
const size_t kFunctionNameSize = 512;
const int kOpenFlags = RTLD_GLOBAL | RTLD_LAZY;

struct DependentLib {
  void* libHandle;
  DependentLib* next;
};

// Every handle opened except libkiln.so's, newest first.
DependentLib* sTop = nullptr;
void* sKilnLibHandle = nullptr;

// Looks a name up in the process's global scope through the main program's
// handle, which searches the program, its startup libraries and every library
// opened with RTLD_GLOBAL. dlsym(RTLD_DEFAULT) searches the same scope, but
// glibc then pins the library it finds in the process for good, so that
// TandrilGlueUnload could no longer unload it.
void* GlobalLookup(const char* name) {
  void* self = dlopen(nullptr, RTLD_LAZY);
  if (!self) return nullptr;
  void* sym = dlsym(self, name);
  dlclose(self);
  return sym;
}

void* Lookup(void* handle, const char* name) {
  return handle ? dlsym(handle, name) : GlobalLookup(name);
}

}  // namespace

void AppendDependentLib(void* libHandle) {
  DependentLib* d = static_cast<DependentLib*>(malloc(sizeof(DependentLib)));
  if (!d) return;
  d->libHandle = libHandle;
  d->next = sTop;
  sTop = d;
}

void ReadDependentCB(const char* aDependentLib, bool do_preload) {
  if (do_preload) preload(aDependentLib);
  void* libHandle = dlopen(aDependentLib, kOpenFlags);
  if (!libHandle) return;
  AppendDependentLib(libHandle);
}

// The header table is bounded twice: by 4096 with the stored entry size, and
// by the bytes actually read with the size the walk uses, so that neither a
// short file nor a small e_phentsize takes the walk past the data read.
size_t PreloadExtent(const unsigned char* aBuf, ssize_t aRead) {
  if (aRead <= 0) return 0;
  uint64_t got = static_cast<uint64_t>(aRead);
  if (got > PRELOAD_BUFSIZE) got = PRELOAD_BUFSIZE;
  if (got < sizeof(Elf_Ehdr)) return 0;
  if (memcmp(aBuf, ELFMAG, SELFMAG) != 0 || aBuf[EI_CLASS] != ELFCLASS) return 0;

  Elf_Ehdr ehdr;
  memcpy(&ehdr, aBuf, sizeof(ehdr));
  uint64_t phoff = ehdr.e_phoff;
  if (phoff >= PRELOAD_BUFSIZE) return 0;
  // Below 2^12 + 2^32: exact in 64 bits.
  if (phoff + uint64_t(ehdr.e_phentsize) * ehdr.e_phnum >= PRELOAD_BUFSIZE) return 0;
  if (phoff + uint64_t(sizeof(Elf_Phdr)) * ehdr.e_phnum > got) return 0;

  Elf_Off end = 0;
  for (unsigned i = 0; i < ehdr.e_phnum; ++i) {
    Elf_Phdr phdr;
    memcpy(&phdr, aBuf + phoff + i * sizeof(Elf_Phdr), sizeof(phdr));
    if (phdr.p_type != PT_LOAD) continue;
    Elf_Off segEnd = phdr.p_offset + phdr.p_filesz;
    if (segEnd > end) end = segEnd;
  }
  return static_cast<size_t>(end);
}

size_t preload(const char* file) {
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  unsigned char buf[PRELOAD_BUFSIZE];
  ssize_t got = read(fd, buf, sizeof(buf));
  size_t end = PreloadExtent(buf, got);
  if (end != 0) readahead(fd, 0, end);
  close(fd);
  return end;
}

qxresult TandrilGlueLoad(const char* tandrilFile, GetFrozenFunctionsFunc* func) {
  char tandrilDir[kPathSize];
  if (realpath(tandrilFile, tandrilDir)) {
    char* lastSlash = strrchr(tandrilDir, '/');
    if (lastSlash) {
      *lastSlash = '\0';
      TandrilGlueLoadDependentLibs(tandrilDir, ReadDependentCB);
      // A main-library path that does not fit is not opened at all: a name cut
      // short could open some other file.
      size_t room = kPathSize - static_cast<size_t>(lastSlash - tandrilDir);
      int n = snprintf(lastSlash, room, "/%s", kKilnDll);
      // A main library still open from an earlier load goes on the list, so
      // that unloading closes it too instead of losing its handle.
      if (sKilnLibHandle) {
        AppendDependentLib(sKilnLibHandle);
        sKilnLibHandle = nullptr;
      }
      if (n > 0 && static_cast<size_t>(n) < room) sKilnLibHandle = dlopen(tandrilDir, kOpenFlags);
    }
  }

  void* libHandle = nullptr;
  if (strcmp(tandrilFile, ".") != 0) {
    libHandle = dlopen(tandrilFile, kOpenFlags);
    if (libHandle) {
      AppendDependentLib(libHandle);
    } else {
      const char* err = dlerror();
      fprintf(stderr, "TandrilGlueLoad error for file %s:\n%s\n", tandrilFile,
              err ? err : "unknown dynamic loader error");
    }
  }

  void* sym = Lookup(libHandle, "QX_GetFrozenFunctions");
  if (!sym) {
    TandrilGlueUnload();
    return QX_RESULT_UNAVAILABLE;
  }
  *func = reinterpret_cast<GetFrozenFunctionsFunc>(sym);
  return QX_RESULT_OK;
}

void TandrilGlueUnload() {
  while (sTop) {
    dlclose(sTop->libHandle);
    DependentLib* next = sTop->next;
    free(sTop);
    sTop = next;
  }
  if (sKilnLibHandle) {
    dlclose(sKilnLibHandle);
    sKilnLibHandle = nullptr;
  }
}

// A name longer than the lookup buffer is reported missing rather than looked
// up cut short, which could find some other function.
extern "C" qxresult TandrilGlueLoadKilnFunctions(const qxDynamicFunctionLoad* symbols) {
  qxresult rv = QX_RESULT_OK;
  for (; symbols->functionName; ++symbols) {
    void* sym = nullptr;
    if (strnlen(symbols->functionName, kFunctionNameSize) < kFunctionNameSize)
      sym = Lookup(sKilnLibHandle, symbols->functionName);
    *symbols->function = reinterpret_cast<QXFuncPtr>(sym);
    if (!sym) rv = QX_RESULT_MISSING_FUNCTIONS;
  }
  return rv;
}
