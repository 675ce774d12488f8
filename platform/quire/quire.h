// Stand-in of the MAPI client library libquire: the calls and types the
// messaging clients use, served from a local mailbox store.
#ifndef VESK_PLATFORM_QUIRE_QUIRE_H
#define VESK_PLATFORM_QUIRE_QUIRE_H

#include <stdbool.h>
#include <stdint.h>
#include <talloc.h>

#include "support/support.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Status ----------------------------------------------------------------
enum MAPISTATUS {
  // Zero is the one success value and each failure has its top bit set, so these values exceed
  // INT_MAX. Test results by comparing with MAPI_E_SUCCESS, since a test for a negative value
  // would not catch a failure in C++, where the enum is unsigned or wider.
  MAPI_E_SUCCESS = 0x00000000,
  MAPI_E_CALL_FAILED = 0x80004005,
  MAPI_E_NOT_ENOUGH_MEMORY = 0x8007000E,
  MAPI_E_INVALID_PARAMETER = 0x80070057,
  MAPI_E_NO_SUPPORT = 0x80040102,
  MAPI_E_NOT_FOUND = 0x8004010F,
  MAPI_E_LOGON_FAILED = 0x80040111,
  MAPI_E_NETWORK_ERROR = 0x80040115,
  MAPI_E_CORRUPT_DATA = 0x8004011B,
  MAPI_E_NO_ACCESS = 0x80070005,
  MAPI_E_NOT_INITIALIZED = 0x80040605,
  MAPI_E_END_OF_SESSION = 0x80040200,
};
// Lets C callers write MAPISTATUS without the enum keyword, as C++ already allows.
typedef enum MAPISTATUS MAPISTATUS;

// As wide as a PT_I8 value, the type that PidTagFolderId and PidTagMid carry in their low half
// (0x0014).
typedef uint64_t mapi_id_t;

// Declared but not defined here, so clients can hold and pass pointers but cannot read fields or
// create one themselves. MAPIInitialize and MapiLogonEx hand them out through their double-pointer
// parameters.
struct mapi_context;
struct mapi_session;

// Handle record owned by the caller.
typedef struct mapi_object {
  bool store;
  uint64_t id;
  struct mapi_session* session;
  uint32_t handle;
  void* private_data;  // the library's object, freed by mapi_object_release
} mapi_object_t;

// ---- Properties ------------------------------------------------------------
#define PT_SHORT 0x0002
#define PT_LONG 0x0003
#define PT_FLOAT 0x0004
#define PT_DOUBLE 0x0005
#define PT_CURRENCY 0x0006
#define PT_APPTIME 0x0007
#define PT_ERROR 0x000a
#define PT_BOOLEAN 0x000b
#define PT_I8 0x0014
#define PT_STRING8 0x001e
#define PT_UNICODE 0x001f
#define PT_SYSTIME 0x0040
#define PT_CLSID 0x0048
#define PT_SVREID 0x00fb
#define PT_BINARY 0x0102
// Set on a scalar type code to make its multi-valued form: PT_LONG 0x0003 | MV_FLAG gives 0x1003,
// PT_MV_LONG.
#define MV_FLAG 0x1000
#define PT_MV_SHORT 0x1002
#define PT_MV_LONG 0x1003
#define PT_MV_FLOAT 0x1004
#define PT_MV_DOUBLE 0x1005
#define PT_MV_CURRENCY 0x1006
#define PT_MV_APPTIME 0x1007
#define PT_MV_I8 0x1014
#define PT_MV_STRING8 0x101e
#define PT_MV_UNICODE 0x101f
#define PT_MV_SYSTIME 0x1040
#define PT_MV_CLSID 0x1048
#define PT_MV_BINARY 0x1102

// The low half of a tag is the type and the high half the id: for PidTagDisplayName, 0x3001001f,
// PROP_TYPE gives 0x001f (PT_UNICODE) and PROP_ID gives 0x3001.
#define PROP_TYPE(tag) ((uint16_t)((tag)&0xffff))
#define PROP_ID(tag) ((uint16_t)((tag) >> 16))

// Markers and meta-properties of FastTransfer streams.
#define PidTagNewAttach 0x40000003
// Start and end markers bracket nested parts of the stream. Their type half reads as PT_LONG
// although no value follows a marker, so they must be recognised by the whole tag before the type
// is used to read a value.
#define PidTagStartEmbed 0x40010003
#define PidTagEndEmbed 0x40020003
#define PidTagStartRecip 0x40030003
#define PidTagEndToRecip 0x40040003
#define PidTagStartTopFld 0x40090003
#define PidTagStartSubFld 0x400a0003
#define PidTagEndFolder 0x400b0003
#define PidTagStartMessage 0x400c0003
#define PidTagEndMessage 0x400d0003
#define PidTagEndAttach 0x400e0003
#define PidTagEcWarning 0x400f0003
#define PidTagStartFAIMsg 0x40100003
// Its type half is 0x0102, PT_BINARY, where the other tags of this group have 0x0003.
#define PidTagNewFXFolder 0x40110102
#define PidTagIncrSyncChg 0x40120003
#define PidTagIncrSyncDel 0x40130003
#define PidTagIncrSyncEnd 0x40140003
#define PidTagIncrSyncMessage 0x40150003
// Carries a property tag as its value, which is why the delprop callback takes a proptag rather
// than an SPropValue.
#define PidTagFXDelProp 0x40160003
#define PidTagFXErrorInfo 0x40180003
#define PidTagIncrSyncRead 0x402f0003
#define PidTagIncrSyncStateBegin 0x403a0003
#define PidTagIncrSyncStateEnd 0x403b0003
#define PidTagIncrSyncChgPartial 0x407d0003

// Properties the clients and the stand-in name.
#define PidTagFolderId 0x67480014
#define PidTagFolderType 0x36010003
#define PidTagDisplayName 0x3001001f
#define PidTagComment 0x3004001f
#define PidTagContainerClass 0x3613001f
// This tag and the next two end in 0x000d, a type with no PT_ constant above, so a switch over
// those constants does not cover them.
#define PidTagContainerHierarchy 0x360e000d
#define PidTagContainerContents 0x360f000d
#define PidTagFolderAssociatedContents 0x3610000d
#define PidTagSubject 0x0037001f
#define PidTagMessageClass 0x001a001f
#define PidTagBody 0x1000001f
#define PidTagMessageFlags 0x0e070003
#define PidTagMessageSize 0x0e080003
#define PidTagImportance 0x00170003
// Ends in 0x0040, PT_SYSTIME, so its value is read from the ft member of SPropValue_CTR.
#define PidTagMessageDeliveryTime 0x0e060040
#define PidTagSearchKey 0x300b0102
#define PidTagHasAttachments 0x0e1b000b
#define PidTagMid 0x674a0014

// The bytes are counted by cb and may contain zeros, so string functions must not be used on lpb.
struct SBinary_short {
  uint32_t cb;
  uint8_t* lpb;
};
// A 64-bit count of 100-nanosecond ticks since 1601 in UTC, split in halves. Join them with
// (uint64_t)high << 32 | low: high 1 and low 2 make 4294967298.
struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};
struct ShortArray_r {
  uint32_t cValues;
  uint16_t* lpi;
};
struct LongArray_r {
  uint32_t cValues;
  uint32_t* lpl;
};
struct I8Array_r {
  uint32_t cValues;
  uint64_t* lpi8;
};
struct DoubleArray_r {
  uint32_t cValues;
  double* lpdbl;
};
// The array holds pointers, so a deep copy has to duplicate the array and then each string.
struct StringArray_r {
  uint32_t cValues;
  const char** lppszA;
};
struct StringArrayW_r {
  uint32_t cValues;
  const char** lppszW;  // UTF-8
};
// Each element has its own length and pointer; copying the element array alone would leave both
// copies sharing the same bytes.
struct BinaryArray_r {
  uint32_t cValues;
  struct SBinary_short* lpbin;
};
// The GUIDs lie inline one after another, whereas each string in StringArray_r sits behind its own
// pointer.
struct GuidArray_r {
  uint32_t cValues;
  struct GUID* lpguid;
};

// Values of a property; strings are UTF-8 whatever their wire form, a
// PT_FLOAT arrives in dbl.
union SPropValue_CTR {
  // The union does not record which member is set; PROP_TYPE of the tag beside it decides. Reading
  // another member reinterprets the same bytes, which for the pointer members means following a
  // meaningless address.
  uint16_t i;
  uint32_t l;
  uint64_t d;
  uint8_t b;
  double dbl;
  uint32_t err;
  struct FILETIME ft;
  const char* lpszA;
  const char* lpszW;
  struct SBinary_short bin;
  struct GUID* lpguid;
  struct ShortArray_r MVi;
  struct LongArray_r MVl;
  struct I8Array_r MVi8;
  struct DoubleArray_r MVdbl;
  struct StringArray_r MVszA;
  struct StringArrayW_r MVszW;
  struct BinaryArray_r MVbin;
  struct GuidArray_r MVguid;
};

// Passing this struct by value copies the tag and the union but not the strings, bytes or arrays
// the union points to. Code that keeps a value beyond the life of that memory needs a deep copy,
// as SRow_addprop makes.
struct SPropValue {
  uint32_t ulPropTag;
  // Fills the four bytes after the tag, so that the union, which holds 64-bit members, starts at
  // offset 8.
  uint32_t dwAlignPad;
  union SPropValue_CTR value;
};

// The row serves as talloc parent of what SRow_addprop adds, so it must itself be a talloc block
// and not a local variable. cValues counts the elements of lpProps.
struct SRow {
  uint32_t ulAdrEntryPad;
  uint32_t cValues;
  struct SPropValue* lpProps;
};

enum ulKind { MNID_ID = 0, MNID_STRING = 1 };

struct mapi_name_string {
  uint8_t NameSize;
  const char* Name;  // UTF-8
};

// A named property is identified by a GUID together with either a number or a string. Check ulKind
// before touching the kind union: MNID_ID selects lid, MNID_STRING selects lpwstr.
typedef struct MAPINAMEID {
  uint8_t ulKind;
  // Despite its prefix this is an embedded GUID, not a pointer, so copying the struct copies it; a
  // string name is still shared through its pointer.
  struct GUID lpguid;
  union {
    uint32_t lid;
    struct mapi_name_string lpwstr;
  } kind;
} MAPINAMEID;

// Progress of a download, reported by FXGetBuffer apart from its MAPISTATUS. Partial means more
// data is waiting and the call is to be repeated; Done marks the last buffer.
enum TransferStatus {
  TransferStatus_Error = 0,
  TransferStatus_Partial = 1,
  TransferStatus_NoRoom = 2,
  TransferStatus_Done = 3,
};

// Notification kinds delivered by RegisterAsyncNotification.
#define fnevNewMail 0x00000002
// The kinds are single bits, so they combine with |: new mail and deletion together are
// 0x0000000a.
#define fnevObjectDeleted 0x00000008

// ---- Library context, profiles, session -------------------------------------
MAPISTATUS MAPIInitialize(struct mapi_context** ctx, const char* profiledb);
void MAPIUninitialize(struct mapi_context* ctx);
MAPISTATUS SetMAPIDumpData(struct mapi_context* ctx, bool flag);
MAPISTATUS SetMAPIDebugLevel(struct mapi_context* ctx, uint32_t level);
MAPISTATUS GetDefaultProfile(struct mapi_context* ctx, char** profname);
// The session written here is what OpenMsgStore needs. From there a client gets the store object,
// asks GetDefaultFolder for an id and passes that id to OpenFolder.
MAPISTATUS MapiLogonEx(struct mapi_context* ctx, struct mapi_session** session,
                       const char* profname, const char* password);

// A mapi_object_t declared as a local in C starts with indeterminate fields, so initialise it
// before passing it on; mapi_object_release relies on private_data.
void mapi_object_init(mapi_object_t* obj);
void mapi_object_release(mapi_object_t* obj);

MAPISTATUS OpenMsgStore(struct mapi_session* session, mapi_object_t* obj_store);
// Turns one of the small olFolder numbers into the 64-bit id that OpenFolder takes; the number
// itself is not a folder id.
MAPISTATUS GetDefaultFolder(mapi_object_t* obj_store, mapi_id_t* folder, uint32_t id);
MAPISTATUS GetReceiveFolder(mapi_object_t* obj_store, mapi_id_t* folder, const char* MessageClass);
MAPISTATUS OpenFolder(mapi_object_t* obj_store, mapi_id_t id_folder, mapi_object_t* obj_folder);
MAPISTATUS GetContentsTable(mapi_object_t* obj_container, mapi_object_t* obj_table,
                            uint8_t TableFlags, uint32_t* RowCount);
MAPISTATUS RegisterAsyncNotification(struct mapi_session* session, uint32_t* ulEventMask);

// Default folder numbers of GetDefaultFolder.
#define olFolderTopInformationStore 1
#define olFolderInbox 6

// ---- FastTransfer ----------------------------------------------------------
#define FastTransferCopyFolder_CopySubfolders 0x10
// Belongs in sendOptions, while FastTransferCopyFolder_CopySubfolders belongs in copyFlags. Both
// parameters of FXCopyFolder are uint8_t, so the compiler does not notice a swap.
#define FastTransfer_Unicode 0x01

// Sets up the source context only; the folder's data then comes out through FXGetBuffer on
// obj_source_context.
MAPISTATUS FXCopyFolder(mapi_object_t* obj_folder, uint8_t copyFlags, uint8_t sendOptions,
                        mapi_object_t* obj_source_context);
// The 16-bit maxSize caps a request at 65535 bytes, so a large folder takes several calls. Pass
// the blobs to one parser in the order received, because an element may continue in the next blob.
MAPISTATUS FXGetBuffer(mapi_object_t* obj_source_context, uint16_t maxSize,
                       enum TransferStatus* transferStatus, uint16_t* progressStepCount,
                       uint16_t* totalStepCount, DATA_BLOB* blob);

struct fx_parser_context;
// priv is the pointer given to fxparser_init, shared by all four callback kinds; it is how a
// callback reaches its client's state.
typedef MAPISTATUS (*fxparser_marker_callback_t)(uint32_t marker, void* priv);
typedef MAPISTATUS (*fxparser_delprop_callback_t)(uint32_t proptag, void* priv);
typedef MAPISTATUS (*fxparser_namedprop_callback_t)(uint32_t proptag, struct MAPINAMEID nameid,
                                                    void* priv);
typedef MAPISTATUS (*fxparser_property_callback_t)(struct SPropValue prop, void* priv);

struct fx_parser_context* fxparser_init(TALLOC_CTX* mem_ctx, void* priv);
// Register callbacks before the first fxparser_parse, since elements are delivered while that call
// runs.
MAPISTATUS fxparser_set_marker_callback(struct fx_parser_context* parser,
                                        fxparser_marker_callback_t cb);
MAPISTATUS fxparser_set_delprop_callback(struct fx_parser_context* parser,
                                         fxparser_delprop_callback_t cb);
MAPISTATUS fxparser_set_namedprop_callback(struct fx_parser_context* parser,
                                           fxparser_namedprop_callback_t cb);
MAPISTATUS fxparser_set_property_callback(struct fx_parser_context* parser,
                                          fxparser_property_callback_t cb);
// Parses one more buffer of the stream; an element split across buffers is
// delivered when its last byte arrives. After malformed data the parser stops
// and every later call returns MAPI_E_CORRUPT_DATA.
MAPISTATUS fxparser_parse(struct fx_parser_context* parser, DATA_BLOB* fxbuf);
// Feeds arbitrary bytes to a fresh parser with no-op callbacks (fuzzing aid).
void fxparser_fuzz_one(const uint8_t* data, size_t size);

// ---- Rows, names, dumps, errors ---------------------------------------------
// Appends a deep copy of prop to row (allocated under row).
MAPISTATUS SRow_addprop(struct SRow* row, struct SPropValue prop);
// Name of a property tag or marker; unknown tags give "0x%08x" text.
const char* get_proptag_name(uint32_t proptag);
// Prints "<sep><name>: <value>\n" on standard output.
void mapidump_SPropValue(struct SPropValue prop, const char* sep);
// Text of a status, e.g. "MAPI_E_LOGON_FAILED".
const char* mapi_get_errstr(MAPISTATUS status);
// Prints "<name>: <status text> (0x%08x)" on standard error.
void mapi_errstr(const char* name, MAPISTATUS status);

#ifdef __cplusplus
}
#endif

#endif
