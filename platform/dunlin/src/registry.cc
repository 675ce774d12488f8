// Registration of counter backends and VFS modules: plug-ins register from
// their entry, the server looks them up by name afterwards.
#include <string>
#include <vector>

#include "dunlin/dunlin.h"
#include "dunlin/server.h"

namespace {

// Keeps two lists, one of counter backends and one of VFS modules, filled and searched through the
// same templates. A registration passes through add, which checks it and appends the name and the
// table pointer; the server then finds entries by name or walks them by index. The name is copied
// but the table is not, so a plug-in's table must stay in place for as long as it can be looked
// up. Nothing here removes an entry.
template <typename Ops>
struct Registration {
  std::string name;
  const Ops* ops;
};

// Function-local statics: a plug-in may register before this library's own
// static constructors would have run.
std::vector<Registration<smb_perfcount_handlers>>& perfcounters() {
  static std::vector<Registration<smb_perfcount_handlers>> list;
  return list;
}

std::vector<Registration<vfs_fn_pointers>>& vfs_modules() {
  static std::vector<Registration<vfs_fn_pointers>> list;
  return list;
}

template <typename Ops>
const Ops* find(const std::vector<Registration<Ops>>& list, const char* name) {
  if (name == nullptr) return nullptr;
  for (const auto& r : list) {
    // Compares text with case, so "Test" and "test" are two different registrations.
    if (r.name == name) return r.ops;
  }
  return nullptr;
}

template <typename Ops>
NTSTATUS add(std::vector<Registration<Ops>>& list, const char* caller, const char* kind,
             int version, int wanted, const char* name, const Ops* ops) {
  if (name == nullptr || *name == '\0' || ops == nullptr) {
    DEBUG(0, ("%s: %s registration without a name or an operation table\n", caller, kind));
    return NT_STATUS_INVALID_PARAMETER;
  }
  // Checked before the name, so a wrong version is reported as a type mismatch even when the name
  // is already taken.
  if (version != wanted) {
    DEBUG(0, ("%s: %s '%s' was built for interface version %d, this server has version %d\n",
              caller, kind, name, version, wanted));
    return NT_STATUS_OBJECT_TYPE_MISMATCH;
  }
  if (find(list, name) != nullptr) {
    DEBUG(0, ("%s: %s '%s' is already registered\n", caller, kind, name));
    return NT_STATUS_OBJECT_NAME_COLLISION;
  }
  // Copying the name or growing the list can throw. The exception is turned into a status here
  // because the callers use a C interface; the list is left as it was.
  try {
    list.push_back(Registration<Ops>{name, ops});
  } catch (...) {
    return NT_STATUS_NO_MEMORY;
  }
  DEBUG(2, ("%s: registered %s '%s'\n", caller, kind, name));
  return NT_STATUS_OK;
}

}  // namespace

extern "C" {

NTSTATUS smb_register_perfcounter(int interface_version, const char* name,
                                  const struct smb_perfcount_handlers* handlers) {
  return add(perfcounters(), "smb_register_perfcounter", "counter backend", interface_version,
             SMB_PERFCOUNTER_INTERFACE_VERSION, name, handlers);
}

NTSTATUS smb_register_vfs(int version, const char* name, const struct vfs_fn_pointers* fns) {
  return add(vfs_modules(), "smb_register_vfs", "VFS module", version, SMB_VFS_INTERFACE_VERSION,
             name, fns);
}

int dunlin_server_perfcounter_count(void) { return static_cast<int>(perfcounters().size()); }

const char* dunlin_server_perfcounter_name(int i) {
  if (i < 0 || i >= dunlin_server_perfcounter_count()) return nullptr;
  // Points into the list entry, so a later registration that makes the vector grow can invalidate
  // it. Indexes follow the order of registration.
  return perfcounters()[i].name.c_str();
}

const struct smb_perfcount_handlers* dunlin_server_find_perfcounter(const char* name) {
  return find(perfcounters(), name);
}

int dunlin_server_vfs_count(void) { return static_cast<int>(vfs_modules().size()); }

const char* dunlin_server_vfs_name(int i) {
  if (i < 0 || i >= dunlin_server_vfs_count()) return nullptr;
  return vfs_modules()[i].name.c_str();
}

const struct vfs_fn_pointers* dunlin_server_find_vfs(const char* name) {
  // Null when no module has that name.
  return find(vfs_modules(), name);
}

}  // extern "C"
