// Property tag names, value dumps, status texts and property rows.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "quire.h"

// The value union is 8 bytes on the 32-bit delivery target.
static_assert(sizeof(void*) != 4 || sizeof(union SPropValue_CTR) == 8, "SPropValue value size");

namespace {

// Pairs a full tag, with the property id in the high half and the type in the low half, with its
// printable name.
struct TagName {
  uint32_t tag;
  const char* name;
};

// Searched from top to bottom by get_proptag_name. Order matters when a tag has no exact entry,
// because the first usable entry with the same id supplies the name.
const TagName kTagNames[] = {
    {PidTagNewAttach, "PidTagNewAttach"},
    {PidTagStartEmbed, "PidTagStartEmbed"},
    {PidTagEndEmbed, "PidTagEndEmbed"},
    {PidTagStartRecip, "PidTagStartRecip"},
    {PidTagEndToRecip, "PidTagEndToRecip"},
    {PidTagStartTopFld, "PidTagStartTopFld"},
    {PidTagStartSubFld, "PidTagStartSubFld"},
    {PidTagEndFolder, "PidTagEndFolder"},
    {PidTagStartMessage, "PidTagStartMessage"},
    {PidTagEndMessage, "PidTagEndMessage"},
    {PidTagEndAttach, "PidTagEndAttach"},
    {PidTagEcWarning, "PidTagEcWarning"},
    {PidTagStartFAIMsg, "PidTagStartFAIMsg"},
    {PidTagNewFXFolder, "PidTagNewFXFolder"},
    {PidTagIncrSyncChg, "PidTagIncrSyncChg"},
    {PidTagIncrSyncDel, "PidTagIncrSyncDel"},
    {PidTagIncrSyncEnd, "PidTagIncrSyncEnd"},
    {PidTagIncrSyncMessage, "PidTagIncrSyncMessage"},
    {PidTagFXDelProp, "PidTagFXDelProp"},
    {PidTagFXErrorInfo, "PidTagFXErrorInfo"},
    {PidTagIncrSyncRead, "PidTagIncrSyncRead"},
    {PidTagIncrSyncStateBegin, "PidTagIncrSyncStateBegin"},
    {PidTagIncrSyncStateEnd, "PidTagIncrSyncStateEnd"},
    {PidTagIncrSyncChgPartial, "PidTagIncrSyncChgPartial"},
    {PidTagFolderId, "PidTagFolderId"},
    {PidTagFolderType, "PidTagFolderType"},
    {PidTagDisplayName, "PidTagDisplayName"},
    {PidTagComment, "PidTagComment"},
    {PidTagContainerClass, "PidTagContainerClass"},
    {PidTagContainerHierarchy, "PidTagContainerHierarchy"},
    {PidTagContainerContents, "PidTagContainerContents"},
    {PidTagFolderAssociatedContents, "PidTagFolderAssociatedContents"},
    {PidTagSubject, "PidTagSubject"},
    {PidTagMessageClass, "PidTagMessageClass"},
    {PidTagBody, "PidTagBody"},
    {PidTagMessageFlags, "PidTagMessageFlags"},
    {PidTagMessageSize, "PidTagMessageSize"},
    {PidTagImportance, "PidTagImportance"},
    {PidTagMessageDeliveryTime, "PidTagMessageDeliveryTime"},
    {PidTagSearchKey, "PidTagSearchKey"},
    {PidTagHasAttachments, "PidTagHasAttachments"},
    {PidTagMid, "PidTagMid"},
    {0x0e12000d, "PidTagMessageRecipients"},
    {0x0e13000d, "PidTagMessageAttachments"},
    {0x0c1a001f, "PidTagSenderName"},
    {0x0c1f001f, "PidTagSenderEmailAddress"},
    {0x0042001f, "PidTagSentRepresentingName"},
    {0x0e04001f, "PidTagDisplayTo"},
    {0x0e03001f, "PidTagDisplayCc"},
    {0x00390040, "PidTagClientSubmitTime"},
    {0x30070040, "PidTagCreationTime"},
    {0x30080040, "PidTagLastModificationTime"},
    {0x36020003, "PidTagContentCount"},
    {0x36030003, "PidTagContentUnreadCount"},
    {0x360a000b, "PidTagSubfolders"},
    {0x1035001f, "PidTagInternetMessageId"},
    {0x0070001f, "PidTagConversationTopic"},
    {0x00710102, "PidTagConversationIndex"},
    {0x0ff90102, "PidTagRecordKey"},
    {0x0fff0102, "PidTagEntryId"},
    {0x10090102, "PidTagRtfCompressed"},
    {0x10130102, "PidTagHtml"},
    {0x00260003, "PidTagPriority"},
    {0x00360003, "PidTagSensitivity"},
    {0x0e170003, "PidTagMessageStatus"},
    {0x3ffd0003, "PidTagMessageCodepage"},
    {0x3fde0003, "PidTagInternetCodepage"},
    {0x65e20102, "PidTagChangeKey"},
    {0x65e30102, "PidTagPredecessorChangeList"},
    {0x00080003, "PidTagAutoForwarded"},
    {0x0002000b, "PidTagAlternateRecipientAllowed"},
    {0x3a20001f, "PidTagTransmittableDisplayName"},
    {0x3001001e, "PidTagDisplayName"},
};

// Holds the text for a tag without a name. The 10 characters of "0x" and eight digits plus the
// terminator fit in 16 bytes. Being per thread, it is overwritten by the next unknown tag looked
// up on the same thread.
thread_local char unknown_name[16];

void PrintHex(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) printf("%02x", p[i]);
}

void PrintGuid(const struct GUID* g) {
  if (g == nullptr) {
    printf("(null)");
    return;
  }
  // The text is allocated without a parent, so nothing else would release it and it has to be
  // freed here.
  char* t = GUID_string(nullptr, g);
  printf("%s", t ? t : "");
  talloc_free(t);
}

// Prints whole seconds and drops the fraction. The value 116444736000000000 gives 1970-01-01
// 00:00:00 UTC; anything earlier, or beyond what the C library can convert, is printed as raw
// hexadecimal instead.
void PrintTime(uint64_t ft) {
  // FILETIME counts 100 ns units since 1601-01-01.
  const uint64_t kEpochDiff = 116444736000000000ull;
  if (ft >= kEpochDiff) {
    uint64_t secs = (ft - kEpochDiff) / 10000000ull;
    time_t t = (time_t)secs;
    struct tm tm;
    // The cast back detects a time_t too narrow for the value, as can happen on a 32-bit target,
    // before a wrapped date is printed.
    if ((uint64_t)t == secs && gmtime_r(&t, &tm) != nullptr) {
      char buf[64];
      strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
      printf("%s", buf);
      return;
    }
  }
  printf("0x%016" PRIx64, ft);
}

// Prints one single value without a newline. The type selects the union member to read, so it must
// match the way the value was stored. Integers are shown unsigned: a PT_LONG of 0xffffffff prints
// as 4294967295.
void PrintScalar(uint16_t type, const union SPropValue_CTR& v) {
  switch (type) {
    case PT_SHORT:
      printf("%u", v.i);
      break;
    case PT_LONG:
      printf("%u", v.l);
      break;
    case PT_ERROR:
      printf("0x%08x", v.err);
      break;
    case PT_BOOLEAN:
      printf("%s", v.b ? "True" : "False");
      break;
    // The three floating types share the double member, so a PT_FLOAT value must have been stored
    // there as a double.
    case PT_FLOAT:
    case PT_DOUBLE:
    case PT_APPTIME:
      printf("%g", v.dbl);
      break;
    case PT_CURRENCY:
      // Currency is an integer scaled by 10000 and is printed unscaled, so an amount of 1.5
      // appears as 15000.
      printf("%" PRId64, (int64_t)v.d);
      break;
    case PT_I8:
      printf("0x%016" PRIx64, v.d);
      break;
    case PT_SYSTIME:
      PrintTime((uint64_t)v.ft.dwHighDateTime << 32 | v.ft.dwLowDateTime);
      break;
    case PT_CLSID:
      PrintGuid(v.lpguid);
      break;
    case PT_STRING8:
      printf("%s", v.lpszA ? v.lpszA : "(null)");
      break;
    case PT_UNICODE:
      printf("%s", v.lpszW ? v.lpszW : "(null)");
      break;
    case PT_BINARY:
    case PT_SVREID:
      printf("(%u bytes) ", v.bin.cb);
      if (v.bin.lpb) PrintHex(v.bin.lpb, v.bin.cb);
      break;
    default:
      printf("(unsupported type 0x%04x)", type);
      break;
  }
}

}  // namespace

// Looks for the exact tag first, then for the same id under another type: 0x0c1a001e finds no
// exact entry but takes PidTagSenderName from 0x0c1a001f. The result must not be freed, and the
// text for an unknown tag has to be used or copied before the next lookup.
const char* get_proptag_name(uint32_t tag) {
  for (const TagName& t : kTagNames)
    if (t.tag == tag) return t.name;
  // Same property with another type (e.g. an 8-bit string) keeps its name.
  for (const TagName& t : kTagNames)
    if ((t.tag >> 16) == (tag >> 16) && (tag >> 16) < 0x8000 && (t.tag & 0xffff) != 0x0003)
      return t.name;
  snprintf(unknown_name, sizeof unknown_name, "0x%08x", tag);
  return unknown_name;
}

// Writes one line to standard output. A multi-valued property is taken apart into single values
// that go through PrintScalar, so list elements look the same as lone values, as in "[1, 2]".
void mapidump_SPropValue(struct SPropValue prop, const char* sep) {
  uint16_t type = PROP_TYPE(prop.ulPropTag);
  printf("%s%s: ", sep ? sep : "", get_proptag_name(prop.ulPropTag));
  if (!(type & MV_FLAG)) {
    PrintScalar(type, prop.value);
    printf("\n");
    return;
  }
  uint16_t base = type & ~MV_FLAG;
  const union SPropValue_CTR& v = prop.value;
  // The count is read through the PT_LONG list whatever the type is, which relies on the list
  // structures in the union all starting with their count.
  uint32_t n = v.MVl.cValues;
  printf("[");
  for (uint32_t i = 0; i < n; i++) {
    if (i) printf(", ");
    union SPropValue_CTR one;
    // Clears the whole union first, so that bytes outside the member set below do not carry over
    // from the previous element.
    memset(&one, 0, sizeof one);
    switch (base) {
      case PT_SHORT:
        one.i = v.MVi.lpi[i];
        break;
      case PT_LONG:
        one.l = v.MVl.lpl[i];
        break;
      case PT_FLOAT:
      case PT_DOUBLE:
      case PT_APPTIME:
        one.dbl = v.MVdbl.lpdbl[i];
        break;
      case PT_SYSTIME:
        // Lists hold times as 64-bit integers while a single value holds two halves, so each
        // element is split here and joined again by PrintScalar.
        one.ft.dwLowDateTime = (uint32_t)v.MVi8.lpi8[i];
        one.ft.dwHighDateTime = (uint32_t)(v.MVi8.lpi8[i] >> 32);
        break;
      case PT_CURRENCY:
      case PT_I8:
        one.d = v.MVi8.lpi8[i];
        break;
      case PT_CLSID:
        one.lpguid = &v.MVguid.lpguid[i];
        break;
      case PT_STRING8:
      case PT_UNICODE:
        one.lpszW = v.MVszW.lppszW[i];
        // Elements of both string types are read from the same pointer list and stored in lpszW,
        // so the type is switched to make PrintScalar read that member. Later elements still reach
        // this case.
        base = PT_UNICODE;
        break;
      default:
        one.bin = v.MVbin.lpbin[i];
        break;
    }
    PrintScalar(base, one);
  }
  printf("]\n");
}

struct ErrName {
  uint32_t status;
  const char* name;
};

// Scanned in order by mapi_get_errstr; a status missing here is reported as MAPI_E_UNKNOWN.
static const ErrName kErrNames[] = {
    {MAPI_E_SUCCESS, "MAPI_E_SUCCESS"},
    {MAPI_E_CALL_FAILED, "MAPI_E_CALL_FAILED"},
    {MAPI_E_NOT_ENOUGH_MEMORY, "MAPI_E_NOT_ENOUGH_MEMORY"},
    {MAPI_E_INVALID_PARAMETER, "MAPI_E_INVALID_PARAMETER"},
    {MAPI_E_NO_SUPPORT, "MAPI_E_NO_SUPPORT"},
    {MAPI_E_NOT_FOUND, "MAPI_E_NOT_FOUND"},
    {MAPI_E_LOGON_FAILED, "MAPI_E_LOGON_FAILED"},
    {MAPI_E_NETWORK_ERROR, "MAPI_E_NETWORK_ERROR"},
    {MAPI_E_CORRUPT_DATA, "MAPI_E_CORRUPT_DATA"},
    {MAPI_E_NO_ACCESS, "MAPI_E_NO_ACCESS"},
    {MAPI_E_NOT_INITIALIZED, "MAPI_E_NOT_INITIALIZED"},
    {MAPI_E_END_OF_SESSION, "MAPI_E_END_OF_SESSION"},
};

// Returns a string constant, which the caller must not free.
const char* mapi_get_errstr(MAPISTATUS status) {
  for (const ErrName& e : kErrNames)
    if (e.status == (uint32_t)status) return e.name;
  return "MAPI_E_UNKNOWN";
}

// Goes to standard error, apart from the property dumps on standard output. The number is printed
// beside the name because unlisted codes share one name.
void mapi_errstr(const char* name, MAPISTATUS status) {
  fprintf(stderr, "%s: %s (0x%08x)\n", name ? name : "(unknown call)", mapi_get_errstr(status),
          (uint32_t)status);
}

// Deep copy of a value, with every pointer re-allocated under ctx.
static void CopyValue(TALLOC_CTX* ctx, uint16_t type, const union SPropValue_CTR& s,
                      union SPropValue_CTR* d) {
  *d = s;
  // The plain assignment above has already copied values held inside the union. What follows
  // replaces the pointers, which still refer to the source's memory at this point.
  uint16_t base = type & ~MV_FLAG;
  if (!(type & MV_FLAG)) {
    switch (type) {
      case PT_STRING8:
        d->lpszA = s.lpszA ? talloc_strdup(ctx, s.lpszA) : nullptr;
        break;
      case PT_UNICODE:
        d->lpszW = s.lpszW ? talloc_strdup(ctx, s.lpszW) : nullptr;
        break;
      case PT_CLSID:
        d->lpguid =
            s.lpguid ? (struct GUID*)talloc_memdup(ctx, s.lpguid, sizeof(struct GUID)) : nullptr;
        break;
      case PT_BINARY:
      case PT_SVREID:
        d->bin.lpb =
            s.bin.lpb ? (uint8_t*)talloc_memdup(ctx, s.bin.lpb, s.bin.cb ? s.bin.cb : 1) : nullptr;
        // Keeps count and pointer in step: without data the count becomes 0, so a reader does not
        // follow a null pointer.
        if (d->bin.lpb == nullptr) d->bin.cb = 0;
        break;
      default:
        break;
    }
    return;
  }
  uint32_t n = s.MVl.cValues;
  switch (base) {
    case PT_SHORT:
      d->MVi.lpi = n ? (uint16_t*)talloc_memdup(ctx, s.MVi.lpi, n * sizeof(uint16_t)) : nullptr;
      break;
    case PT_LONG:
      d->MVl.lpl = n ? (uint32_t*)talloc_memdup(ctx, s.MVl.lpl, n * sizeof(uint32_t)) : nullptr;
      break;
    case PT_FLOAT:
    case PT_DOUBLE:
    case PT_APPTIME:
      d->MVdbl.lpdbl = n ? (double*)talloc_memdup(ctx, s.MVdbl.lpdbl, n * sizeof(double)) : nullptr;
      break;
    case PT_CURRENCY:
    case PT_I8:
    case PT_SYSTIME:
      d->MVi8.lpi8 = n ? (uint64_t*)talloc_memdup(ctx, s.MVi8.lpi8, n * sizeof(uint64_t)) : nullptr;
      break;
    case PT_CLSID:
      d->MVguid.lpguid =
          n ? (struct GUID*)talloc_memdup(ctx, s.MVguid.lpguid, n * sizeof(struct GUID)) : nullptr;
      break;
    case PT_STRING8:
    case PT_UNICODE:
      d->MVszW.lppszW = n ? talloc_array(ctx, const char*, n) : nullptr;
      // The second condition skips the loop when the array could not be allocated. Null strings
      // stay null in the copy.
      for (uint32_t i = 0; i < n && d->MVszW.lppszW; i++)
        d->MVszW.lppszW[i] = s.MVszW.lppszW[i] ? talloc_strdup(ctx, s.MVszW.lppszW[i]) : nullptr;
      break;
    case PT_BINARY:
      d->MVbin.lpbin = n ? talloc_array(ctx, struct SBinary_short, n) : nullptr;
      for (uint32_t i = 0; i < n && d->MVbin.lpbin; i++) {
        d->MVbin.lpbin[i].cb = s.MVbin.lpbin[i].cb;
        d->MVbin.lpbin[i].lpb =
            (uint8_t*)talloc_memdup(ctx, s.MVbin.lpbin[i].lpb ? s.MVbin.lpbin[i].lpb : (uint8_t*)"",
                                    s.MVbin.lpbin[i].cb ? s.MVbin.lpbin[i].cb : 1);
      }
      break;
    default:
      // A list type that cannot be copied becomes an empty list; otherwise the copy would keep
      // pointing into the source.
      d->MVl.cValues = 0;
      d->MVl.lpl = nullptr;
      return;
  }
  // Reads whichever array pointer was set above through the PT_LONG list, relying on the shared
  // layout. A failed array allocation thus ends as an empty list.
  if (n && d->MVl.lpl == nullptr) d->MVl.cValues = 0;
}

// Appends a deep copy, so the caller keeps ownership of prop. The row must itself be a talloc
// allocation, because it becomes the parent of the copied data and freeing it frees that data too.
MAPISTATUS SRow_addprop(struct SRow* row, struct SPropValue prop) {
  if (row == nullptr) return MAPI_E_INVALID_PARAMETER;
  struct SPropValue* grown = talloc_realloc(row, row->lpProps, struct SPropValue, row->cValues + 1);
  if (grown == nullptr) return MAPI_E_NOT_ENOUGH_MEMORY;
  // Stored at once, since growing the array may have moved it and left the old pointer invalid.
  row->lpProps = grown;
  struct SPropValue* d = &row->lpProps[row->cValues];
  d->ulPropTag = prop.ulPropTag;
  d->dwAlignPad = 0;
  CopyValue(row, PROP_TYPE(prop.ulPropTag), prop.value, &d->value);
  // Raised after the entry is filled, so the count does not cover an unfinished entry.
  row->cValues++;
  return MAPI_E_SUCCESS;
}
