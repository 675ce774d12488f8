// libquire stand-in: profiles from an ldb database, a session on a local
// mailbox store, folders, contents tables, notifications and FastTransfer
// sources.
#include "quire.h"

#include <crypt.h>
#include <errno.h>
extern "C" {
#include <ldb.h>
}
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "fxstream.h"
#include "mailstore/mailstore.h"

// Root of the library state. It owns the sessions in the list, and MAPIUninitialize deletes them
// together with the memory under mem.
struct mapi_context {
  TALLOC_CTX* mem = nullptr;  // owns the ldb handle and strings handed out
  struct ldb_context* ldb = nullptr;
  std::string profdb;
  bool dumpdata = false;
  std::vector<struct mapi_session*> sessions;
};

// One log-on to one mailbox. It points back to its context without owning it and is valid until
// that context is torn down.
struct mapi_session {
  struct mapi_context* ctx = nullptr;
  std::string profile;
  std::string mailbox;            // root directory of the mailbox store
  std::set<std::string> watched;  // message files of the receive folder
  // False means that watched holds no usable baseline yet; the next RegisterAsyncNotification then
  // takes one before comparing.
  bool watch_valid = false;
};

namespace {

enum ObjectKind { kStore = 1, kFolder, kTable, kFxSource };

// State behind an mapi_object_t, shared by the four kinds. The kind decides which fields carry
// meaning, and it has no default, so whoever creates an object has to set it.
struct QuireObject {
  ObjectKind kind;
  std::string path;     // store root or folder directory
  std::string relpath;  // folder path inside the mailbox
  uint32_t rows = 0;    // contents table
  quire::FxStream fx;   // FastTransfer source
  // Offset of the first byte not yet handed out by FXGetBuffer.
  size_t fx_pos = 0;
  // Backs the blob that FXGetBuffer returns, so its bytes outlive the call.
  std::string last_buffer;
};

const uint16_t kDefaultBufferSize = 0x7c00;

// Used before store operations to tell a vanished mailbox from a missing item. A symbolic link to
// a directory passes, because stat follows links.
bool Reachable(const std::string& dir) {
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives the state behind a handle only if it is of the expected kind. A null, released or
// differently typed handle gives null, which the callers report as an invalid parameter.
QuireObject* Obj(mapi_object_t* o, ObjectKind kind) {
  if (o == nullptr || o->private_data == nullptr) return nullptr;
  QuireObject* q = static_cast<QuireObject*>(o->private_data);
  return q->kind == kind ? q : nullptr;
}

// Hands q over to the handle, which frees it on release. The handle's previous content is released
// first, so it must have been through mapi_object_init; random bytes there would be deleted as a
// pointer.
void SetObject(mapi_object_t* o, struct mapi_session* s, uint64_t id, QuireObject* q) {
  mapi_object_release(o);
  o->session = s;
  o->id = id;
  o->store = q->kind == kStore;
  static uint32_t next_handle = 1;
  o->handle = next_handle++;
  o->private_data = q;
}

// Reads a text file's first line, without the newline.
std::string FirstLine(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return "";
  char buf[4096];
  std::string line;
  // One read takes at most 4095 characters, so a longer line is cut. An empty or unreadable file
  // gives an empty string.
  if (fgets(buf, sizeof buf, f) != nullptr) line = buf;
  fclose(f);
  // Trailing spaces go as well, so a stray blank in a settings file does not become part of a
  // folder name.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

// Folder path (relative to the mailbox) of the receive folder.
std::string ReceiveFolderPath(const std::string& mailbox) {
  std::string rel = FirstLine(mailbox + "/receive-folder");
  if (rel.empty()) rel = "Inbox";
  return rel;
}

// Accepts paths that stay below the mailbox by their spelling: "Inbox/Work" passes, while "/x",
// "a//b" and "../x" fail. The empty path stands for the mailbox root. Names starting with a dot
// are refused as a group, which covers "." and "..".
bool SafeRelPath(const std::string& rel) {
  if (rel.empty()) return true;
  if (rel[0] == '/') return false;
  size_t pos = 0;
  // The bound includes the end of the string so that a trailing slash is caught: for "a/" the
  // second round starts at 2, finds an empty part and refuses the path.
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    std::string part =
        rel.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (part.empty() || part[0] == '.') return false;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return true;
}

// Finds the folder with the given id below mailbox; depth-first.
bool FindFolder(const std::string& mailbox, const std::string& rel, uint64_t fid, int depth,
                std::string* found) {
  // Ids are computed from the relative path, so a folder is recognised without opening it, and the
  // walk has to build paths the same way as GetDefaultFolder does.
  if (mailstore::FolderIdForPath(rel) == fid) {
    *found = rel;
    return true;
  }
  // Stops runaway descent, for instance through a symbolic link that points back up the tree.
  if (depth > 64) return false;
  std::vector<std::string> subs;
  std::string err;
  // A folder that cannot be listed counts as not containing the id, and the search goes on with
  // its siblings.
  if (!mailstore::ListFolder(rel.empty() ? mailbox : mailbox + "/" + rel, &subs, nullptr, &err))
    return false;
  for (const std::string& s : subs)
    if (FindFolder(mailbox, rel.empty() ? s : rel + "/" + s, fid, depth + 1, found)) return true;
  return false;
}

bool SnapshotMessages(const std::string& dir, std::set<std::string>* out) {
  std::vector<std::string> msgs;
  std::string err;
  if (!mailstore::ListFolder(dir, nullptr, &msgs, &err)) return false;
  // Cleared only after the listing succeeded, so a failure leaves the caller's set as it was.
  out->clear();
  out->insert(msgs.begin(), msgs.end());
  return true;
}

long EnvMillis(const char* name, long def) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return def;
  char* end = nullptr;
  long ms = strtol(v, &end, 10);
  // Text after the number or a negative number selects the default: "250" gives 250, while "250ms"
  // and "-1" give def.
  return (*end == '\0' && ms >= 0) ? ms : def;
}

// Constant-time comparison of two hash texts.
bool SameText(const char* a, const char* b) {
  size_t na = strlen(a), nb = strlen(b);
  // A length difference already settles the result, yet the loop still runs over the common part
  // and has no early exit, so the time does not show where the texts first differ.
  unsigned char diff = (unsigned char)(na != nb);
  for (size_t i = 0; i < na && i < nb; i++) diff |= (unsigned char)(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Opens the profile database and creates the context that the other calls need. The output pointer
// is set to null first and filled in at the very end, so a failed call leaves no half-built
// context behind.
MAPISTATUS MAPIInitialize(struct mapi_context** out, const char* profiledb) {
  if (out == nullptr || profiledb == nullptr || *profiledb == '\0') return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (access(profiledb, R_OK) != 0) {
    DEBUG(1, ("MAPIInitialize: profile database %s: %s\n", profiledb, strerror(errno)));
    return errno == ENOENT ? MAPI_E_NOT_FOUND : MAPI_E_NO_ACCESS;
  }
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime cannot load ldb's modules with RTLD_DEEPBIND.
  setenv("LDB_MODULES_DISABLE_DEEPBIND", "1", 0);
#endif
  mapi_context* ctx = new mapi_context;
  // Parent of the ldb handle and of later allocations, so freeing this one block releases them
  // together.
  ctx->mem = talloc_named_const(nullptr, 0, "mapi_context");
  ctx->profdb = profiledb;
  ctx->ldb = ldb_init(ctx->mem, nullptr);
  if (ctx->mem == nullptr || ctx->ldb == nullptr) {
    talloc_free(ctx->mem);
    delete ctx;
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  // Opened read-only and without creating it, so a mistyped path cannot leave an empty database
  // behind.
  int ret = ldb_connect(ctx->ldb, profiledb, LDB_FLG_RDONLY | LDB_FLG_DONT_CREATE_DB, nullptr);
  if (ret != LDB_SUCCESS) {
    DEBUG(1, ("MAPIInitialize: cannot open profile database %s: %s\n", profiledb,
              ldb_errstring(ctx->ldb)));
    // Comes after the log line because the error text belongs to the ldb handle freed here.
    talloc_free(ctx->mem);
    delete ctx;
    return MAPI_E_NOT_INITIALIZED;
  }
  *out = ctx;
  return MAPI_E_SUCCESS;
}

// Ends the life of the sessions and of the profile names handed out by GetDefaultProfile. Object
// handles are not tracked here; releasing them stays with the caller and does not touch the
// session.
void MAPIUninitialize(struct mapi_context* ctx) {
  if (ctx == nullptr) return;
  for (mapi_session* s : ctx->sessions) delete s;
  talloc_free(ctx->mem);
  delete ctx;
}

MAPISTATUS SetMAPIDumpData(struct mapi_context* ctx, bool flag) {
  if (ctx == nullptr) return MAPI_E_NOT_INITIALIZED;
  ctx->dumpdata = flag;
  return MAPI_E_SUCCESS;
}

// The level goes to the logging library and is not kept in the context, which is only checked for
// null.
MAPISTATUS SetMAPIDebugLevel(struct mapi_context* ctx, uint32_t level) {
  if (ctx == nullptr) return MAPI_E_NOT_INITIALIZED;
  debug_set_level((int)level);
  return MAPI_E_SUCCESS;
}

// On success the caller owns the result and has to free it; it is allocated under the context, so
// it would otherwise stay until the context goes.
static MAPISTATUS SearchProfiles(struct mapi_context* ctx, const char* filter,
                                 struct ldb_result** res) {
  static const char* const attrs[] = {"cn", "password", "default", "mailbox", nullptr};
  // The filter is passed as an argument to "%s", so a percent sign inside it is not taken as a
  // format.
  int ret = ldb_search(ctx->ldb, ctx->mem, res, nullptr, LDB_SCOPE_SUBTREE, attrs, "%s", filter);
  if (ret != LDB_SUCCESS) {
    DEBUG(1, ("profile search failed: %s\n", ldb_errstring(ctx->ldb)));
    return MAPI_E_CALL_FAILED;
  }
  return MAPI_E_SUCCESS;
}

// An entry counts as a profile if it has the profile class or a mailbox attribute. The name
// returned belongs to the context, so the caller need not free it.
MAPISTATUS GetDefaultProfile(struct mapi_context* ctx, char** profname) {
  if (ctx == nullptr) return MAPI_E_NOT_INITIALIZED;
  if (profname == nullptr) return MAPI_E_INVALID_PARAMETER;
  struct ldb_result* res = nullptr;
  MAPISTATUS st = SearchProfiles(ctx,
                                 "(&(|(objectClass=profile)(mailbox=*))"
                                 "(|(default=TRUE)(default=true)(default=True)(default=1)))",
                                 &res);
  if (st != MAPI_E_SUCCESS) return st;
  if (res->count == 0) {
    talloc_free(res);
    return MAPI_E_NOT_FOUND;
  }
  if (res->count > 1)
    DEBUG(1, ("GetDefaultProfile: %u profiles are marked default, using the first\n", res->count));
  const char* name = ldb_msg_find_attr_as_string(res->msgs[0], "cn", nullptr);
  if (name == nullptr) {
    talloc_free(res);
    return MAPI_E_NOT_FOUND;
  }
  *profname = talloc_strdup(ctx->mem, name);
  // Has to follow the copy, since the name points into the search result.
  talloc_free(res);
  return *profname ? MAPI_E_SUCCESS : MAPI_E_NOT_ENOUGH_MEMORY;
}

// Finds the profile, checks the password, then checks the mailbox. The session joins the context's
// list only after those steps have passed, so the failure paths clean up what they created
// themselves.
MAPISTATUS MapiLogonEx(struct mapi_context* ctx, struct mapi_session** session,
                       const char* profname, const char* password) {
  if (ctx == nullptr) return MAPI_E_NOT_INITIALIZED;
  if (session == nullptr || profname == nullptr) return MAPI_E_INVALID_PARAMETER;
  TALLOC_CTX* tmp = talloc_new(ctx->mem);
  // Escapes characters with a meaning in a search filter, so a name such as "a*" is looked up
  // literally and not as a wildcard.
  char* enc = ldb_binary_encode_string(tmp, profname);
  char* filter =
      talloc_asprintf(tmp, "(&(cn=%s)(|(objectClass=profile)(mailbox=*)))", enc ? enc : "");
  struct ldb_result* res = nullptr;
  MAPISTATUS st = filter ? SearchProfiles(ctx, filter, &res) : MAPI_E_NOT_ENOUGH_MEMORY;
  if (st != MAPI_E_SUCCESS) {
    talloc_free(tmp);
    return st;
  }
  // Several matches are refused just like none, because nothing tells which of them is meant.
  if (res->count != 1) {
    DEBUG(1, ("MapiLogonEx: profile %s not found\n", profname));
    talloc_free(res);
    talloc_free(tmp);
    return MAPI_E_NOT_FOUND;
  }
  const char* stored = ldb_msg_find_attr_as_string(res->msgs[0], "password", nullptr);
  const char* mailbox = ldb_msg_find_attr_as_string(res->msgs[0], "mailbox", nullptr);
  bool ok = true;
  if (stored != nullptr) {
    if (stored[0] != '$') {
      // Profiles keep only a crypt(3) hash; a clear-text value is refused so
      // that it gets replaced rather than silently trusted.
      DEBUG(0, ("MapiLogonEx: profile %s stores its password in clear text; store a crypt(3) "
                "hash instead (openssl passwd -6)\n",
                profname));
      ok = false;
    } else if (password == nullptr) {
      ok = false;
    } else {
      // Allocated under tmp because the structure is large for the stack, and zeroed because
      // crypt_r expects that before its first use.
      struct crypt_data* cd = talloc_zero(tmp, struct crypt_data);
      // The stored hash doubles as the setting: crypt_r takes the method and salt from its start,
      // so the same password produces the same text.
      const char* h = cd ? crypt_r(password, stored, cd) : nullptr;
      // crypt can report failure by a text starting with '*' as well as by null, so both are ruled
      // out before the comparison.
      ok = h != nullptr && h[0] != '*' && SameText(h, stored);
    }
  }
  if (!ok) {
    DEBUG(1, ("MapiLogonEx: log-on to profile %s refused\n", profname));
    talloc_free(res);
    talloc_free(tmp);
    return MAPI_E_LOGON_FAILED;
  }
  if (mailbox == nullptr || *mailbox == '\0') {
    DEBUG(1, ("MapiLogonEx: profile %s names no mailbox\n", profname));
    talloc_free(res);
    talloc_free(tmp);
    return MAPI_E_NOT_FOUND;
  }
  // The profile and mailbox texts are copied into the session before the search result that holds
  // them is freed.
  mapi_session* s = new mapi_session;
  s->ctx = ctx;
  s->profile = profname;
  s->mailbox = mailbox;
  talloc_free(res);
  talloc_free(tmp);
  if (!Reachable(s->mailbox)) {
    DEBUG(1, ("MapiLogonEx: mailbox %s of profile %s is not reachable\n", s->mailbox.c_str(),
              profname));
    delete s;
    return MAPI_E_NETWORK_ERROR;
  }
  DEBUG(3, ("MapiLogonEx: profile %s, mailbox %s\n", profname, s->mailbox.c_str()));
  // Records the messages already present, so that the first wait reports changes since log-on. If
  // the folder cannot be listed, log-on still succeeds and the baseline is taken later.
  std::string rel = ReceiveFolderPath(s->mailbox);
  if (SafeRelPath(rel)) s->watch_valid = SnapshotMessages(s->mailbox + "/" + rel, &s->watched);
  ctx->sessions.push_back(s);
  *session = s;
  return MAPI_E_SUCCESS;
}

// Clears without freeing, so it is meant for a fresh handle; on one in use it would lose the state
// behind it.
void mapi_object_init(mapi_object_t* obj) {
  if (obj == nullptr) return;
  memset(obj, 0, sizeof *obj);
}

void mapi_object_release(mapi_object_t* obj) {
  if (obj == nullptr) return;
  delete static_cast<QuireObject*>(obj->private_data);
  // Zeroing the handle makes a second release harmless, since deleting a null pointer does
  // nothing.
  memset(obj, 0, sizeof *obj);
}

MAPISTATUS OpenMsgStore(struct mapi_session* s, mapi_object_t* obj_store) {
  if (s == nullptr || obj_store == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (!Reachable(s->mailbox)) return MAPI_E_NETWORK_ERROR;
  QuireObject* q = new QuireObject;
  q->kind = kStore;
  q->path = s->mailbox;
  SetObject(obj_store, s, 0, q);
  return MAPI_E_SUCCESS;
}

MAPISTATUS GetDefaultFolder(mapi_object_t* obj_store, mapi_id_t* folder, uint32_t id) {
  QuireObject* q = Obj(obj_store, kStore);
  if (q == nullptr || folder == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (!Reachable(q->path)) return MAPI_E_NETWORK_ERROR;
  std::string rel;
  switch (id) {
    case olFolderTopInformationStore:
      rel = "";
      break;
    case olFolderInbox:
      // The inbox is whatever folder the mailbox names for receiving, while the other cases have
      // fixed directory names.
      rel = ReceiveFolderPath(q->path);
      break;
    case 3:
      rel = "Deleted Items";
      break;
    case 4:
      rel = "Outbox";
      break;
    case 5:
      rel = "Sent Items";
      break;
    case 9:
      rel = "Calendar";
      break;
    case 10:
      rel = "Contacts";
      break;
    case 16:
      rel = "Drafts";
      break;
    default:
      return MAPI_E_NOT_FOUND;
  }
  // The root has no relative path and is checked by the store directory itself. A default folder
  // that does not exist on disk is reported as not found, not created.
  if (!SafeRelPath(rel) || !Reachable(rel.empty() ? q->path : q->path + "/" + rel))
    return MAPI_E_NOT_FOUND;
  *folder = mailstore::FolderIdForPath(rel);
  return MAPI_E_SUCCESS;
}

// The unnamed message class argument has no effect: the inbox is returned for any class.
MAPISTATUS GetReceiveFolder(mapi_object_t* obj_store, mapi_id_t* folder, const char*) {
  return GetDefaultFolder(obj_store, folder, olFolderInbox);
}

MAPISTATUS OpenFolder(mapi_object_t* obj_store, mapi_id_t id, mapi_object_t* obj_folder) {
  QuireObject* st = Obj(obj_store, kStore);
  if (st == nullptr || obj_folder == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (!Reachable(st->path)) return MAPI_E_NETWORK_ERROR;
  std::string rel;
  // The search starts at the mailbox root and computes ids on the way down, so opening a folder
  // can mean walking much of the tree.
  if (!FindFolder(st->path, "", id, 0, &rel)) return MAPI_E_NOT_FOUND;
  QuireObject* q = new QuireObject;
  q->kind = kFolder;
  q->relpath = rel;
  q->path = rel.empty() ? st->path : st->path + "/" + rel;
  SetObject(obj_folder, obj_store->session, id, q);
  return MAPI_E_SUCCESS;
}

// Counts the messages once. The table keeps that number, and messages arriving later do not change
// it.
MAPISTATUS GetContentsTable(mapi_object_t* obj_container, mapi_object_t* obj_table, uint8_t,
                            uint32_t* RowCount) {
  QuireObject* f = Obj(obj_container, kFolder);
  if (f == nullptr || obj_table == nullptr) return MAPI_E_INVALID_PARAMETER;
  long n = mailstore::CountMessages(f->path);
  if (n < 0) return MAPI_E_NETWORK_ERROR;
  QuireObject* q = new QuireObject;
  q->kind = kTable;
  q->rows = (uint32_t)n;
  SetObject(obj_table, obj_container->session, obj_container->id, q);
  if (RowCount) *RowCount = q->rows;
  return MAPI_E_SUCCESS;
}

// Blocks while polling the receive folder until its set of message files changes or the time runs
// out. Running out of time is also a success, with a mask of 0, so callers have to look at the
// mask.
MAPISTATUS RegisterAsyncNotification(struct mapi_session* s, uint32_t* ulEventMask) {
  if (s == nullptr || ulEventMask == nullptr) return MAPI_E_INVALID_PARAMETER;
  *ulEventMask = 0;
  // A value of 0 makes a single check without sleeping.
  long wait_ms = EnvMillis("QUIRE_NOTIFY_WAIT_MS", 5000);
  const long kPollMs = 50;
  long waited = 0;
  for (;;) {
    if (!Reachable(s->mailbox)) {
      DEBUG(1,
            ("RegisterAsyncNotification: mailbox %s is no longer reachable\n", s->mailbox.c_str()));
      return MAPI_E_NETWORK_ERROR;
    }
    // Read again in each round, so a changed receive folder setting takes effect during a wait.
    std::string rel = ReceiveFolderPath(s->mailbox);
    std::set<std::string> now;
    if (!SafeRelPath(rel) || !SnapshotMessages(s->mailbox + "/" + rel, &now)) {
      DEBUG(1,
            ("RegisterAsyncNotification: receive folder %s is no longer reachable\n", rel.c_str()));
      return MAPI_E_NETWORK_ERROR;
    }
    // Without a baseline, the messages found now become it, so they are not reported as new.
    if (!s->watch_valid) {
      s->watched = now;
      s->watch_valid = true;
    }
    uint32_t mask = 0;
    // The two loops can both set a bit: a renamed file is missing under its old name and new under
    // the other, which reports new mail and a deletion together.
    for (const std::string& m : now)
      if (s->watched.count(m) == 0) mask |= fnevNewMail;
    for (const std::string& m : s->watched)
      if (now.count(m) == 0) mask |= fnevObjectDeleted;
    if (mask != 0) {
      // The current set becomes the baseline, so a change is reported once and the next call waits
      // for a further one.
      s->watched.swap(now);
      *ulEventMask = mask;
      return MAPI_E_SUCCESS;
    }
    if (waited >= wait_ms) return MAPI_E_SUCCESS;
    // Shortens the last sleep to what is left: a wait of 120 ms sleeps 50, 50 and 20. Time spent
    // scanning the folder is not counted.
    long step = wait_ms - waited < kPollMs ? wait_ms - waited : kPollMs;
    struct timespec ts = {step / 1000, (step % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
    waited += step;
  }
}

// Loads the folder and builds the complete stream in memory before returning. FXGetBuffer then
// only cuts pieces from it, so later changes in the store do not show up in a running transfer.
MAPISTATUS FXCopyFolder(mapi_object_t* obj_folder, uint8_t copyFlags, uint8_t sendOptions,
                        mapi_object_t* obj_source_context) {
  QuireObject* f = Obj(obj_folder, kFolder);
  if (f == nullptr || obj_source_context == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (!(sendOptions & FastTransfer_Unicode)) {
    // Only the Unicode form is produced.
    DEBUG(1, ("FXCopyFolder: only the Unicode send option is supported\n"));
    return MAPI_E_NO_SUPPORT;
  }
  if (!Reachable(f->path)) return MAPI_E_NETWORK_ERROR;
  quire::FolderNode top;
  std::string err;
  // Fallback name for a folder that stores none. Only the last path part is kept, so "Inbox/Work"
  // becomes "Work".
  std::string display = f->relpath.empty() ? "Top of Information Store" : f->relpath;
  size_t slash = display.rfind('/');
  if (slash != std::string::npos) display = display.substr(slash + 1);
  bool subfolders = (copyFlags & FastTransferCopyFolder_CopySubfolders) != 0;
  if (!quire::LoadFolderTree(f->path, display, subfolders, &top, &err)) {
    DEBUG(0, ("FXCopyFolder: %s\n", err.c_str()));
    return MAPI_E_CORRUPT_DATA;
  }
  QuireObject* q = new QuireObject;
  q->kind = kFxSource;
  quire::WriteFolderCopyStream(top, subfolders, &q->fx);
  SetObject(obj_source_context, obj_folder->session, obj_folder->id, q);
  return MAPI_E_SUCCESS;
}

// Hands out the next piece of the stream. With 70000 bytes and maxSize 0, three calls return
// 31744, 31744 and 6512 bytes, the last marked done. A further call returns an empty piece, again
// marked done.
MAPISTATUS FXGetBuffer(mapi_object_t* obj_source_context, uint16_t maxSize,
                       enum TransferStatus* transferStatus, uint16_t* progressStepCount,
                       uint16_t* totalStepCount, DATA_BLOB* blob) {
  QuireObject* q = Obj(obj_source_context, kFxSource);
  if (q == nullptr || transferStatus == nullptr || blob == nullptr) return MAPI_E_INVALID_PARAMETER;
  size_t size = maxSize ? maxSize : kDefaultBufferSize;
  size_t total = q->fx.bytes.size();
  size_t n = total - q->fx_pos < size ? total - q->fx_pos : size;
  q->last_buffer.assign(q->fx.bytes, q->fx_pos, n);
  q->fx_pos += n;
  // Points into the source object, so the data is valid until the next call on it or its release,
  // and the caller must not free it.
  blob->data = (uint8_t*)q->last_buffer.data();
  blob->length = n;
  *transferStatus = q->fx_pos >= total ? TransferStatus_Done : TransferStatus_Partial;
  // One step per folder or message, counted once its start has been sent.
  size_t steps = q->fx.step_offsets.size(), done = 0;
  while (done < steps && q->fx.step_offsets[done] < q->fx_pos) done++;
  // The counters are 16 bits wide, so larger numbers are held at 65535 and do not wrap round to a
  // small value.
  if (progressStepCount) *progressStepCount = (uint16_t)(done > 0xffff ? 0xffff : done);
  if (totalStepCount) *totalStepCount = (uint16_t)(steps > 0xffff ? 0xffff : steps);
  mapi_session* s = obj_source_context->session;
  if (s && s->ctx && s->ctx->dumpdata) {
    fprintf(stderr, "FXGetBuffer: %zu bytes\n", n);
    for (size_t i = 0; i < n; i += 16) {
      // The position has already moved past this piece, so n is subtracted to print offsets within
      // the whole stream.
      fprintf(stderr, "  %08zx ", q->fx_pos - n + i);
      for (size_t j = i; j < i + 16 && j < n; j++) fprintf(stderr, " %02x", blob->data[j]);
      fprintf(stderr, "\n");
    }
  }
  return MAPI_E_SUCCESS;
}
