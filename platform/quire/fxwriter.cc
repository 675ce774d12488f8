// Writes folder copies as FastTransfer streams: markers and property values in
// the little-endian wire form of the FastTransfer protocol.
#include <string.h>
#include <unistd.h>

#include <map>
#include <tuple>

#include "fxstream.h"
#include "quire.h"
#include "utf16.h"

namespace quire {

using mailstore::Prop;
using mailstore::PropList;
using mailstore::Value;

// Deeper trees are refused: a symbolic link back up the tree would never end.
static const int kMaxFolderDepth = 64;

// Recursive worker behind LoadFolderTree. The requested folder has depth 0, so a folder 64 levels
// below it is still read and one at level 65 fails the load. A failure at any level stops the
// whole load and can leave out partly filled.
static bool LoadFolder(const std::string& dir, const std::string& display_name, bool recurse,
                       int depth, FolderNode* out, std::string* err) {
  if (depth > kMaxFolderDepth) {
    *err = dir + ": folders nested deeper than " + std::to_string(kMaxFolderDepth) +
           " levels (a symbolic link loop?)";
    return false;
  }
  std::vector<std::string> subs, msgs;
  if (!mailstore::ListFolder(dir, &subs, &msgs, err)) return false;
  // A folder without a properties file is accepted, but a file that is present and cannot be read
  // fails the load.
  std::string props_path = dir + "/" + mailstore::kFolderPropsFile;
  if (access(props_path.c_str(), F_OK) == 0 &&
      !mailstore::ReadPropsFile(props_path, &out->props, err))
    return false;
  bool has_name = false;
  // The comparison ignores the type half of the tag, so a display name stored as an 8-bit string
  // also counts and no second one is added.
  for (const Prop& p : out->props)
    if (!p.named && (p.tag >> 16) == (PidTagDisplayName >> 16)) has_name = true;
  if (!has_name) {
    Prop p;
    p.tag = PidTagDisplayName;
    p.values.resize(1);
    p.values[0].bytes = display_name;
    out->props.insert(out->props.begin(), p);
  }
  for (const std::string& m : msgs) {
    PropList pl;
    if (!mailstore::ReadPropsFile(dir + "/" + m, &pl, err)) return false;
    out->messages.push_back(std::move(pl));
  }
  if (recurse) {
    for (const std::string& s : subs) {
      FolderNode child;
      // A subfolder's directory name serves as its fallback display name.
      if (!LoadFolder(dir + "/" + s, s, true, depth + 1, &child, err)) return false;
      out->subfolders.push_back(std::move(child));
    }
  }
  return true;
}

bool LoadFolderTree(const std::string& dir, const std::string& display_name, bool recurse,
                    FolderNode* out, std::string* err) {
  return LoadFolder(dir, display_name, recurse, 0, out, err);
}

namespace {

// Appends to an FxStream that it does not own. A single Writer has to serve a whole stream,
// because named_ holds the property ids already given out.
class Writer {
 public:
  explicit Writer(FxStream* out) : out_(out) {}

  void U16(uint16_t v) {
    out_->bytes.push_back((char)(v & 0xff));
    out_->bytes.push_back((char)(v >> 8));
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; i++) out_->bytes.push_back((char)(v >> (8 * i)));
  }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; i++) out_->bytes.push_back((char)(v >> (8 * i)));
  }
  void Raw(const std::string& s) { out_->bytes += s; }
  // Has to run before the start marker is written, so that the recorded offset is that of the
  // marker's first byte.
  void Step() { out_->step_offsets.push_back(out_->bytes.size()); }

  void Props(const PropList& props) {
    for (const Prop& p : props) OneProp(p);
  }

  void Folder(const FolderNode& f, bool top, bool subfolders) {
    Step();
    U32(top ? PidTagStartTopFld : PidTagStartSubFld);
    Props(f.props);
    // In FastTransfer this marker tells the receiver to drop the subobjects named by the tag after
    // it. It goes out even when the folder holds no messages.
    U32(PidTagFXDelProp);
    U32(PidTagContainerContents);
    for (const PropList& m : f.messages) {
      Step();
      U32(PidTagStartMessage);
      Props(m);
      U32(PidTagEndMessage);
    }
    if (subfolders) {
      U32(PidTagFXDelProp);
      U32(PidTagContainerHierarchy);
      // Passing true is right here, since this branch is reached only when subfolders were asked
      // for. Children land before this folder's end marker, which gives the stream its nesting.
      for (const FolderNode& s : f.subfolders) Folder(s, false, true);
    }
    U32(PidTagEndFolder);
  }

 private:
  // Named properties get ids from 0x8000 up in order of first use.
  uint16_t NamedId(const Prop& p) {
    uint8_t g[16];
    GUID_to_wire(&p.guid, g);
    // Only the identifier that the kind uses enters the key; the other is blanked so that a
    // leftover value cannot split one property into two ids.
    auto key = std::make_tuple(std::string((const char*)g, 16), p.kind, p.kind == 0 ? p.lid : 0,
                               p.kind == 0 ? std::string() : p.name);
    auto it = named_.find(key);
    if (it != named_.end()) return it->second;
    uint16_t id = (uint16_t)(0x8000 + named_.size() % 0x7fff);
    named_.emplace(key, id);
    return id;
  }

  void Scalar(uint16_t type, const Value& v) {
    switch (type) {
      case PT_SHORT:
        U16((uint16_t)v.u);
        break;
      case PT_LONG:
      case PT_ERROR:
        U32((uint32_t)v.u);
        break;
      case PT_BOOLEAN:
        U16(v.u ? 1 : 0);
        break;
      case PT_FLOAT: {
        float f = (float)v.f;
        uint32_t b;
        memcpy(&b, &f, 4);
        U32(b);
        break;
      }
      case PT_DOUBLE:
      case PT_APPTIME: {
        uint64_t b;
        memcpy(&b, &v.f, 8);
        U64(b);
        break;
      }
      case PT_CURRENCY:
      case PT_I8:
      case PT_SYSTIME:
        U64(v.u);
        break;
      case PT_CLSID: {
        std::string g = v.bytes;
        // The wire form has no length field for a GUID, so the value is padded or cut to exactly
        // 16 bytes.
        g.resize(16, '\0');
        Raw(g);
        break;
      }
      case PT_STRING8:
      case PT_UNICODE: {
        std::string w;
        Utf8ToUtf16le(v.bytes, &w);
        // The terminator counts towards the length: "Hi" becomes 4 bytes of text plus 2, and is
        // sent with length 6.
        w.append(2, '\0');
        U32((uint32_t)w.size());
        Raw(w);
        break;
      }
      default:  // PT_BINARY, PT_SVREID
        U32((uint32_t)v.bytes.size());
        Raw(v.bytes);
        break;
    }
  }

  void OneProp(const Prop& p) {
    uint16_t type = p.tag & 0xffff;
    // The Unicode send option turns 8-bit strings into UTF-16 ones.
    if ((type & ~MV_FLAG) == PT_STRING8) type = (uint16_t)((type & MV_FLAG) | PT_UNICODE);
    uint16_t id = p.named ? NamedId(p) : (uint16_t)(p.tag >> 16);
    U32((uint32_t)id << 16 | type);
    // A named property carries its GUID, kind and identifier between tag and value, since its id
    // has meaning only within this stream.
    if (p.named) {
      uint8_t g[16];
      GUID_to_wire(&p.guid, g);
      Raw(std::string((const char*)g, 16));
      out_->bytes.push_back((char)p.kind);
      if (p.kind == 0) {
        U32(p.lid);
      } else {
        std::string w;
        Utf8ToUtf16le(p.name, &w);
        // Unlike string values, the name has no length prefix, so the terminator is what marks its
        // end.
        w.append(2, '\0');
        Raw(w);
      }
    }
    if (type & MV_FLAG) {
      U32((uint32_t)p.values.size());
      for (const Value& v : p.values) Scalar(type & ~MV_FLAG, v);
    } else if (!p.values.empty()) {
      Scalar(type, p.values[0]);
    } else {
      // The tag is already written, so a property without a value still needs a default one to
      // keep the stream parseable.
      Scalar(type, Value());
    }
  }

  FxStream* out_;
  std::map<std::tuple<std::string, uint8_t, uint32_t, std::string>, uint16_t> named_;
};

}  // namespace

void WriteFolderCopyStream(const FolderNode& top, bool copy_subfolders, FxStream* out) {
  Writer w(out);
  w.Folder(top, true, copy_subfolders);
}

}  // namespace quire
