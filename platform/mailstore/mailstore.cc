// Reading and writing the mailbox store's property files and folder listings.
#include "mailstore.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace mailstore {

// Converts lists of typed properties to and from a line-based text form, and lists what a folder
// directory holds. ParseProps splits each line's head into tokens, settles the type and hands the
// values to ParseScalar; FormatProps goes the other way through FormatScalar. Escape, Unescape and
// SplitUnescaped share one set of backslash rules, so a change to one must be matched in the
// others. Parsing and listing report failure as false with a message in the caller's string.
const char kFolderPropsFile[] = "folder.props";
const char kMessageSuffix[] = ".msg";

// Size in bytes of one value of the type. 0 means the length varies and -1 that the type is not
// known, so callers must not take 0 for a failure.
int FixedSize(uint16_t type) {
  switch (type) {
    case kPtShort:
      return 2;
    case kPtLong:
    case kPtFloat:
    case kPtError:
      return 4;
    case kPtBoolean:
      return 2;  // a 16-bit value in FastTransfer streams
    case kPtDouble:
    case kPtCurrency:
    case kPtAppTime:
    case kPtI8:
    case kPtSysTime:
      return 8;
    case kPtClsid:
      return 16;
    case kPtString8:
    case kPtUnicode:
    case kPtSvrEid:
    case kPtBinary:
      return 0;
    default:
      return -1;
  }
}

// With the multi-value flag set, the base type decides, but errors, booleans and server ids are
// accepted only as single values.
bool KnownType(uint16_t type) {
  if (type & kPtMvFlag) {
    uint16_t base = type & ~kPtMvFlag;
    if (base == kPtError || base == kPtBoolean || base == kPtSvrEid) return false;
    return FixedSize(base) >= 0;
  }
  return FixedSize(type) >= 0;
}

namespace {

// Makes a string fit on one line. A comma is escaped only in multi-value lists, where it separates
// values. A space is escaped only at either end, where it would be hard to see: "a b " becomes "a
// b\x20".
std::string Escape(const std::string& s, bool mv) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = (unsigned char)s[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (mv && c == ',') {
      out += "\\,";
    } else if (c < 0x20 || c == 0x7f || (c == ' ' && (i == 0 || i + 1 == s.size()))) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += (char)c;
    }
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unknown escape yields the character after the backslash, which is what turns "\\" and "\,"
// back into one character. A lone backslash at the end is kept, and so is the "x" of an \x without
// two hex digits after it.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'x' && i + 2 < s.size() + 0 && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out += (char)(HexVal(s[i + 1]) << 4 | HexVal(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits at unescaped separators; pieces keep their escapes.
std::vector<std::string> SplitUnescaped(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size(); i++) {
    // Copies the backslash and the character after it as a pair, so an escaped separator does not
    // split: "a\,b,c" gives "a\,b" and "c". Empty input gives one empty piece.
    if (s[i] == '\\' && i + 1 < s.size()) {
      cur += s[i];
      cur += s[++i];
    } else if (s[i] == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += s[i];
    }
  }
  out.push_back(cur);
  return out;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Base 0 lets the prefix choose: "0x10" is 16 and "010" is 8. A negative number is stored in two's
// complement, so "-1" sets all 64 bits.
bool ParseUnsigned(const std::string& t, uint64_t* v) {
  std::string s = Trim(t);
  if (s.empty()) return false;
  // strtoll and strtoull report overflow only through errno and never clear it, so an old value
  // would look like a failure.
  errno = 0;
  char* end = nullptr;
  if (s[0] == '-') {
    long long x = strtoll(s.c_str(), &end, 0);
    *v = (uint64_t)x;
  } else {
    *v = strtoull(s.c_str(), &end, 0);
  }
  return errno == 0 && end != nullptr && *end == '\0';
}

// Fills the field of v that fits the type: u for integers and booleans, f for floating point,
// bytes for the rest. v must be fresh, since the binary case appends to bytes.
bool ParseScalar(uint16_t type, const std::string& raw, Value* v, std::string* why) {
  switch (type) {
    case kPtShort:
    case kPtLong:
    case kPtError:
    case kPtCurrency:
    case kPtI8:
    case kPtSysTime:
      if (!ParseUnsigned(raw, &v->u)) {
        *why = "bad integer '" + Trim(raw) + "'";
        return false;
      }
      // Cuts the sign bits off a negative number: "-1" is kept as 0xffff here and as 0xffffffff
      // for the 32-bit types.
      if (type == kPtShort) v->u &= 0xffff;
      if (type == kPtLong || type == kPtError) v->u &= 0xffffffffu;
      return true;
    case kPtBoolean: {
      std::string s = Trim(raw);
      if (s == "true" || s == "1") {
        v->u = 1;
      } else if (s == "false" || s == "0") {
        v->u = 0;
      } else {
        *why = "bad boolean '" + s + "'";
        return false;
      }
      return true;
    }
    case kPtFloat:
    case kPtDouble:
    case kPtAppTime: {
      std::string s = Trim(raw);
      char* end = nullptr;
      v->f = strtod(s.c_str(), &end);
      if (s.empty() || *end != '\0') {
        *why = "bad number '" + s + "'";
        return false;
      }
      return true;
    }
    case kPtClsid: {
      GUID g;
      if (!GUID_from_string(Trim(raw).c_str(), &g)) {
        *why = "bad GUID '" + Trim(raw) + "'";
        return false;
      }
      uint8_t w[16];
      // Held in wire form, 16 bytes, which FormatScalar turns back with GUID_from_wire.
      GUID_to_wire(&g, w);
      v->bytes.assign((const char*)w, 16);
      return true;
    }
    case kPtBinary:
    case kPtSvrEid: {
      std::string s = Trim(raw);
      if (s.size() % 2 != 0) {
        *why = "odd number of hex digits";
        return false;
      }
      for (size_t i = 0; i < s.size(); i += 2) {
        int hi = HexVal(s[i]), lo = HexVal(s[i + 1]);
        if (hi < 0 || lo < 0) {
          *why = "bad hex digit";
          return false;
        }
        // Two digits make one byte: "4a" gives 4 << 4 | 10, which is 0x4a. An empty value is valid
        // and gives no bytes.
        v->bytes += (char)(hi << 4 | lo);
      }
      return true;
    }
    case kPtString8:
    case kPtUnicode:
      // Takes the raw text untrimmed, so spaces around a string value are part of it.
      v->bytes = Unescape(raw);
      if (v->bytes.find('\0') != std::string::npos) {
        *why = "NUL inside a string";
        return false;
      }
      return true;
    default:
      *why = "unknown property type";
      return false;
  }
}

std::string FormatScalar(uint16_t type, const Value& v, bool mv) {
  char buf[64];
  switch (type) {
    case kPtShort:
    case kPtLong:
    case kPtError:
    case kPtCurrency:
    case kPtI8:
    case kPtSysTime:
      snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v.u);
      return buf;
    case kPtBoolean:
      return v.u ? "true" : "false";
    case kPtFloat:
    case kPtDouble:
    // 17 significant digits are enough for a double to read back as exactly the same value.
    case kPtAppTime:
      snprintf(buf, sizeof buf, "%.17g", v.f);
      return buf;
    case kPtClsid: {
      GUID g{};
      GUID_from_wire((const uint8_t*)v.bytes.data(), v.bytes.size(), &g);
      // With a null context the string has no talloc parent, so it has to be freed here by hand.
      char* t = GUID_string(nullptr, &g);
      std::string out = t ? t : "";
      talloc_free(t);
      return out;
    }
    case kPtBinary:
    case kPtSvrEid: {
      std::string out;
      for (unsigned char c : v.bytes) {
        snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
      }
      return out;
    }
    default:
      return Escape(v.bytes, mv);
  }
}

}  // namespace

// Appends to out and does not clear it. On failure the properties from the lines before the bad
// one are still there, so a caller that gets false should not use the list as complete.
bool ParseProps(const std::string& text, PropList* out, std::string* err) {
  size_t lineno = 0, pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    lineno++;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    auto fail = [&](const std::string& why) {
      *err = "line " + std::to_string(lineno) + ": " + why;
      return false;
    };
    // Searches the untrimmed line so that spaces in the value survive. The first " = " is the
    // divider, and later ones belong to the value.
    size_t eq = line.find(" = ");
    std::string head, raw;
    if (eq == std::string::npos) {
      // Accepts an empty value whose trailing space was lost, for example to an editor that strips
      // line ends.
      if (t.size() >= 2 && t.compare(t.size() - 2, 2, " =") == 0) {
        head = t.substr(0, t.size() - 2);
      } else {
        return fail("missing ' = '");
      }
    } else {
      head = line.substr(0, eq);
      raw = line.substr(eq + 3);
      // Removes the carriage return of a CRLF line, which would otherwise become part of a string
      // value.
      if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    }
    Prop p;
    std::vector<std::string> tok;
    for (const std::string& s : SplitUnescaped(Trim(head), ' '))
      if (!s.empty()) tok.push_back(s);
    uint64_t type = 0;
    if (tok.size() == 4 && tok[0] == "named") {
      p.named = true;
      if (!GUID_from_string(tok[1].c_str(), &p.guid)) return fail("bad GUID '" + tok[1] + "'");
      if (tok[2].compare(0, 4, "lid:") == 0) {
        uint64_t lid;
        if (!ParseUnsigned(tok[2].substr(4), &lid) || lid > 0xffffffffu)
          return fail("bad lid '" + tok[2] + "'");
        p.kind = 0;
        p.lid = (uint32_t)lid;
      } else if (tok[2].compare(0, 5, "name:") == 0) {
        p.kind = 1;
        p.name = Unescape(tok[2].substr(5));
        if (p.name.empty()) return fail("empty property name");
      } else {
        return fail("expected lid: or name:");
      }
      if (!ParseUnsigned(tok[3], &type) || type > 0xffff) return fail("bad type '" + tok[3] + "'");
      // A named property has no id of its own here, so the upper half of the tag stays zero and
      // only the type is set.
      p.tag = (uint32_t)type;
    } else if (tok.size() == 1) {
      uint64_t tag;
      if (!ParseUnsigned(tok[0], &tag) || tag > 0xffffffffu)
        return fail("bad property tag '" + tok[0] + "'");
      p.tag = (uint32_t)tag;
      // The low half of a tag is the type and the high half the id: 0x0037001f has id 0x0037 and
      // type 0x001f.
      type = p.tag & 0xffff;
      // Ids from 0x8000 up are refused because the number alone does not say which named property
      // is meant.
      if ((p.tag >> 16) >= 0x8000) return fail("named property ids need a 'named' line");
    } else {
      return fail("expected 'TAG = VALUE' or 'named GUID lid:N|name:S TYPE = VALUE'");
    }
    if (!KnownType((uint16_t)type)) return fail("unsupported property type");
    std::string why;
    if (type & kPtMvFlag) {
      uint16_t base = (uint16_t)(type & ~kPtMvFlag);
      // A blank value means an empty list for number, GUID and binary types. For strings the
      // spaces count, so only a truly empty value gives no entries.
      if (!Trim(raw).empty() || base == kPtUnicode || base == kPtString8) {
        if (!raw.empty()) {
          // Splitting comes before unescaping; the other way round, an escaped comma inside a
          // string would split it.
          for (const std::string& piece : SplitUnescaped(raw, ',')) {
            Value v;
            if (!ParseScalar(base, piece, &v, &why)) return fail(why);
            p.values.push_back(v);
          }
        }
      }
    } else {
      Value v;
      if (!ParseScalar((uint16_t)type, raw, &v, &why)) return fail(why);
      p.values.push_back(v);
    }
    out->push_back(p);
  }
  return true;
}

bool ReadPropsFile(const std::string& path, PropList* out, std::string* err) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *err = path + ": " + strerror(errno);
    return false;
  }
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 both at the end of the file and on an error, so the stream is asked which it
  // was before it is closed.
  bool bad = ferror(f) != 0;
  fclose(f);
  if (bad) {
    *err = path + ": read error";
    return false;
  }
  std::string why;
  if (!ParseProps(text, out, &why)) {
    *err = path + ": " + why;
    return false;
  }
  return true;
}

// Writes lines that ParseProps can read, one for each property, in list order.
std::string FormatProps(const PropList& props) {
  std::string out;
  char buf[96];
  for (const Prop& p : props) {
    uint16_t type = p.tag & 0xffff;
    if (p.named) {
      char* g = GUID_string(nullptr, &p.guid);
      out += "named ";
      out += g ? g : "";
      talloc_free(g);
      if (p.kind == 0) {
        snprintf(buf, sizeof buf, " lid:0x%x", p.lid);
        out += buf;
      } else {
        std::string n = Escape(p.name, false);
        // Escape leaves inner spaces alone, but in a name they would break the head into extra
        // tokens, and a name holding " = " would move the divider. Each space therefore becomes
        // \x20.
        std::string esc;
        for (char c : n) {
          if (c == ' ')
            esc += "\\x20";
          else
            esc += c;
        }
        out += " name:" + esc;
      }
      snprintf(buf, sizeof buf, " 0x%04x", type);
      out += buf;
    } else {
      snprintf(buf, sizeof buf, "0x%08x", p.tag);
      out += buf;
    }
    out += " = ";
    if (type & kPtMvFlag) {
      for (size_t i = 0; i < p.values.size(); i++) {
        if (i) out += ",";
        out += FormatScalar(type & ~kPtMvFlag, p.values[i], true);
      }
    } else if (!p.values.empty()) {
      out += FormatScalar(type, p.values[0], false);
    }
    out += "\n";
  }
  return out;
}

static bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  // The strict comparison means a name made up of the suffix alone does not match.
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// Adds bare names, not paths, to the two lists. Either list may be null when the caller does not
// want it.
bool ListFolder(const std::string& dir, std::vector<std::string>* subfolders,
                std::vector<std::string>* messages, std::string* err) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    *err = dir + ": " + strerror(errno);
    return false;
  }
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;  // hidden entries and temporaries
    struct stat st;
    // stat follows symbolic links, so a link counts as what it points to. An entry that is gone or
    // cannot be read is passed over without failing the listing.
    if (stat((dir + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (subfolders) subfolders->push_back(name);
    } else if (S_ISREG(st.st_mode) && EndsWith(name, kMessageSuffix)) {
      if (messages) messages->push_back(name);
    }
  }
  closedir(d);
  // readdir gives no fixed order, so sorting makes the result the same from run to run. It covers
  // the whole vector, including names the caller had there before.
  if (subfolders) std::sort(subfolders->begin(), subfolders->end());
  if (messages) std::sort(messages->begin(), messages->end());
  return true;
}

// Returns -1 when the directory can't be opened, which keeps that apart from an empty folder's 0.
long CountMessages(const std::string& dir) {
  std::vector<std::string> msgs;
  std::string err;
  if (!ListFolder(dir, nullptr, &msgs, &err)) return -1;
  return (long)msgs.size();
}

// The id depends on nothing but the path's bytes, so it is the same in each run, and renaming a
// folder changes it. It is a hash, so two paths could in principle share an id.
uint64_t FolderIdForPath(const std::string& relpath) {
  // FNV-1a, folded to 48 bits as a global counter, with replica id 1 in the
  // low 16 bits like store-assigned identifiers.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : relpath) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // Mixes the top 16 bits into the low ones before dropping them, so they still affect the result.
  h = (h ^ (h >> 48)) & 0xffffffffffffull;
  // Keeps the counter from being zero, which happens when the top and bottom 16 bits are equal and
  // the 32 between them are clear.
  if (h == 0) h = 1;
  // The counter fills the upper 48 bits: a counter of 1 gives 0x10001.
  return h << 16 | 0x0001;
}

}  // namespace mailstore
