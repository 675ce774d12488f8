// Names of the SMB command codes as the public SMB (CIFS) command table gives
// them; codes the table leaves unused get a name that still shows the code.
#include <stdio.h>

#include "dunlin/dunlin.h"

namespace {

// Turns an SMB command code into a printable name. The sparse list of code and name pairs is
// spread over a 256-slot pointer table on the first lookup, so later calls need just a range check
// and an index. Slots without a listed name point at text stored inside the same table object.
// Callers receive pointers to static storage, which they must not free.
struct Command {
  int code;
  const char* name;
};

// The order is free because each code is used as an index, but a code outside 0x00 to 0xFF would
// make the constructor write past the table. If a code were listed twice, the later entry would
// win.
const Command kCommands[] = {
    {0x00, "SMB_COM_CREATE_DIRECTORY"},
    {0x01, "SMB_COM_DELETE_DIRECTORY"},
    {0x02, "SMB_COM_OPEN"},
    {0x03, "SMB_COM_CREATE"},
    {0x04, "SMB_COM_CLOSE"},
    {0x05, "SMB_COM_FLUSH"},
    {0x06, "SMB_COM_DELETE"},
    {0x07, "SMB_COM_RENAME"},
    {0x08, "SMB_COM_QUERY_INFORMATION"},
    {0x09, "SMB_COM_SET_INFORMATION"},
    {0x0A, "SMB_COM_READ"},
    {0x0B, "SMB_COM_WRITE"},
    {0x0C, "SMB_COM_LOCK_BYTE_RANGE"},
    {0x0D, "SMB_COM_UNLOCK_BYTE_RANGE"},
    {0x0E, "SMB_COM_CREATE_TEMPORARY"},
    {0x0F, "SMB_COM_CREATE_NEW"},
    {0x10, "SMB_COM_CHECK_DIRECTORY"},
    {0x11, "SMB_COM_PROCESS_EXIT"},
    {0x12, "SMB_COM_SEEK"},
    {0x13, "SMB_COM_LOCK_AND_READ"},
    {0x14, "SMB_COM_WRITE_AND_UNLOCK"},
    {0x1A, "SMB_COM_READ_RAW"},
    {0x1B, "SMB_COM_READ_MPX"},
    {0x1C, "SMB_COM_READ_MPX_SECONDARY"},
    {0x1D, "SMB_COM_WRITE_RAW"},
    {0x1E, "SMB_COM_WRITE_MPX"},
    {0x1F, "SMB_COM_WRITE_MPX_SECONDARY"},
    {0x20, "SMB_COM_WRITE_COMPLETE"},
    {0x21, "SMB_COM_QUERY_SERVER"},
    {0x22, "SMB_COM_SET_INFORMATION2"},
    {0x23, "SMB_COM_QUERY_INFORMATION2"},
    {0x24, "SMB_COM_LOCKING_ANDX"},
    {0x25, "SMB_COM_TRANSACTION"},
    {0x26, "SMB_COM_TRANSACTION_SECONDARY"},
    {0x27, "SMB_COM_IOCTL"},
    {0x28, "SMB_COM_IOCTL_SECONDARY"},
    {0x29, "SMB_COM_COPY"},
    {0x2A, "SMB_COM_MOVE"},
    {0x2B, "SMB_COM_ECHO"},
    {0x2C, "SMB_COM_WRITE_AND_CLOSE"},
    {0x2D, "SMB_COM_OPEN_ANDX"},
    {0x2E, "SMB_COM_READ_ANDX"},
    {0x2F, "SMB_COM_WRITE_ANDX"},
    {0x30, "SMB_COM_NEW_FILE_SIZE"},
    {0x31, "SMB_COM_CLOSE_AND_TREE_DISC"},
    {0x32, "SMB_COM_TRANSACTION2"},
    {0x33, "SMB_COM_TRANSACTION2_SECONDARY"},
    {0x34, "SMB_COM_FIND_CLOSE2"},
    {0x35, "SMB_COM_FIND_NOTIFY_CLOSE"},
    {0x70, "SMB_COM_TREE_CONNECT"},
    {0x71, "SMB_COM_TREE_DISCONNECT"},
    {0x72, "SMB_COM_NEGOTIATE"},
    {0x73, "SMB_COM_SESSION_SETUP_ANDX"},
    {0x74, "SMB_COM_LOGOFF_ANDX"},
    {0x75, "SMB_COM_TREE_CONNECT_ANDX"},
    {0x7C, "SMB_COM_SECURITY_PACKAGE_ANDX"},
    {0x7D, "SMB_COM_QUERY_INFORMATION_DISK"},
    {0x80, "SMB_COM_SEARCH"},
    {0x81, "SMB_COM_FIND"},
    {0x82, "SMB_COM_FIND_UNIQUE"},
    {0x83, "SMB_COM_FIND_CLOSE"},
    {0xA0, "SMB_COM_NT_TRANSACT"},
    {0xA1, "SMB_COM_NT_TRANSACT_SECONDARY"},
    {0xA2, "SMB_COM_NT_CREATE_ANDX"},
    {0xA4, "SMB_COM_NT_CANCEL"},
    {0xA5, "SMB_COM_NT_RENAME"},
    {0xC0, "SMB_COM_OPEN_PRINT_FILE"},
    {0xC1, "SMB_COM_WRITE_PRINT_FILE"},
    {0xC2, "SMB_COM_CLOSE_PRINT_FILE"},
    {0xC3, "SMB_COM_GET_PRINT_QUEUE"},
    {0xD8, "SMB_COM_READ_BULK"},
    {0xD9, "SMB_COM_WRITE_BULK"},
    {0xDA, "SMB_COM_WRITE_BULK_DATA"},
    {0xFE, "SMB_COM_INVALID"},
    {0xFF, "SMB_COM_NO_ANDX_COMMAND"},
};

// One name per byte value, built once; callers keep the pointer, so the
// texts for unused codes have to live as long as the table.
struct NameTable {
  // Unlisted slots point into this object's own buffers, so a copied table would still refer to
  // the original.
  const char* names[256];
  // The sample text sets the size: 15 characters and the terminating zero give 16 bytes, enough
  // for two hex digits.
  char unknown[256][sizeof "SMBunknown_0xFF"];

  // Fallback texts go in first and listed names then replace them, so 0x15 keeps "SMBunknown_0x15"
  // while 0x04 ends as "SMB_COM_CLOSE". Swapping the two loops would wipe out the listed names.
  NameTable() {
    for (int i = 0; i < 256; ++i) {
      snprintf(unknown[i], sizeof unknown[i], "SMBunknown_0x%02X", i);
      names[i] = unknown[i];
    }
    for (const Command& c : kCommands) names[c.code] = c.name;
  }
};

}  // namespace

extern "C" const char* smb_fn_name(int op) {
  // Built on the first call, whatever op is; C++ guarantees a single initialization even when
  // threads race here.
  static const NameTable table;
  // op is signed, so both ends need the check before indexing: -1 and 256 get this text without a
  // number.
  if (op < 0 || op > 255) return "SMBunknown";
  return table.names[op];
}
