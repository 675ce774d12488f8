// test.so and snaplabel.so as shared objects: what they export, that they load
// with dlopen into a server process and register what they promise.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>
#include <talloc.h>

#include <set>
#include <sstream>
#include <string>

#include "dunlin/dunlin.h"
#include "dunlin/server.h"
#include "testing/files.h"
#include "testing/program.h"

namespace {

using vtest::RunResult;

// Defined dynamic symbols of a shared object, from nm -D.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  // --defined-only leaves out the symbols the object merely imports, which would otherwise show up
  // as undefined entries.
  RunResult r = vtest::Run({"/usr/bin/nm", "-D", "--defined-only", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> names;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string addr, type, name;
    // Drops lines that do not have all three fields: address, type letter and name.
    if (!(f >> addr >> type >> name)) continue;
    // Initialised and zero-initialised data are alike to a caller.
    if (type == "B") type = "D";
    names.insert(type + " " + name);
  }
  return names;
}

// "T" is a global symbol in the text section. Helpers and tables of the modules sit in unnamed
// namespaces, so a helper moved out of one could appear here and fail the test.
TEST(PluginObjects, ExportOnlyTheirEntry) {
  for (const char* name : {"test.so", "snaplabel.so"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DefinedDynamicSymbols(vtest::LibPath(name)),
              std::set<std::string>{"T dunlin_init_module"});
  }
}

// The sets must be equal, so a new export has to be added to this list and a removed one taken
// out.
TEST(PluginObjects, ServerLibraryExportsTheServerInterface) {
  std::set<std::string> want = {"T smb_register_perfcounter",
                                "T smb_register_vfs",
                                "T smb_fn_name",
                                "T lp_parm_int",
                                "T malloc_",
                                "T dunlin_version_string",
                                "D DEBUGLEVEL_CLASS",
                                "T dbghdrclass",
                                "T dbgtext",
                                "T dunlin_server_load_config",
                                "T dunlin_server_clear_config",
                                "T dunlin_server_set_log_file",
                                "T dunlin_server_set_debug_level",
                                "T dunlin_server_fail_allocs",
                                "T dunlin_server_perfcounter_count",
                                "T dunlin_server_perfcounter_name",
                                "T dunlin_server_find_perfcounter",
                                "T dunlin_server_vfs_count",
                                "T dunlin_server_vfs_name",
                                "T dunlin_server_find_vfs"};
  std::set<std::string> got = DefinedDynamicSymbols(vtest::LibPath("libdunlin.so"));
  // The version node of the map file is an absolute symbol, not code.
  for (auto it = got.begin(); it != got.end();) {
    // erase returns the iterator after the removed element; advancing the erased one would be
    // invalid.
    it = it->rfind("A ", 0) == 0 ? got.erase(it) : std::next(it);
  }
  EXPECT_EQ(got, want);
}

// Returns the status of the first init call and reports a failed load or lookup as an invalid
// parameter. The handle is not closed, because the registered tables live inside the loaded object
// and are used afterwards.
NTSTATUS LoadAndInit(const char* name) {
  // RTLD_NOW resolves all undefined functions at once, so a missing one fails here and not at its
  // first call. RTLD_LOCAL keeps each module's dunlin_init_module out of the global scope.
  void* handle = dlopen(vtest::LibPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle, nullptr) << dlerror();
  if (handle == nullptr) return NT_STATUS_INVALID_PARAMETER;
  auto init = reinterpret_cast<NTSTATUS (*)(void)>(dlsym(handle, "dunlin_init_module"));
  EXPECT_NE(init, nullptr);
  if (init == nullptr) return NT_STATUS_INVALID_PARAMETER;
  NTSTATUS first = init();
  // A second registration of the same name is refused by the server.
  EXPECT_TRUE(NT_STATUS_EQUAL(init(), NT_STATUS_OBJECT_NAME_COLLISION));
  return first;
}

TEST(PluginLoading, TestRegistersTheCounterBackend) {
  NTSTATUS status = LoadAndInit("test.so");
  ASSERT_TRUE(NT_STATUS_IS_OK(status)) << std::hex << NT_STATUS_V(status);
  const smb_perfcount_handlers* h = dunlin_server_find_perfcounter("pc_test");
  ASSERT_NE(h, nullptr);
  // Views the table as an array of function pointers, so a handler slot added later is checked
  // without being named here.
  void (*const* slots)() = reinterpret_cast<void (*const*)()>(h);
  for (size_t i = 0; i < sizeof(*h) / sizeof(void (*)()); ++i) {
    EXPECT_NE(slots[i], nullptr) << "slot " << i;
  }
  // A record without a context is left alone by every handler but start.
  smb_perfcount_data pcd{const_cast<smb_perfcount_handlers*>(h), nullptr};
  h->perfcount_add(&pcd);
  h->perfcount_set_op(&pcd, 4);
  h->perfcount_end(&pcd);
  EXPECT_EQ(pcd.context, nullptr);
  // The counter made by start never gets an op, so end drops it, frees the context and clears the
  // pointer.
  h->perfcount_start(&pcd);
  EXPECT_NE(pcd.context, nullptr);
  h->perfcount_end(&pcd);
  EXPECT_EQ(pcd.context, nullptr);
}

TEST(PluginLoading, SnaplabelRegistersTheVfsModule) {
  NTSTATUS status = LoadAndInit("snaplabel.so");
  ASSERT_TRUE(NT_STATUS_IS_OK(status)) << std::hex << NT_STATUS_V(status);
  const vfs_fn_pointers* fns = dunlin_server_find_vfs("snaplabel");
  ASSERT_NE(fns, nullptr);
  // The module fills in a single operation; the remaining slots stay null from
  // value-initialisation.
  EXPECT_EQ(fns->connect_fn, nullptr);
  EXPECT_EQ(fns->disconnect_fn, nullptr);
  EXPECT_EQ(fns->open_fn, nullptr);
  EXPECT_EQ(fns->close_fn, nullptr);
  EXPECT_EQ(fns->pread_fn, nullptr);
  EXPECT_EQ(fns->pwrite_fn, nullptr);
  ASSERT_NE(fns->get_shadow_copy_data_fn, nullptr);

  // The module ignores both the handle and the file, so their contents do not affect the result.
  vfs_handle_struct handle{"snaplabel", fns, nullptr};
  files_struct fsp{-1, "/srv/a"};
  shadow_copy_data* data = talloc_zero(nullptr, shadow_copy_data);
  ASSERT_NE(data, nullptr);
  data->labels = reinterpret_cast<SHADOW_COPY_LABEL*>(data);  // must be replaced
  // Without labels only the number of copies is reported, and the stale pointer set above must
  // become null.
  EXPECT_EQ(fns->get_shadow_copy_data_fn(&handle, &fsp, data, false), 0);
  EXPECT_EQ(data->num_volumes, 3u);
  EXPECT_EQ(data->labels, nullptr);

  EXPECT_EQ(fns->get_shadow_copy_data_fn(&handle, &fsp, data, true), 0);
  ASSERT_EQ(data->num_volumes, 3u);
  ASSERT_NE(data->labels, nullptr);
  // The array hangs below the record, so freeing the record frees it.
  EXPECT_EQ(talloc_parent(data->labels), data);
  EXPECT_STREQ(talloc_get_name(data->labels), "SHADOW_COPY_LABEL");
  // The exact size shows that three labels were allocated, with no spare element.
  EXPECT_EQ(talloc_get_size(data->labels), 3 * sizeof(SHADOW_COPY_LABEL));
  const char* want[] = {"@GMT-2003.08.05-12.00.00", "@GMT-2003.08.05-12.01.00",
                        "@GMT-2003.08.05-12.02.00"};
  for (int i = 0; i < 3; ++i) {
    // "@GMT-" has 5 characters, the date 10, the dash 1 and the time 8, which makes 24. strnlen
    // stays within one label even if the terminator were missing.
    EXPECT_EQ(strnlen(data->labels[i], sizeof(SHADOW_COPY_LABEL)), 24u);
    EXPECT_STREQ(data->labels[i], want[i]);
  }
  // Takes the label array with it, as its child.
  talloc_free(data);
}

}  // namespace
