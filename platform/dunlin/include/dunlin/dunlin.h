/* What the Dunlin SMB file server offers its plug-ins and its small programs:
 * status codes, registration of counter backends and VFS modules, command names,
 * parametric options, the allocator, the version text and the debug log. */
#ifndef DUNLIN_DUNLIN_H
#define DUNLIN_DUNLIN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DUNLIN_PUBLIC __attribute__((visibility("default")))

/* ---- status ---------------------------------------------------------------- */

/* A record rather than a bare integer so that a status cannot be mixed up with
 * a count or a boolean by accident. */
typedef struct {
  uint32_t v;
} NTSTATUS;

#ifdef __cplusplus
#define NT_STATUS(x) (NTSTATUS{(uint32_t)(x)})
#else
#define NT_STATUS(x) ((NTSTATUS){(uint32_t)(x)})
#endif
#define NT_STATUS_V(x) ((x).v)
#define NT_STATUS_IS_OK(x) (NT_STATUS_V(x) == 0)
#define NT_STATUS_EQUAL(x, y) (NT_STATUS_V(x) == NT_STATUS_V(y))

#define NT_STATUS_OK NT_STATUS(0x00000000)
#define NT_STATUS_INVALID_PARAMETER NT_STATUS(0xC000000D)
#define NT_STATUS_NO_MEMORY NT_STATUS(0xC0000017)
#define NT_STATUS_OBJECT_TYPE_MISMATCH NT_STATUS(0xC0000024)
#define NT_STATUS_OBJECT_NAME_COLLISION NT_STATUS(0xC0000035)

/* Every plug-in exports this entry; the server calls it once after loading. */
DUNLIN_PUBLIC NTSTATUS dunlin_init_module(void);

/* ---- performance counters --------------------------------------------------- */

#define SMB_PERFCOUNTER_INTERFACE_VERSION 1

struct smb_perfcount_handlers;

/* The server's per-request record. The server owns it; the backend owns what
 * `context` points to. */
struct smb_perfcount_data {
  struct smb_perfcount_handlers* handlers;
  void* context;
};

struct smb_perfcount_handlers {
  void (*perfcount_start)(struct smb_perfcount_data* pcd);
  void (*perfcount_add)(struct smb_perfcount_data* pcd);
  void (*perfcount_set_op)(struct smb_perfcount_data* pcd, int op);
  void (*perfcount_set_subop)(struct smb_perfcount_data* pcd, int subop);
  void (*perfcount_set_ioctl)(struct smb_perfcount_data* pcd, int io_ctl);
  void (*perfcount_set_msglen_in)(struct smb_perfcount_data* pcd, uint64_t in_bytes);
  void (*perfcount_set_msglen_out)(struct smb_perfcount_data* pcd, uint64_t out_bytes);
  void (*perfcount_copy_context)(struct smb_perfcount_data* pcd,
                                 struct smb_perfcount_data* new_pcd);
  void (*perfcount_defer_op)(struct smb_perfcount_data* pcd, struct smb_perfcount_data* def_pcd);
  void (*perfcount_end)(struct smb_perfcount_data* pcd);
};

/* Registers a counter backend under `name`. Only interface version 1 is
 * accepted; a name can be registered once. */
DUNLIN_PUBLIC NTSTATUS smb_register_perfcounter(int interface_version, const char* name,
                                                const struct smb_perfcount_handlers* handlers);

/* ---- VFS -------------------------------------------------------------------- */

#define SMB_VFS_INTERFACE_VERSION 29

typedef char SHADOW_COPY_LABEL[25];

/* Filled by a module's get_shadow_copy_data_fn. The server allocates it with
 * talloc so that a module can hang the label array below it. */
struct shadow_copy_data {
  uint32_t num_volumes;
  SHADOW_COPY_LABEL* labels;
};

struct vfs_fn_pointers;

/* The server's handle on one module instance of a share. */
typedef struct vfs_handle_struct {
  const char* param; /* module name as configured for the share */
  const struct vfs_fn_pointers* fns;
  void* data;
} vfs_handle_struct;

/* The server's record of an open file or directory. */
typedef struct files_struct {
  int fd;
  const char* fsp_name;
} files_struct;

/* Operations a VFS module may provide; a null slot leaves the operation to the
 * next module or to the server itself. */
struct vfs_fn_pointers {
  int (*connect_fn)(struct vfs_handle_struct* handle, const char* service, const char* user);
  void (*disconnect_fn)(struct vfs_handle_struct* handle);
  int (*open_fn)(struct vfs_handle_struct* handle, const char* path, files_struct* fsp, int flags,
                 unsigned int mode);
  int (*close_fn)(struct vfs_handle_struct* handle, files_struct* fsp);
  long (*pread_fn)(struct vfs_handle_struct* handle, files_struct* fsp, void* data, size_t n,
                   int64_t offset);
  long (*pwrite_fn)(struct vfs_handle_struct* handle, files_struct* fsp, const void* data, size_t n,
                    int64_t offset);
  int (*get_shadow_copy_data_fn)(struct vfs_handle_struct* handle, files_struct* fsp,
                                 struct shadow_copy_data* shadow_copy_data, bool labels);
};

/* Registers a VFS module under `name`. Only interface version 29 is accepted;
 * a name can be registered once. */
DUNLIN_PUBLIC NTSTATUS smb_register_vfs(int version, const char* name,
                                        const struct vfs_fn_pointers* fns);

/* ---- SMB command names ------------------------------------------------------ */

/* The command's name from the SMB command table, e.g. "SMB_COM_READ_ANDX" for
 * 0x2E; codes without a command are named "SMBunknown_0xNN", codes outside a
 * byte "SMBunknown". Never null. */
DUNLIN_PUBLIC const char* smb_fn_name(int op);

/* ---- configuration ---------------------------------------------------------- */

/* The parametric option "type:option" as an integer: looked up in service
 * `snum` (numbered from 0 in the order of the share sections), then in
 * [global]; a negative `snum` means [global] only. Unset or not an integer:
 * `def`. */
DUNLIN_PUBLIC int lp_parm_int(int snum, const char* type, const char* option, int def);

/* ---- memory ----------------------------------------------------------------- */

/* Memory to be released with the C library's free(); null when none. */
DUNLIN_PUBLIC void* malloc_(size_t size);

/* ---- version ---------------------------------------------------------------- */

DUNLIN_PUBLIC const char* dunlin_version_string(void);

/* ---- debug log -------------------------------------------------------------- */

#define DBGC_ALL 0
#define DBGC_VFS 1
#define DBGC_PERFCOUNT 2
#define DBGC_COUNT 3

#define MAX_DEBUG_LEVEL 1000

/* Debug level per class; entry DBGC_ALL is the overall level. */
DUNLIN_PUBLIC extern int DEBUGLEVEL_CLASS[DBGC_COUNT];

/* Writes the header line of a message at `level` and answers whether the
 * message's text is to be written. */
DUNLIN_PUBLIC bool dbghdrclass(int level, int cls, const char* location, const char* func);

/* Writes printf-style text of the current message. */
DUNLIN_PUBLIC bool dbgtext(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define DUNLIN_STRINGIFY2(x) #x
#define DUNLIN_STRINGIFY(x) DUNLIN_STRINGIFY2(x)
#ifndef __location__ /* talloc.h has the same definition */
#define __location__ __FILE__ ":" DUNLIN_STRINGIFY(__LINE__)
#endif

/* DEBUG(level, ("format", args...)): one message of the debug log. */
#define DEBUG(level, body)                                                        \
  (void)(((level) <= MAX_DEBUG_LEVEL) && DEBUGLEVEL_CLASS[DBGC_ALL] >= (level) && \
         dbghdrclass((level), DBGC_ALL, __location__, __func__) && (dbgtext body))

#ifdef __cplusplus
}
#endif

#endif /* DUNLIN_DUNLIN_H */
