// cellar stand-in: store contexts over directories in the mailbox store
// format; folders become directories named after their display names,
// messages numbered ".msg" files.
#include "cellar.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <new>
#include <set>
#include <string>

#include "base/output_file.h"
#include "mailstore/mailstore.h"

namespace {

// Keeps folders and messages as directories and property files, addressed by numeric ids while a
// store object lives. cellar_init makes the store object, cellar_add_context opens a directory in
// it as a root folder, and the create calls then hang folders and messages below ids already
// handed out. Each incoming row goes through RowToProps and WriteProps to become one file. The ids
// exist only in memory, so deleting a context forgets them but leaves its files on disk. This
// process-wide path is the last fallback of cellar_init, which copies it, so a later change does
// not reach existing store objects.
std::string g_mapping_path;

// One open folder. Message numbering starts at 1 for each new entry, whatever files the directory
// already holds.
struct Folder {
  std::string dir;
  uint32_t next_message = 1;
  std::set<std::string> created_children;  // directory names made in this context
};

// State of one opened store. Folder ids count up from the root's id, so a root of 100 gives its
// first created folder 101. The map keeps its entries in place when others are added, which the
// root pointer handed out by cellar_add_context depends on.
struct Context {
  std::string owner;
  std::string dir;
  uint64_t root_fid = 0;
  uint64_t next_fid = 0;
  uint64_t next_mid = 1;
  std::map<uint64_t, Folder> folders;
};

// Creates each prefix of the path in turn: "/a/b" tries "/a", then "/a/b". The empty piece before
// the leading slash is skipped, and directories that already exist are accepted.
bool MakeDirs(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    cur = path.substr(0, slash == std::string::npos ? path.size() : slash);
    if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  // mkdir also reports EEXIST for a plain file, so the final path is checked to be a directory.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Lexically normalised absolute path ("." and ".." resolved, no trailing slash).
bool Normalise(const std::string& in, std::string* out) {
  // Relative input is refused, so callers put the working directory in front first. "/a/./b/../c/"
  // leaves the parts a and c and gives "/a/c".
  if (in.empty() || in[0] != '/') return false;
  std::vector<std::string> parts;
  size_t pos = 1;
  while (pos <= in.size()) {
    size_t slash = in.find('/', pos);
    std::string p = in.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (p == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!p.empty() && p != ".") {
      parts.push_back(p);
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  out->clear();
  for (const std::string& p : parts) *out += "/" + p;
  // With no parts left the result is the root itself, not an empty string.
  if (out->empty()) *out = "/";
  return true;
}

// Turns a display name into a single path component: "a/b" becomes "a_b", ".." becomes "_." and an
// empty name becomes "folder".
std::string SafeDirName(const std::string& name) {
  std::string out;
  // The unsigned char matters: bytes from 0x80 up, as in UTF-8 text, would otherwise be negative
  // where char is signed and count as control characters.
  for (unsigned char c : name) out += (c == '/' || c < 0x20 || c == 0x7f) ? '_' : (char)c;
  // Cutting at 200 bytes leaves room for the " (n)" suffix of cellar_folder_create under the usual
  // 255-byte name limit.
  if (out.size() > 200) out.resize(200);
  if (out.empty()) out = "folder";
  if (out[0] == '.') out[0] = '_';
  return out;
}

// Converts a property row into store properties; named properties carry no
// name here and are left out.
mailstore::PropList RowToProps(const struct SRow* row, unsigned* skipped) {
  mailstore::PropList out;
  *skipped = 0;
  // A null row gives an empty list instead of a crash.
  for (uint32_t i = 0; row && i < row->cValues; i++) {
    const struct SPropValue& s = row->lpProps[i];
    uint16_t type = PROP_TYPE(s.ulPropTag);
    if (PROP_ID(s.ulPropTag) >= 0x8000 || !mailstore::KnownType(type)) {
      (*skipped)++;
      continue;
    }
    mailstore::Prop p;
    p.tag = s.ulPropTag;
    const union SPropValue_CTR& v = s.value;
    // Converts one value of type t. The type is a parameter, not taken from the property, because
    // the multi-value branch calls this for each element with the base type.
    auto scalar = [&](uint16_t t, const union SPropValue_CTR& one) {
      mailstore::Value x;
      switch (t) {
        case PT_SHORT:
          x.u = one.i;
          break;
        case PT_LONG:
          x.u = one.l;
          break;
        case PT_ERROR:
          x.u = one.err;
          break;
        case PT_BOOLEAN:
          x.u = one.b ? 1 : 0;
          break;
        case PT_FLOAT:
        case PT_DOUBLE:
        case PT_APPTIME:
          x.f = one.dbl;
          break;
        case PT_CURRENCY:
        case PT_I8:
          x.u = one.d;
          break;
        case PT_SYSTIME:
          // The two halves of the time join into one 64-bit number: high 1 and low 2 give
          // 0x100000002.
          x.u = (uint64_t)one.ft.dwHighDateTime << 32 | one.ft.dwLowDateTime;
          break;
        case PT_CLSID:
          if (one.lpguid) {
            uint8_t w[16];
            GUID_to_wire(one.lpguid, w);
            x.bytes.assign((const char*)w, 16);
          } else {
            // A null GUID still takes 16 bytes, so the stored value keeps its fixed length.
            x.bytes.assign(16, '\0');
          }
          break;
        case PT_STRING8:
          x.bytes = one.lpszA ? one.lpszA : "";
          break;
        case PT_UNICODE:
          x.bytes = one.lpszW ? one.lpszW : "";
          break;
        default:
          // Types without a case of their own are read as counted binary; a null pointer leaves
          // the value empty.
          if (one.bin.lpb) x.bytes.assign((const char*)one.bin.lpb, one.bin.cb);
          break;
      }
      return x;
    };
    if (!(type & MV_FLAG)) {
      p.values.push_back(scalar(type, v));
    } else {
      uint16_t base = type & ~MV_FLAG;
      // The count is read through MVl whatever the element type, which relies on every multi-value
      // struct keeping cValues in the same place.
      for (uint32_t k = 0; k < v.MVl.cValues; k++) {
        // Each element is copied into a single-value union so that the scalar conversion can be
        // shared.
        union SPropValue_CTR one;
        memset(&one, 0, sizeof one);
        switch (base) {
          case PT_SHORT:
            one.i = v.MVi.lpi[k];
            break;
          case PT_LONG:
            one.l = v.MVl.lpl[k];
            break;
          case PT_FLOAT:
          case PT_DOUBLE:
          case PT_APPTIME:
            one.dbl = v.MVdbl.lpdbl[k];
            break;
          case PT_SYSTIME:
            // Multi-value times arrive as 64-bit integers and are split here only for scalar to
            // join them again.
            one.ft.dwLowDateTime = (uint32_t)v.MVi8.lpi8[k];
            one.ft.dwHighDateTime = (uint32_t)(v.MVi8.lpi8[k] >> 32);
            break;
          case PT_CURRENCY:
          case PT_I8:
            one.d = v.MVi8.lpi8[k];
            break;
          case PT_CLSID:
            one.lpguid = &v.MVguid.lpguid[k];
            break;
          case PT_STRING8:
          case PT_UNICODE:
            one.lpszW = v.MVszW.lppszW[k];
            break;
          default:
            one.bin = v.MVbin.lpbin[k];
            break;
        }
        // String elements of both kinds were put in lpszW above, so 8-bit ones are passed as
        // PT_UNICODE to be read from that same member.
        p.values.push_back(scalar(base == PT_STRING8 ? PT_UNICODE : base, one));
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Compares only the id part of the tag, then accepts either string type. An entry of another type
// or with a null pointer is passed over, and no match gives "", which SafeDirName turns into
// "folder".
std::string DisplayName(const struct SRow* row) {
  for (uint32_t i = 0; row && i < row->cValues; i++) {
    const struct SPropValue& s = row->lpProps[i];
    if (PROP_ID(s.ulPropTag) != PROP_ID(PidTagDisplayName)) continue;
    if (PROP_TYPE(s.ulPropTag) == PT_UNICODE && s.value.lpszW) return s.value.lpszW;
    if (PROP_TYPE(s.ulPropTag) == PT_STRING8 && s.value.lpszA) return s.value.lpszA;
  }
  return "";
}

}  // namespace

// The opaque store object of the C interface. Context ids come from a counter that deleting or
// releasing contexts does not reset.
struct cellar_context {
  std::string path;  // mapping path when this store context was made
  std::map<uint32_t, Context> contexts;
  uint32_t next_id = 1;
};

// talloc frees only the raw memory, so the C++ members must be destroyed here or their heap
// storage would leak. Returning 0 lets talloc go on with the free.
static int context_destructor(struct cellar_context* c) {
  c->~cellar_context();
  return 0;
}

// The pointer leads into the map and is good until that context is deleted. A null store gives
// null too, so the folder and message calls report it as not found.
static Context* Find(struct cellar_context* c, uint32_t id) {
  if (c == nullptr) return nullptr;
  auto it = c->contexts.find(id);
  return it == c->contexts.end() ? nullptr : &it->second;
}

static enum cellar_error WriteProps(const std::string& path, const struct SRow* row) {
  unsigned skipped = 0;
  mailstore::PropList props = RowToProps(row, &skipped);
  // Left-out properties are only logged; the rest are still written and the call can succeed.
  if (skipped)
    DEBUG(1,
          ("cellar: %u named or unsupported properties not stored in %s\n", skipped, path.c_str()));
  std::string err;
  const std::string text = mailstore::FormatProps(props);
  // Readers of the store never see half a file.
  if (!vesk::WriteFileAtomically(path, text.data(), text.size(), vesk::OutputFile::kDefaultMode,
                                 &err)) {
    DEBUG(0, ("cellar: %s\n", err.c_str()));
    return CELLAR_ERR_IO;
  }
  return CELLAR_SUCCESS;
}

extern "C" {

enum cellar_error cellar_set_mapping_path(const char* path) {
  if (path == nullptr || *path == '\0') return CELLAR_ERR_INVALID_PARAMETER;
  char cwd[PATH_MAX];
  std::string abs = path;
  if (abs[0] != '/') {
    if (getcwd(cwd, sizeof cwd) == nullptr) return CELLAR_ERR_IO;
    abs = std::string(cwd) + "/" + abs;
  }
  std::string norm;
  if (!Normalise(abs, &norm)) return CELLAR_ERR_INVALID_PARAMETER;
  if (!MakeDirs(norm)) {
    DEBUG(1, ("cellar_set_mapping_path: cannot create %s: %s\n", norm.c_str(), strerror(errno)));
    return CELLAR_ERR_IO;
  }
  // Set only once the directory exists, so a failed call keeps the earlier path.
  g_mapping_path = norm;
  return CELLAR_SUCCESS;
}

// The path argument comes first, then the configuration value, then the path from
// cellar_set_mapping_path. An empty string counts as not given at each stage.
struct cellar_context* cellar_init(TALLOC_CTX* mem_ctx, struct loadparm_context* lp_ctx,
                                   const char* path) {
  std::string base = path ? path : "";
  if (base.empty() && lp_ctx) {
    const char* v = lpcfg_get(lp_ctx, "cellar:mapping path");
    if (v) base = v;
  }
  if (base.empty()) base = g_mapping_path;
  if (base.empty()) {
    DEBUG(1, ("cellar_init: no mapping path set\n"));
    return nullptr;
  }
  void* mem = talloc_size(mem_ctx, sizeof(struct cellar_context));
  if (mem == nullptr) return nullptr;
  talloc_set_name_const(mem, "struct cellar_context");
  // The struct has C++ members, so it needs its constructor run in the talloc memory before any
  // use.
  struct cellar_context* c = new (mem) cellar_context();
  talloc_set_destructor(c, context_destructor);
  c->path = base;
  return c;
}

enum cellar_error cellar_add_context(struct cellar_context* c, const char* owner, const char* uri,
                                     uint64_t fid, uint32_t* context_id, void** root_folder) {
  if (c == nullptr) return CELLAR_ERR_NOT_INITIALIZED;
  if (owner == nullptr || uri == nullptr || context_id == nullptr)
    return CELLAR_ERR_INVALID_PARAMETER;
  static const char kScheme[] = "fspelt://";
  // sizeof counts the terminating null, so one is taken off to compare just the 9 characters of
  // the scheme.
  if (strncmp(uri, kScheme, sizeof kScheme - 1) != 0) return CELLAR_ERR_CONTEXT_FAILED;
  std::string dir, given = uri + sizeof kScheme - 1;
  if (!given.empty() && given[0] != '/') {
    // A relative store directory is taken from the working directory, as the
    // mapping path is.
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return CELLAR_ERR_IO;
    given = std::string(cwd) + "/" + given;
  }
  if (!Normalise(given, &dir)) return CELLAR_ERR_CONTEXT_FAILED;
  std::string base;
  Normalise(c->path, &base);
  // The added slash makes this a match on whole components: with base "/srv/map", "/srv/map/u1"
  // passes, while "/srv/map2" and "/srv/map" itself are refused. Both sides must be normalised
  // first, or a ".." could hide where the directory really lies.
  if (dir.compare(0, base.size() + 1, base + "/") != 0) {
    DEBUG(1, ("cellar_add_context: %s is not below %s\n", dir.c_str(), base.c_str()));
    return CELLAR_ERR_CONTEXT_FAILED;
  }
  if (!MakeDirs(dir)) {
    DEBUG(1, ("cellar_add_context: cannot create %s: %s\n", dir.c_str(), strerror(errno)));
    return CELLAR_ERR_IO;
  }
  uint32_t id = c->next_id++;
  Context& ctx = c->contexts[id];
  ctx.owner = owner;
  ctx.dir = dir;
  ctx.root_fid = fid;
  ctx.next_fid = fid + 1;
  Folder& root = ctx.folders[fid];
  root.dir = dir;
  *context_id = id;
  // Points at the entry inside the context's map, so the caller must not use it after the context
  // is deleted or released.
  if (root_folder) *root_folder = &root;
  return CELLAR_SUCCESS;
}

enum cellar_error cellar_del_context(struct cellar_context* c, uint32_t context_id) {
  if (c == nullptr) return CELLAR_ERR_NOT_INITIALIZED;
  if (c->contexts.erase(context_id) == 0) return CELLAR_ERR_NOT_FOUND;
  return CELLAR_SUCCESS;
}

// Drops all contexts but leaves the store object usable; its memory goes when talloc frees it.
enum cellar_error cellar_release(struct cellar_context* c) {
  if (c == nullptr) return CELLAR_ERR_NOT_INITIALIZED;
  c->contexts.clear();
  return CELLAR_SUCCESS;
}

const char* cellar_errstr(enum cellar_error e) {
  switch (e) {
    case CELLAR_SUCCESS:
      return "Success";
    case CELLAR_ERROR:
      return "Non-specific error";
    case CELLAR_ERR_NO_MEMORY:
      return "No memory available";
    case CELLAR_ERR_NOT_INITIALIZED:
      return "Store not initialized";
    case CELLAR_ERR_INVALID_PARAMETER:
      return "Invalid parameter";
    case CELLAR_ERR_NOT_FOUND:
      return "No such context or folder";
    case CELLAR_ERR_BACKEND_INIT:
      return "Backend initialization failed";
    case CELLAR_ERR_CONTEXT_FAILED:
      return "Creating the context failed (bad URI or outside the mapping path)";
    case CELLAR_ERR_IO:
      return "Store directory could not be written";
  }
  // Reached for values outside the enum, as the switch has no default.
  return "Unknown error";
}

// Accepts any folder id known to the context, the root or one from cellar_folder_create.
enum cellar_error cellar_folder_set_properties(struct cellar_context* c, uint32_t context_id,
                                               uint64_t fid, struct SRow* row) {
  Context* ctx = Find(c, context_id);
  if (ctx == nullptr) return CELLAR_ERR_NOT_FOUND;
  auto it = ctx->folders.find(fid);
  if (it == ctx->folders.end()) return CELLAR_ERR_NOT_FOUND;
  return WriteProps(it->second.dir + "/" + mailstore::kFolderPropsFile, row);
}

enum cellar_error cellar_folder_create(struct cellar_context* c, uint32_t context_id,
                                       uint64_t parent_fid, struct SRow* row, uint64_t* fid) {
  Context* ctx = Find(c, context_id);
  if (ctx == nullptr) return CELLAR_ERR_NOT_FOUND;
  auto it = ctx->folders.find(parent_fid);
  if (it == ctx->folders.end()) return CELLAR_ERR_NOT_FOUND;
  Folder& parent = it->second;
  // Two folders of one copy with the same name get distinct directories; a
  // directory left by an earlier copy is reused.
  std::string base = SafeDirName(DisplayName(row)), name = base;
  // Only names made in this context count as taken: a second "Inbox" becomes "Inbox (2)" and a
  // third "Inbox (3)".
  for (int n = 2; parent.created_children.count(name); n++)
    name = base + " (" + std::to_string(n) + ")";
  std::string dir = parent.dir + "/" + name;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    DEBUG(0, ("cellar_folder_create: %s: %s\n", dir.c_str(), strerror(errno)));
    return CELLAR_ERR_IO;
  }
  parent.created_children.insert(name);
  uint64_t id = ctx->next_fid++;
  Folder& f = ctx->folders[id];
  f.dir = dir;
  enum cellar_error e = WriteProps(dir + "/" + mailstore::kFolderPropsFile, row);
  if (e != CELLAR_SUCCESS) return e;
  if (fid) *fid = id;
  return CELLAR_SUCCESS;
}

enum cellar_error cellar_message_create(struct cellar_context* c, uint32_t context_id,
                                        uint64_t parent_fid, struct SRow* row, uint64_t* mid) {
  Context* ctx = Find(c, context_id);
  if (ctx == nullptr) return CELLAR_ERR_NOT_FOUND;
  auto it = ctx->folders.find(parent_fid);
  if (it == ctx->folders.end()) return CELLAR_ERR_NOT_FOUND;
  char name[32];
  // Zero padding makes name order match creation order, and ten digits hold the largest 32-bit
  // number. The counter moves on before the write, so a failed write leaves a gap.
  snprintf(name, sizeof name, "%010u%s", it->second.next_message++, mailstore::kMessageSuffix);
  enum cellar_error e = WriteProps(it->second.dir + "/" + name, row);
  if (e != CELLAR_SUCCESS) return e;
  // Message ids count across the whole context while file numbers count per folder, so the two
  // generally differ.
  if (mid) *mid = ctx->next_mid++;
  return CELLAR_SUCCESS;
}

}  // extern "C"
