// attrdecode: decodes a base64 text holding the 16 stored bytes of a GUID and
// prints the GUID's text form.
#include <stdio.h>
#include <string.h>
#include <talloc.h>

extern "C" {
#include <ldb.h>
}

#include "support/support.h"

// File scope: the context lives until the program ends and is not freed.
static TALLOC_CTX* mem_ctx;
static DATA_BLOB blob;

int main(int argc, const char* argv[]) {
  if (argc != 2) {
    printf("attrdecode <base64 string>\n");
    return 0;
  }
  mem_ctx = talloc_named(nullptr, 0, "Attrdecode");
  blob = data_blob_talloc_named(mem_ctx, argv[1], strlen(argv[1]) + 1, "attrdecode blob");
  if (blob.data == nullptr) {
    fprintf(stderr, "attrdecode: out of memory\n");
    return 1;
  }
  int decoded = ldb_base64_decode((char*)blob.data);
  if (decoded < 0) {
    fprintf(stderr, "attrdecode: the argument is not valid base64\n");
    return 1;
  }
  blob.length = (size_t)decoded;
  // Only whole GUIDs are shown: never read past the decoded bytes.
  struct GUID guid;
  if (!GUID_from_wire(blob.data, blob.length, &guid)) {
    fprintf(stderr, "attrdecode: the argument decodes to %zu bytes; a GUID needs 16\n",
            blob.length);
    return 1;
  }
  puts(GUID_string(mem_ctx, &guid));
  return 0;
}
