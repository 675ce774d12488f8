// Tests of the FastTransfer writer and the incremental parser: wire bytes of
// small streams, every split point, byte-by-byte feeding, malformed data.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fxstream.h"
#include "quire.h"

namespace {

// One string per callback in order of arrival, starting with M (marker), D (deleted property), N
// (named property) or P (property value), so that whole runs can be compared as vectors.
struct Log {
  std::vector<std::string> events;
};

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  // Two hex digits and the terminator fit, as the bytes are unsigned.
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

MAPISTATUS OnMarker(uint32_t m, void* priv) {
  static_cast<Log*>(priv)->events.push_back("M " + std::to_string(m));
  return MAPI_E_SUCCESS;
}
MAPISTATUS OnDelprop(uint32_t t, void* priv) {
  static_cast<Log*>(priv)->events.push_back("D " + std::to_string(t));
  return MAPI_E_SUCCESS;
}
MAPISTATUS OnNamed(uint32_t t, MAPINAMEID id, void* priv) {
  // Allocated without a parent context, so it has to be freed by hand.
  char* g = GUID_string(nullptr, &id.lpguid);
  // The kind decides which union member is read: a lid is logged as a number, a name as
  // text/NameSize, for example Keywords/8.
  std::string e = "N " + std::to_string(t) + " " + g + " " + std::to_string(id.ulKind) + " " +
                  (id.ulKind == MNID_ID ? std::to_string(id.kind.lid)
                                        : std::string(id.kind.lpwstr.Name) + "/" +
                                              std::to_string(id.kind.lpwstr.NameSize));
  talloc_free(g);
  static_cast<Log*>(priv)->events.push_back(e);
  return MAPI_E_SUCCESS;
}
MAPISTATUS OnProp(SPropValue p, void* priv) {
  // Copy into a row first, as the cellar callbacks do, and log the copy.
  TALLOC_CTX* tmp = talloc_new(nullptr);
  SRow* row = talloc_zero(tmp, SRow);
  SRow_addprop(row, p);
  // The row started out zeroed and empty, so the copy is at index 0.
  const SPropValue& v = row->lpProps[0];
  std::string e = "P " + std::to_string(v.ulPropTag) + " ";
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_SHORT:
      e += std::to_string(v.value.i);
      break;
    case PT_LONG:
      e += std::to_string(v.value.l);
      break;
    case PT_BOOLEAN:
      e += std::to_string(v.value.b);
      break;
    case PT_I8:
    case PT_CURRENCY:
      e += std::to_string(v.value.d);
      break;
    case PT_DOUBLE:
    // The parser stores floats widened to double, so both types are read from dbl.
    case PT_FLOAT:
      e += std::to_string(v.value.dbl);
      break;
    case PT_SYSTIME:
      // Logged as high:low, which would expose swapped halves.
      e += std::to_string(v.value.ft.dwHighDateTime) + ":" +
           std::to_string(v.value.ft.dwLowDateTime);
      break;
    case PT_UNICODE:
      e += v.value.lpszW;
      break;
    case PT_BINARY:
      e += Hex(v.value.bin.lpb, v.value.bin.cb);
      break;
    case PT_CLSID: {
      char* g = GUID_string(nullptr, v.value.lpguid);
      e += g;
      talloc_free(g);
      break;
    }
    case PT_MV_UNICODE:
      // Each element gets its own brackets, so an empty string still shows: two values, red and
      // nothing, give [red][].
      for (uint32_t i = 0; i < v.value.MVszW.cValues; i++)
        e += std::string("[") + v.value.MVszW.lppszW[i] + "]";
      break;
    case PT_MV_LONG:
      for (uint32_t i = 0; i < v.value.MVl.cValues; i++)
        e += "[" + std::to_string(v.value.MVl.lpl[i]) + "]";
      break;
    case PT_MV_BINARY:
      for (uint32_t i = 0; i < v.value.MVbin.cValues; i++)
        e += "[" + Hex(v.value.MVbin.lpbin[i].lpb, v.value.MVbin.lpbin[i].cb) + "]";
      break;
    case PT_MV_I8:
      for (uint32_t i = 0; i < v.value.MVi8.cValues; i++)
        e += "[" + std::to_string(v.value.MVi8.lpi8[i]) + "]";
      break;
    default:
      // Types without a case above still leave an entry, so the number and order of events stay
      // comparable.
      e += "?";
  }
  // v refers to memory under tmp, so the text must be complete before this.
  talloc_free(tmp);
  static_cast<Log*>(priv)->events.push_back(e);
  return MAPI_E_SUCCESS;
}

// Log is handed over as the private pointer and has to outlive the parser. The parser itself
// belongs to mem.
fx_parser_context* NewParser(TALLOC_CTX* mem, Log* log) {
  fx_parser_context* p = fxparser_init(mem, log);
  fxparser_set_marker_callback(p, OnMarker);
  fxparser_set_delprop_callback(p, OnDelprop);
  fxparser_set_namedprop_callback(p, OnNamed);
  fxparser_set_property_callback(p, OnProp);
  return p;
}

// Feeds data in pieces cut at the given offsets.
std::vector<std::string> ParseInPieces(const std::string& data, const std::vector<size_t>& cuts) {
  // Cuts must be in ascending order and no larger than the data, since each piece is the distance
  // from the previous cut.
  Log log;
  TALLOC_CTX* mem = talloc_new(nullptr);
  fx_parser_context* p = NewParser(mem, &log);
  size_t prev = 0;
  std::vector<size_t> all = cuts;
  // The end of the data acts as a last cut, so an empty list means one single piece.
  all.push_back(data.size());
  for (size_t c : all) {
    DATA_BLOB b = {(uint8_t*)data.data() + prev, c - prev};
    // Each piece must succeed, including those that stop in the middle of an element or are empty.
    EXPECT_EQ(MAPI_E_SUCCESS, fxparser_parse(p, &b));
    prev = c;
  }
  talloc_free(mem);
  return log.events;
}

// Fills both bytes and u of a single value; which one matters depends on the type in the tag.
mailstore::Prop P(uint32_t tag, const std::string& bytes = "", uint64_t u = 0) {
  mailstore::Prop p;
  p.tag = tag;
  p.values.resize(1);
  p.values[0].bytes = bytes;
  p.values[0].u = u;
  return p;
}

// Three folder levels, with messages in the first and third, and values of fixed, variable,
// multi-valued and named kinds. WholeStreamEvents spells out the events this tree yields, so a
// change here needs a change there.
quire::FolderNode SampleTree() {
  quire::FolderNode top;
  // Text beyond ASCII: the first character takes one UTF-16 unit, the second a surrogate pair, so
  // both conversions are exercised.
  top.props.push_back(P(PidTagDisplayName, "Top \xc3\xa9\xf0\x9f\x98\x80"));
  top.props.push_back(P(PidTagFolderType, "", 1));
  mailstore::PropList msg;
  msg.push_back(P(PidTagSubject, "Hello"));
  msg.push_back(P(PidTagImportance, "", 2));
  msg.push_back(P(PidTagHasAttachments, "", 1));
  msg.push_back(P(PidTagMid, "", 0x1122334455667788ull));
  // The two halves differ, so mixing them up would show in the log.
  msg.push_back(P(PidTagMessageDeliveryTime, "", 0x01d0000012345678ull));
  // The explicit length is needed because the data starts with a zero byte, which would otherwise
  // end the literal.
  msg.push_back(P(PidTagSearchKey, std::string("\x00\x01\xff", 3)));
  mailstore::Prop g = P(0x00550048);
  GUID guid;
  GUID_from_string("00020329-0000-0000-c000-000000000046", &guid);
  uint8_t w[16];
  // Class id values are stored as 16 wire bytes, not as the in-memory struct.
  GUID_to_wire(&guid, w);
  g.values[0].bytes.assign((const char*)w, 16);
  msg.push_back(g);
  mailstore::Prop mv;
  // Type 0x101f is a Unicode string with the multi-value flag 0x1000. Only the type half counts
  // here, as named ids are assigned per stream.
  mv.tag = 0x8000101f;
  mv.named = true;
  mv.guid = guid;
  mv.kind = MNID_STRING;
  mv.name = "Keywords";
  mv.values.resize(2);
  mv.values[0].bytes = "red";
  // An empty element checks that the parser steps correctly over a value without text.
  mv.values[1].bytes = "";
  msg.push_back(mv);
  mailstore::Prop lid;
  // Second named property in the stream, so the expected events show it as 0x80010003 instead of
  // 0x80000003.
  lid.tag = 0x80000003;
  lid.named = true;
  lid.guid = guid;
  lid.kind = MNID_ID;
  lid.lid = 0x8580;
  lid.values.resize(1);
  lid.values[0].u = 42;
  msg.push_back(lid);
  mailstore::Prop mvl;
  mvl.tag = 0x00661003;
  mvl.values.resize(3);
  mvl.values[0].u = 1;
  mvl.values[1].u = 2;
  // The largest 32-bit value, logged as 4294967295, shows that elements stay unsigned.
  mvl.values[2].u = 0xffffffff;
  msg.push_back(mvl);
  mailstore::Prop mvb;
  mvb.tag = 0x00671102;
  mvb.values.resize(2);
  mvb.values[0].bytes = "ab";
  mvb.values[1].bytes = "";
  msg.push_back(mvb);
  top.messages.push_back(msg);
  quire::FolderNode sub;
  sub.props.push_back(P(PidTagDisplayName, "Sub"));
  quire::FolderNode subsub;
  subsub.props.push_back(P(PidTagDisplayName, "Deeper"));
  subsub.messages.push_back({P(PidTagSubject, "inner")});
  // Children are copied when pushed, so each level must be complete before it is added to its
  // parent.
  sub.subfolders.push_back(subsub);
  top.subfolders.push_back(sub);
  return top;
}

TEST(FxWriter, SmallStreamWireBytes) {
  quire::FolderNode top;
  top.props.push_back(P(PidTagDisplayName, "A"));
  top.props.push_back(P(PidTagHasAttachments, "", 1));
  quire::FxStream s;
  // With true the stream holds a delete entry for the hierarchy as well as for the contents; the
  // false in NamedPropertyWireBytes yields only the contents entry.
  quire::WriteFolderCopyStream(top, true, &s);
  // Tags and lengths are little-endian, so 0x3001001f appears as 1f000130. The length 4 covers two
  // UTF-16 units, the letter and its terminator.
  EXPECT_EQ(
      "03000940"  // PidTagStartTopFld
      "1f000130"
      "04000000"
      "41000000"  // PidTagDisplayName, 4 bytes, "A" + NUL in UTF-16LE
      "0b001b0e"
      "0100"  // PidTagHasAttachments, 16-bit true
      "03001640"
      "0d000f36"  // PidTagFXDelProp PidTagContainerContents
      "03001640"
      "0d000e36"   // PidTagFXDelProp PidTagContainerHierarchy
      "03000b40",  // PidTagEndFolder
      Hex((const uint8_t*)s.bytes.data(), s.bytes.size()));
  // A lone folder without messages has a single step, which starts at offset 0.
  EXPECT_EQ(std::vector<size_t>({0}), s.step_offsets);
}

TEST(FxWriter, NamedPropertyWireBytes) {
  quire::FolderNode top;
  mailstore::Prop lid;
  // No id is given, only the type. The writer hands out 0x8000 to the first named property and
  // 0x8001 to the second.
  lid.tag = 0x0003;
  lid.named = true;
  GUID_from_string("00062008-0000-0000-c000-000000000046", &lid.guid);
  lid.kind = MNID_ID;
  lid.lid = 0x8580;
  lid.values.resize(1);
  lid.values[0].u = 7;
  // Starts as a copy to inherit the GUID, then type, kind, name and value are replaced.
  mailstore::Prop name = lid;
  name.tag = 0x001f;
  name.kind = MNID_STRING;
  name.name = "K";
  name.values[0].bytes = "v";
  top.props = {lid, name};
  quire::FxStream s;
  quire::WriteFolderCopyStream(top, false, &s);
  // On the wire the first three GUID fields are byte-swapped, so 00062008 becomes 08200600, while
  // the last eight bytes keep their written order.
  EXPECT_EQ(
      "03000940"
      // Lid form: tag 0x8000 + type, GUID in wire order, kind 0, lid, value.
      "03000080"
      "0820060000000000c000000000000046"
      "00"
      "80850000"
      "07000000"
      // Name form: kind 1, UTF-16LE name with terminator, then the value.
      "1f000180"
      "0820060000000000c000000000000046"
      "01"
      "4b000000"
      "04000000"
      "76000000"
      "03001640"
      "0d000f36"
      "03000b40",
      Hex((const uint8_t*)s.bytes.data(), s.bytes.size()));
}

TEST(FxParser, WholeStreamEvents) {
  quire::FxStream s;
  quire::WriteFolderCopyStream(SampleTree(), true, &s);
  std::vector<std::string> ev = ParseInPieces(s.bytes, {});
  // An N event comes directly before the P event with the same tag. The three folder end markers
  // in a row close the innermost folder, its parent and the top.
  std::vector<std::string> want = {
      "M " + std::to_string(PidTagStartTopFld),
      "P " + std::to_string(PidTagDisplayName) + " Top \xc3\xa9\xf0\x9f\x98\x80",
      "P " + std::to_string(PidTagFolderType) + " 1",
      "D " + std::to_string(PidTagContainerContents),
      "M " + std::to_string(PidTagStartMessage),
      "P " + std::to_string(PidTagSubject) + " Hello",
      "P " + std::to_string(PidTagImportance) + " 2",
      "P " + std::to_string(PidTagHasAttachments) + " 1",
      "P " + std::to_string(PidTagMid) + " " + std::to_string(0x1122334455667788ull),
      "P " + std::to_string(PidTagMessageDeliveryTime) + " " + std::to_string(0x01d00000) + ":" +
          std::to_string(0x12345678),
      "P " + std::to_string(PidTagSearchKey) + " 0001ff",
      "P " + std::to_string(0x00550048) + " 00020329-0000-0000-c000-000000000046",
      "N " + std::to_string(0x8000101f) + " 00020329-0000-0000-c000-000000000046 1 Keywords/8",
      "P " + std::to_string(0x8000101f) + " [red][]",
      "N " + std::to_string(0x80010003) + " 00020329-0000-0000-c000-000000000046 0 " +
          std::to_string(0x8580),
      "P " + std::to_string(0x80010003) + " 42",
      "P " + std::to_string(0x00661003) + " [1][2][4294967295]",
      "P " + std::to_string(0x00671102) + " [6162][]",
      "M " + std::to_string(PidTagEndMessage),
      "D " + std::to_string(PidTagContainerHierarchy),
      "M " + std::to_string(PidTagStartSubFld),
      "P " + std::to_string(PidTagDisplayName) + " Sub",
      "D " + std::to_string(PidTagContainerContents),
      "D " + std::to_string(PidTagContainerHierarchy),
      "M " + std::to_string(PidTagStartSubFld),
      "P " + std::to_string(PidTagDisplayName) + " Deeper",
      "D " + std::to_string(PidTagContainerContents),
      "M " + std::to_string(PidTagStartMessage),
      "P " + std::to_string(PidTagSubject) + " inner",
      "M " + std::to_string(PidTagEndMessage),
      "D " + std::to_string(PidTagContainerHierarchy),
      "M " + std::to_string(PidTagEndFolder),
      "M " + std::to_string(PidTagEndFolder),
      "M " + std::to_string(PidTagEndFolder),
  };
  EXPECT_EQ(want, ev);
}

TEST(FxParser, EverySplitPointGivesTheSameElements) {
  quire::FxStream s;
  quire::WriteFolderCopyStream(SampleTree(), true, &s);
  // The unsplit run is the reference here, and its content is checked by WholeStreamEvents.
  std::vector<std::string> whole = ParseInPieces(s.bytes, {});
  // Both ends are included, so the first or the last piece is empty in those runs.
  for (size_t cut = 0; cut <= s.bytes.size(); cut++)
    ASSERT_EQ(whole, ParseInPieces(s.bytes, {cut})) << "split at " << cut;
  std::vector<size_t> every;
  // Starts at 1 so that each byte is fed in a call of its own, which makes the parser resume at
  // every position inside tags, lengths, names and values.
  for (size_t i = 1; i < s.bytes.size(); i++) every.push_back(i);
  EXPECT_EQ(whole, ParseInPieces(s.bytes, every));
}

TEST(FxParser, NoCallbackMeansElementsPassedOver) {
  quire::FxStream s;
  quire::WriteFolderCopyStream(SampleTree(), true, &s);
  Log log;
  TALLOC_CTX* mem = talloc_new(nullptr);
  fx_parser_context* p = fxparser_init(mem, &log);
  fxparser_set_marker_callback(p, OnMarker);
  DATA_BLOB b = {(uint8_t*)s.bytes.data(), s.bytes.size()};
  EXPECT_EQ(MAPI_E_SUCCESS, fxparser_parse(p, &b));
  talloc_free(mem);
  // Three folders and two messages, each with a start and an end marker, make 10. If a skipped
  // property were measured wrongly, the markers behind it would be missed or misread.
  ASSERT_EQ(10u, log.events.size());
  for (const std::string& e : log.events) EXPECT_EQ('M', e[0]);
}

TEST(FxParser, MalformedDataStopsTheParser) {
  struct Case {
    const char* what;
    std::string bytes;
    // Callbacks expected before the fault is met.
    size_t events;
  };
  // In the first case the start marker is delivered, then tag 0x30010099 fails on type 0x99, which
  // leaves one event. In the second, tag 0x80000003 is followed by a GUID and kind 7, which is
  // neither lid nor name, so nothing is delivered.
  const Case cases[] = {
      {"unknown property type", std::string("\x03\x00\x09\x40\x99\x00\x01\x30\x00\x00\x00\x00", 12),
       1},
      {"bad named kind",
       std::string("\x03\x00\x00\x80", 4) + std::string(16, '\x01') + "\x07" +
           std::string("\x01\x00\x00\x00\x05\x00\x00\x00", 8),
       0},
  };
  for (const Case& c : cases) {
    Log log;
    TALLOC_CTX* mem = talloc_new(nullptr);
    fx_parser_context* p = NewParser(mem, &log);
    DATA_BLOB b = {(uint8_t*)c.bytes.data(), c.bytes.size()};
    EXPECT_EQ(MAPI_E_CORRUPT_DATA, fxparser_parse(p, &b)) << c.what;
    // A stopped parser delivers nothing more, even for well-formed data.
    std::string marker("\x03\x00\x0b\x40", 4);
    DATA_BLOB more = {(uint8_t*)marker.data(), marker.size()};
    EXPECT_EQ(MAPI_E_CORRUPT_DATA, fxparser_parse(p, &more)) << c.what;
    // Counted after both calls, so it also proves that the second buffer produced no event.
    EXPECT_EQ(c.events, log.events.size()) << c.what;
    talloc_free(mem);
  }
}

TEST(FxParser, TruncatedLengthsWaitForMoreData) {
  // A binary value announcing 0x7fffffff bytes and an MV count of 2^32-1:
  // nothing is delivered and nothing is read past the data.
  const std::string cases[] = {
      std::string("\x02\x01\x0b\x30\xff\xff\xff\x7f\x01\x02", 10),
      std::string("\x1f\x10\x66\x00\xff\xff\xff\xff\x02\x00\x00\x00\x41\x00", 14),
      std::string("\x14\x10\x66\x00\xff\xff\xff\xff\x01\x02", 10),
  };
  // After the 4-byte tag, the first case has 6 bytes but needs 4 + 0x7fffffff. In the second, the
  // count times 4 exceeds the 6 bytes behind it. The third needs 4 + 8 * 0xffffffff bytes, which
  // would look small if computed in 32 bits.
  for (const std::string& c : cases) {
    Log log;
    TALLOC_CTX* mem = talloc_new(nullptr);
    fx_parser_context* p = NewParser(mem, &log);
    DATA_BLOB b = {(uint8_t*)c.data(), c.size()};
    // Missing data is not an error, since the rest could still come in a later buffer.
    EXPECT_EQ(MAPI_E_SUCCESS, fxparser_parse(p, &b));
    EXPECT_TRUE(log.events.empty());
    talloc_free(mem);
  }
}

TEST(FxParser, FuzzEntryAcceptsArbitraryBytes) {
  quire::FxStream s;
  quire::WriteFolderCopyStream(SampleTree(), true, &s);
  fxparser_fuzz_one((const uint8_t*)s.bytes.data(), s.bytes.size());
  std::string noise;
  // Computed from the index instead of drawn at random, so a failing run can be repeated.
  for (int i = 0; i < 4096; i++) noise.push_back((char)((i * 7919) >> 3));
  fxparser_fuzz_one((const uint8_t*)noise.data(), noise.size());
  // A null pointer is accepted because the length is 0, and the byte loop does not run.
  fxparser_fuzz_one(nullptr, 0);
  // The entry point returns nothing, so getting here without a crash is the whole check.
  SUCCEED();
}

TEST(PropNames, KnownAndUnknownTags) {
  EXPECT_STREQ("PidTagStartTopFld", get_proptag_name(PidTagStartTopFld));
  // The tag carries the 8-bit string type 0x001e, yet the name found is that of the Unicode
  // property 0x3001001f.
  EXPECT_STREQ("PidTagDisplayName", get_proptag_name(0x3001001e));
  // A tag without a known name comes back as its hex value, not as null.
  EXPECT_STREQ("0x12340003", get_proptag_name(0x12340003));
}

}  // namespace
