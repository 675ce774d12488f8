// Incremental FastTransfer stream parser: buffers are appended as they come,
// and every element is delivered once, whole, when its last byte is there.
#include <string.h>

#include <new>
#include <string>

#include "mailstore/mailstore.h"
#include "quire.h"
#include "utf16.h"

// Longest named-property name accepted, in bytes of UTF-16 with terminator.
static const size_t kMaxNameBytes = 8192;

// Created and freed through talloc, yet it holds a std::string, so fxparser_init constructs it by
// hand and parser_destructor destroys it. The callbacks stay null until set, and a null callback
// means that kind of element is consumed without being reported.
struct fx_parser_context {
  void* priv = nullptr;
  fxparser_marker_callback_t marker = nullptr;
  fxparser_delprop_callback_t delprop = nullptr;
  fxparser_namedprop_callback_t namedprop = nullptr;
  fxparser_property_callback_t property = nullptr;
  std::string pending;  // bytes of the element not yet complete
  size_t pos = 0;       // start of the first unparsed element in pending
  // Set on the first malformed element and not reset, because element boundaries are unknown after
  // that point.
  bool failed = false;
};

// talloc frees raw memory without running C++ destructors, so pending would leak its buffer
// without this. Returning 0 lets talloc go on with the free.
static int parser_destructor(struct fx_parser_context* p) {
  p->~fx_parser_context();
  return 0;
}

struct fx_parser_context* fxparser_init(TALLOC_CTX* mem_ctx, void* priv) {
  void* mem = talloc_size(mem_ctx, sizeof(struct fx_parser_context));
  if (mem == nullptr) return nullptr;
  talloc_set_name_const(mem, "struct fx_parser_context");
  // The destructor is registered only after construction, so it cannot run on raw memory.
  struct fx_parser_context* p = new (mem) fx_parser_context();
  talloc_set_destructor(p, parser_destructor);
  p->priv = priv;
  return p;
}

// The null check in this and the other setters lets a caller pass on a failed fxparser_init result
// and get an error back.
MAPISTATUS fxparser_set_marker_callback(struct fx_parser_context* p,
                                        fxparser_marker_callback_t cb) {
  if (p == nullptr) return MAPI_E_INVALID_PARAMETER;
  p->marker = cb;
  return MAPI_E_SUCCESS;
}
MAPISTATUS fxparser_set_delprop_callback(struct fx_parser_context* p,
                                         fxparser_delprop_callback_t cb) {
  if (p == nullptr) return MAPI_E_INVALID_PARAMETER;
  p->delprop = cb;
  return MAPI_E_SUCCESS;
}
MAPISTATUS fxparser_set_namedprop_callback(struct fx_parser_context* p,
                                           fxparser_namedprop_callback_t cb) {
  if (p == nullptr) return MAPI_E_INVALID_PARAMETER;
  p->namedprop = cb;
  return MAPI_E_SUCCESS;
}
MAPISTATUS fxparser_set_property_callback(struct fx_parser_context* p,
                                          fxparser_property_callback_t cb) {
  if (p == nullptr) return MAPI_E_INVALID_PARAMETER;
  p->property = cb;
  return MAPI_E_SUCCESS;
}

namespace {

// Markers are bare tags with no value after them. Their low 16 bits can still look like a property
// type: 0x40090003 ends in 0x0003 (PT_LONG), so without this list the next four bytes would be
// swallowed as its value.
bool IsMarker(uint32_t tag) {
  switch (tag) {
    case PidTagNewAttach:
    case PidTagStartEmbed:
    case PidTagEndEmbed:
    case PidTagStartRecip:
    case PidTagEndToRecip:
    case PidTagStartTopFld:
    case PidTagStartSubFld:
    case PidTagEndFolder:
    case PidTagStartMessage:
    case PidTagEndMessage:
    case PidTagEndAttach:
    case PidTagStartFAIMsg:
    case PidTagIncrSyncChg:
    case PidTagIncrSyncDel:
    case PidTagIncrSyncEnd:
    case PidTagIncrSyncMessage:
    case PidTagFXErrorInfo:
    case PidTagIncrSyncRead:
    case PidTagIncrSyncStateBegin:
    case PidTagIncrSyncStateEnd:
    case PidTagIncrSyncChgPartial:
      return true;
    default:
      return false;
  }
}

uint32_t Le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint64_t Le64(const uint8_t* p) { return (uint64_t)Le32(p) | (uint64_t)Le32(p + 4) << 32; }

// kNeedMore leaves the element in the buffer for a later call, while kCorrupt stops the parser for
// good.
enum Result { kNeedMore, kDone, kCorrupt };

// Size of one value of the (single) type at p, given avail bytes; kNeedMore
// when the length prefix itself is not complete.
Result ValueSize(uint16_t type, const uint8_t* p, size_t avail, uint64_t* size) {
  // Three outcomes: negative is an unknown type, positive is a size known without looking at the
  // data, and zero means a 4-byte length comes first.
  int fixed = mailstore::FixedSize(type);
  if (fixed < 0) return kCorrupt;
  if (fixed > 0) {
    *size = (uint64_t)fixed;
    return kDone;
  }
  // The size includes the prefix, so a length of 4 gives 8. It is 64-bit because a length near
  // 2^32 plus 4 would wrap in 32 bits.
  if (avail < 4) return kNeedMore;
  *size = 4 + (uint64_t)Le32(p);
  return kDone;
}

// Total encoded size of the value of type at p, if all of it is available.
Result ValueSpan(uint16_t type, const uint8_t* p, size_t avail, size_t* span) {
  if (!mailstore::KnownType(type)) return kCorrupt;
  if (!(type & MV_FLAG)) {
    uint64_t sz;
    Result r = ValueSize(type, p, avail, &sz);
    if (r != kDone) return r;
    // The size may exceed what has arrived, and only here is it compared with avail.
    if (sz > avail) return kNeedMore;
    *span = (size_t)sz;
    return kDone;
  }
  if (avail < 4) return kNeedMore;
  uint32_t count = Le32(p);
  uint16_t base = type & ~MV_FLAG;
  int fixed = mailstore::FixedSize(base);
  if (fixed > 0) {
    // Three PT_LONG values need 4 + 3 * 4 = 16 bytes. The product is taken in 64 bits so that a
    // huge count gives a huge need instead of a small wrapped one.
    uint64_t need = 4 + (uint64_t)count * (uint64_t)fixed;
    if (need > avail) return kNeedMore;
    *span = (size_t)need;
    return kDone;
  }
  // Variable-size elements: each needs at least its 4-byte length, so a count
  // larger than the bytes present can only mean more data to come.
  if ((uint64_t)count * 4 > avail - 4) return kNeedMore;
  // Each element is measured from its own prefix: two strings with 8 and 2 payload bytes give 4 +
  // 12 + 6 = 22.
  uint64_t off = 4;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t sz;
    Result r = ValueSize(base, p + off, avail - (size_t)off, &sz);
    if (r != kDone) return r;
    off += sz;
    // Must be checked on each turn, since the next turn computes avail - off, which would wrap if
    // off had passed avail.
    if (off > avail) return kNeedMore;
  }
  *span = (size_t)off;
  return kDone;
}

char* DupString(TALLOC_CTX* ctx, const std::string& s) {
  return talloc_strndup(ctx, s.data(), s.size());
}

// Decodes one value of the single type at p (whose span is known complete).
size_t DecodeScalar(TALLOC_CTX* ctx, uint16_t type, const uint8_t* p, union SPropValue_CTR* v) {
  // No bounds checks here: ValueSpan must have returned kDone for these bytes first. The return
  // value is the number of encoded bytes consumed, which DecodeValue uses to step through arrays.
  switch (type) {
    case PT_SHORT:
      v->i = (uint16_t)(p[0] | p[1] << 8);
      return 2;
    case PT_BOOLEAN:
      // Either byte being nonzero counts as true, and the result is normalised to 1.
      v->b = (p[0] | p[1]) ? 1 : 0;
      return 2;
    case PT_LONG:
      v->l = Le32(p);
      return 4;
    case PT_ERROR:
      v->err = Le32(p);
      return 4;
    case PT_FLOAT: {
      uint32_t b = Le32(p);
      float f;
      memcpy(&f, &b, 4);
      // Floats are widened, so a PT_FLOAT value is read from dbl just like a PT_DOUBLE.
      v->dbl = f;
      return 4;
    }
    case PT_DOUBLE:
    case PT_APPTIME: {
      uint64_t b = Le64(p);
      memcpy(&v->dbl, &b, 8);
      return 8;
    }
    case PT_CURRENCY:
    case PT_I8:
      v->d = Le64(p);
      return 8;
    case PT_SYSTIME:
      v->ft.dwLowDateTime = Le32(p);
      v->ft.dwHighDateTime = Le32(p + 4);
      return 8;
    case PT_CLSID:
      v->lpguid = talloc(ctx, struct GUID);
      // If the allocation fails the pointer stays null, but 16 is still returned because the bytes
      // are consumed either way.
      if (v->lpguid) GUID_from_wire(p, 16, v->lpguid);
      return 16;
    case PT_UNICODE: {
      uint32_t n = Le32(p);
      std::string s = quire::Utf16leToUtf8(p + 4, n);
      // The encoded length covers the terminator, so the text is cut at the first NUL. A string
      // sent without one is kept whole.
      size_t nul = s.find('\0');
      if (nul != std::string::npos) s.resize(nul);
      v->lpszW = DupString(ctx, s);
      // Based on the encoded length, not on the shortened text, so that the next array element is
      // found.
      return 4 + (size_t)n;
    }
    case PT_STRING8: {
      uint32_t n = Le32(p);
      // The 8-bit text is copied as it stands, with no character set conversion.
      std::string s((const char*)p + 4, n);
      size_t nul = s.find('\0');
      if (nul != std::string::npos) s.resize(nul);
      v->lpszA = DupString(ctx, s);
      return 4 + (size_t)n;
    }
    default: {  // PT_BINARY, PT_SVREID
      uint32_t n = Le32(p);
      v->bin.cb = n;
      v->bin.lpb = (uint8_t*)talloc_memdup(ctx, p + 4, n ? n : 1);
      return 4 + (size_t)n;
    }
  }
}

void DecodeValue(TALLOC_CTX* ctx, uint16_t type, const uint8_t* p, union SPropValue_CTR* v) {
  if (!(type & MV_FLAG)) {
    DecodeScalar(ctx, type, p, v);
    return;
  }
  uint32_t count = Le32(p);
  uint16_t base = type & ~MV_FLAG;
  size_t off = 4;
  // Scratch for one element. Pointers it receives are copied into the array, and what they point
  // to belongs to ctx.
  union SPropValue_CTR one;
  switch (base) {
    case PT_SHORT:
      v->MVi.cValues = count;
      v->MVi.lpi = talloc_array(ctx, uint16_t, count);
      // A failed array allocation skips the loop, and the count is corrected at the end of the
      // function.
      for (uint32_t i = 0; i < count && v->MVi.lpi; i++) {
        off += DecodeScalar(ctx, base, p + off, &one);
        v->MVi.lpi[i] = one.i;
      }
      break;
    case PT_LONG:
      v->MVl.cValues = count;
      v->MVl.lpl = talloc_array(ctx, uint32_t, count);
      for (uint32_t i = 0; i < count && v->MVl.lpl; i++) {
        off += DecodeScalar(ctx, base, p + off, &one);
        v->MVl.lpl[i] = one.l;
      }
      break;
    case PT_FLOAT:
    case PT_DOUBLE:
    case PT_APPTIME:
      // One double array serves all three types. The step still follows the encoded size, 4 bytes
      // for PT_FLOAT and 8 for the others.
      v->MVdbl.cValues = count;
      v->MVdbl.lpdbl = talloc_array(ctx, double, count);
      for (uint32_t i = 0; i < count && v->MVdbl.lpdbl; i++) {
        off += DecodeScalar(ctx, base, p + off, &one);
        v->MVdbl.lpdbl[i] = one.dbl;
      }
      break;
    case PT_CURRENCY:
    case PT_I8:
    case PT_SYSTIME:
      // Times in an array come out as plain 64-bit integers, unlike a single PT_SYSTIME, which is
      // split into two halves in ft.
      v->MVi8.cValues = count;
      v->MVi8.lpi8 = talloc_array(ctx, uint64_t, count);
      for (uint32_t i = 0; i < count && v->MVi8.lpi8; i++) {
        v->MVi8.lpi8[i] = Le64(p + off);
        off += 8;
      }
      break;
    case PT_CLSID:
      v->MVguid.cValues = count;
      v->MVguid.lpguid = talloc_array(ctx, struct GUID, count);
      for (uint32_t i = 0; i < count && v->MVguid.lpguid; i++) {
        GUID_from_wire(p + off, 16, &v->MVguid.lpguid[i]);
        off += 16;
      }
      break;
    case PT_UNICODE:
    case PT_STRING8:
      // Both string types are delivered through MVszW, so readers need not tell them apart.
      v->MVszW.cValues = count;
      v->MVszW.lppszW = talloc_array(ctx, const char*, count);
      for (uint32_t i = 0; i < count && v->MVszW.lppszW; i++) {
        off += DecodeScalar(ctx, base, p + off, &one);
        v->MVszW.lppszW[i] = base == PT_UNICODE ? one.lpszW : one.lpszA;
      }
      break;
    default:  // PT_BINARY
      v->MVbin.cValues = count;
      v->MVbin.lpbin = talloc_array(ctx, struct SBinary_short, count);
      for (uint32_t i = 0; i < count && v->MVbin.lpbin; i++) {
        off += DecodeScalar(ctx, base, p + off, &one);
        v->MVbin.lpbin[i] = one.bin;
      }
      break;
  }
  // Turns a failed allocation into an empty array, so no reader follows a null pointer. Going
  // through MVl for every type relies on the array structs in the union sharing the same layout of
  // count and pointer.
  if ((count > 0 && v->MVl.lpl == nullptr)) v->MVl.cValues = 0;
}

// Parses and delivers the element at p; *used gets its size.
Result ParseElement(struct fx_parser_context* ctx, const uint8_t* p, size_t avail, size_t* used) {
  // Every kNeedMore return comes before any callback, because the next call starts again at the
  // tag and would otherwise report the element twice.
  if (avail < 4) return kNeedMore;
  uint32_t tag = Le32(p);
  if (IsMarker(tag)) {
    *used = 4;
    // Callback results are ignored here and below, so a callback cannot stop the parse.
    if (ctx->marker) ctx->marker(tag, ctx->priv);
    return kDone;
  }
  // Must be tested before the property path, because the four bytes that follow are the tag of a
  // property to delete, not a value.
  if (tag == PidTagFXDelProp) {
    if (avail < 8) return kNeedMore;
    *used = 8;
    if (ctx->delprop) ctx->delprop(Le32(p + 4), ctx->priv);
    return kDone;
  }
  uint16_t type = PROP_TYPE(tag);
  // Checked before the name header, so a bad type fails as soon as its tag has arrived.
  if (!mailstore::KnownType(type)) return kCorrupt;
  size_t off = 4;
  MAPINAMEID nameid;
  memset(&nameid, 0, sizeof nameid);
  std::string name;
  // Ids from 0x8000 up carry their identity in the stream, between tag and value: a 16-byte GUID,
  // a kind byte, then a lid or a name.
  bool named = PROP_ID(tag) >= 0x8000;
  if (named) {
    if (avail < off + 17) return kNeedMore;
    GUID_from_wire(p + off, 16, &nameid.lpguid);
    nameid.ulKind = p[off + 16];
    off += 17;
    if (nameid.ulKind == MNID_ID) {
      if (avail < off + 4) return kNeedMore;
      nameid.kind.lid = Le32(p + off);
      off += 4;
    } else if (nameid.ulKind == MNID_STRING) {
      size_t end = off;
      for (;;) {
        // Tested before asking for more data, so a name without terminator ends as corrupt instead
        // of growing the buffer without limit. The longest accepted name is 8190 bytes plus its
        // 2-byte terminator.
        if (end - off >= kMaxNameBytes) return kCorrupt;
        if (avail < end + 2) return kNeedMore;
        // Looks at whole 16-bit units only, so two zero bytes that straddle neighbouring units do
        // not end the name.
        if (p[end] == 0 && p[end + 1] == 0) break;
        end += 2;
      }
      name = quire::Utf16leToUtf8(p + off, end - off);
      off = end + 2;
    } else {
      return kCorrupt;
    }
  }
  size_t span = 0;
  Result r = ValueSpan(type, p + off, avail - off, &span);
  if (r != kDone) return r;
  *used = off + span;
  // The value has been measured by now, so it can be passed over without decoding or allocating.
  if (!ctx->namedprop && !ctx->property) return kDone;

  // Owns everything decoded for the two callbacks below and is freed right after them, so a
  // callback must copy whatever it wants to keep.
  TALLOC_CTX* tmp = talloc_new(nullptr);
  if (named && ctx->namedprop) {
    if (nameid.ulKind == MNID_STRING) {
      nameid.kind.lpwstr.Name = DupString(tmp, name);
      // NameSize has only 8 bits and is capped: a 300-byte name reports 255 while Name still holds
      // all of it.
      nameid.kind.lpwstr.NameSize = (uint8_t)(name.size() > 255 ? 255 : name.size());
    }
    // The name goes out before the value and with the same tag, so a receiver can map the id
    // before it sees the property.
    ctx->namedprop(tag, nameid, ctx->priv);
  }
  if (ctx->property) {
    struct SPropValue prop;
    memset(&prop, 0, sizeof prop);
    prop.ulPropTag = tag;
    DecodeValue(tmp, type, p + off, &prop.value);
    ctx->property(prop, ctx->priv);
  }
  talloc_free(tmp);
  return kDone;
}

}  // namespace

MAPISTATUS fxparser_parse(struct fx_parser_context* ctx, DATA_BLOB* fxbuf) {
  if (ctx == nullptr || fxbuf == nullptr) return MAPI_E_INVALID_PARAMETER;
  // Once failed, each later call is refused, even with well-formed data.
  if (ctx->failed) return MAPI_E_CORRUPT_DATA;
  if (fxbuf->length > 0 && fxbuf->data == nullptr) return MAPI_E_INVALID_PARAMETER;
  // Drop consumed bytes before appending, so the buffer holds at most one
  // partial element plus the new data.
  if (ctx->pos > 0) {
    ctx->pending.erase(0, ctx->pos);
    ctx->pos = 0;
  }
  ctx->pending.append((const char*)fxbuf->data, fxbuf->length);
  while (ctx->pos < ctx->pending.size()) {
    size_t used = 0;
    // The pointer leads into pending, so the buffer must not change until ParseElement returns.
    Result r = ParseElement(ctx, (const uint8_t*)ctx->pending.data() + ctx->pos,
                            ctx->pending.size() - ctx->pos, &used);
    // The partial element stays in pending and the call still returns success, so a stream that
    // ends early is not reported as an error.
    if (r == kNeedMore) break;
    if (r == kCorrupt) {
      // Elements delivered before the bad one are not taken back.
      ctx->failed = true;
      ctx->pending.clear();
      ctx->pos = 0;
      DEBUG(1, ("fxparser_parse: malformed FastTransfer element, parsing stopped\n"));
      return MAPI_E_CORRUPT_DATA;
    }
    ctx->pos += used;
  }
  return MAPI_E_SUCCESS;
}

static MAPISTATUS fuzz_marker(uint32_t, void*) { return MAPI_E_SUCCESS; }
static MAPISTATUS fuzz_delprop(uint32_t, void*) { return MAPI_E_SUCCESS; }
static MAPISTATUS fuzz_namedprop(uint32_t, struct MAPINAMEID, void*) { return MAPI_E_SUCCESS; }
static MAPISTATUS fuzz_property(struct SPropValue prop, void*) {
  // Walk the decoded value so a fuzzer's sanitizers see every byte.
  struct SRow row = {0, 0, nullptr};
  TALLOC_CTX* tmp = talloc_new(nullptr);
  struct SRow* r = talloc_zero(tmp, struct SRow);
  if (r) SRow_addprop(r, prop);
  (void)row;
  talloc_free(tmp);
  return MAPI_E_SUCCESS;
}

void fxparser_fuzz_one(const uint8_t* data, size_t size) {
  TALLOC_CTX* mem = talloc_new(nullptr);
  struct fx_parser_context* p = fxparser_init(mem, nullptr);
  fxparser_set_marker_callback(p, fuzz_marker);
  fxparser_set_delprop_callback(p, fuzz_delprop);
  fxparser_set_namedprop_callback(p, fuzz_namedprop);
  fxparser_set_property_callback(p, fuzz_property);
  // Half in one buffer, the rest byte by byte, to cover both paths.
  size_t half = size / 2;
  // The cast is needed because the blob holds a non-const pointer; fxparser_parse only copies from
  // it.
  DATA_BLOB b = {const_cast<uint8_t*>(data), half};
  // The result can be ignored: if this half is malformed, the first call in the loop reports it
  // again. For size 5, this feeds 2 bytes and the loop feeds 3.
  fxparser_parse(p, &b);
  for (size_t i = half; i < size; i++) {
    DATA_BLOB one = {const_cast<uint8_t*>(data) + i, 1};
    if (fxparser_parse(p, &one) != MAPI_E_SUCCESS) break;
  }
  talloc_free(mem);
}
