// Names of the glue library's double-hashing table that the hash-key helpers
// refer to.
#ifndef KILN_PLDHASH_H
#define KILN_PLDHASH_H

#include <prtypes.h>

typedef PRUint32 PLDHashNumber;

struct PLDHashTable;

struct PLDHashEntryHdr {
  PLDHashNumber keyHash;
};

// Lookup operations and enumeration answers share the type, as in the table's
// C interface.
enum PLDHashOperator {
  PL_DHASH_LOOKUP = 0,
  PL_DHASH_ADD = 1,
  PL_DHASH_REMOVE = 2,
  PL_DHASH_NEXT = 0,
  PL_DHASH_STOP = 1
};

#endif
