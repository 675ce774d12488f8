// Tests of the stand-in runtime: its entry point's record, the string classes,
// the table-driven interface lookup, runnables, the event target and the
// dependent-library list.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TandrilDependentLibs.h"
#include "TandrilFunctions.h"
#include "qxRunnable.h"
#include "qxStrings.h"
#include "qxThreadEventTarget.h"
#include "testing/files.h"
#include "testing/program.h"

namespace {

using vtest::LibDir;

class TempDir : public vtest::TempDir {
 public:
  void Write(const std::string& name, const std::string& text) const {
    vtest::WriteFile(*this / name, text);
  }
};

TEST(KilnLibrary, FillsTheFrozenFunctionsRecord) {
  // RTLD_NOW resolves the library's undefined functions here, so a missing one fails this load and
  // not some later call.
  void* kiln = dlopen((LibDir() + "/libkiln.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(kiln, nullptr) << dlerror();
  auto get = reinterpret_cast<GetFrozenFunctionsFunc>(dlsym(kiln, "QX_GetFrozenFunctions"));
  ASSERT_NE(get, nullptr);
  EXPECT_NE(dlsym(kiln, "QX_KilnVersion"), nullptr);
  EXPECT_EQ(dlsym(kiln, "QX_CStringGetData"), nullptr);  // services go through the record

  TandrilFunctions f;
  // The 0xAB fill means a slot that reads as null below was really written as null by the call.
  memset(&f, 0xAB, sizeof(f));
  f.size = sizeof(f);
  ASSERT_EQ(get(&f, "libkiln.so"), QX_RESULT_OK);
  EXPECT_EQ(f.version, 1u);
  EXPECT_EQ(f.size, sizeof(f));
  EXPECT_EQ(f.init, nullptr);  // services the stand-in does not have are null
  EXPECT_EQ(f.init3, nullptr);
  ASSERT_NE(f.allocFunc, nullptr);
  ASSERT_NE(f.reallocFunc, nullptr);
  ASSERT_NE(f.freeFunc, nullptr);
  char* p = static_cast<char*>(f.allocFunc(4));
  ASSERT_NE(p, nullptr);
  // Four bytes take in the terminator, which the EXPECT_STREQ after the realloc depends on.
  memcpy(p, "abc", 4);
  p = static_cast<char*>(f.reallocFunc(p, 64));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abc");
  f.freeFunc(p);

  // The record's string functions work on the program's string objects.
  qxACString narrow("hello");
  // Cuts the three characters at index 1 of "hello" and puts "ipp" there: "h" + "ipp" + "o" gives
  // "hippo", still five long.
  ASSERT_EQ(f.cstringSetDataRange(narrow, 1, 3, "ipp", 3), QX_RESULT_OK);
  const char* data = nullptr;
  EXPECT_EQ(f.cstringGetData(narrow, &data, nullptr), 5u);
  EXPECT_STREQ(data, "hippo");
  qxACString copy;
  ASSERT_EQ(f.cstringCopy(copy, narrow), QX_RESULT_OK);
  EXPECT_TRUE(copy.Equals(narrow));
  char* clone = f.cstringCloneData(copy);
  EXPECT_STREQ(clone, "hippo");
  // The clone came from the library's allocator, so it goes back through the record's own
  // freeFunc.
  f.freeFunc(clone);
  f.cstringSetIsVoid(copy, true);
  EXPECT_TRUE(f.cstringGetIsVoid(copy));
  EXPECT_EQ(copy.Length(), 0u);

  // The closing 0 is needed: with QX_STRING_UNTERMINATED_LENGTH no count is given, so the end must
  // be found from the data.
  const PRUnichar wide[] = {'w', 0x00E9, 0};
  qxAString s;
  ASSERT_EQ(f.stringSetData(s, wide, QX_STRING_UNTERMINATED_LENGTH), QX_RESULT_OK);
  PRUnichar* mut = nullptr;
  // Grows the string from two characters to three. The first two must survive; the third is filled
  // in by the test before it is read.
  EXPECT_EQ(f.stringGetMutableData(s, 3, &mut), 3u);
  ASSERT_NE(mut, nullptr);
  mut[2] = 'x';
  const PRUnichar* wdata = nullptr;
  EXPECT_EQ(f.stringGetData(s, &wdata, nullptr), 3u);
  EXPECT_EQ(wdata[1], 0x00E9);
  EXPECT_EQ(wdata[2], 'x');
  EXPECT_EQ(wdata[3], 0);

  // A caller with a shorter, older record gets only the slots that fit.
  TandrilFunctions small;
  memset(&small, 0xCD, sizeof(small));
  // A size equal to this slot's offset ends the record just before it, so the slots ahead are
  // filled and this one must keep its 0xCD bytes.
  small.size = offsetof(TandrilFunctions, getServiceManager);
  ASSERT_EQ(get(&small, nullptr), QX_RESULT_OK);
  EXPECT_EQ(small.size, offsetof(TandrilFunctions, getServiceManager));
  EXPECT_EQ(small.init, nullptr);
  EXPECT_EQ(small.shutdown, nullptr);
  unsigned char untouched[sizeof(void*)];
  // Copied out as bytes because the fill pattern is not a pointer value that may be used.
  memcpy(untouched, &small.getServiceManager, sizeof(untouched));
  for (unsigned char b : untouched) EXPECT_EQ(b, 0xCD);

  EXPECT_EQ(get(nullptr, nullptr), QX_RESULT_INVALID_ARG);
  TandrilFunctions tiny;
  // Four bytes end before the first function slot, which is the least size accepted. Only size is
  // set, as the refusal reads nothing else.
  tiny.size = 4;
  EXPECT_EQ(get(&tiny, nullptr), QX_RESULT_INVALID_ARG);
  dlclose(kiln);
}

TEST(KilnStrings, EditsKeepLengthAndTerminator) {
  qxACString s("abc");
  EXPECT_TRUE(s.Append("def"));
  EXPECT_STREQ(s.get(), "abcdef");
  // Removes "cd" at index 2 of "abcdef" and inserts three characters, so the tail "ef" moves from
  // index 4 to 5.
  EXPECT_TRUE(s.Replace(2, 2, "XYZ", 3));
  EXPECT_STREQ(s.get(), "abXYZef");
  EXPECT_TRUE(s.Replace(100, 5, "!", 1));  // a cut past the end is clamped
  EXPECT_STREQ(s.get(), "abXYZef!");
  // The source points into the string being grown, so Append must not read it after the old buffer
  // has been given up or overwritten.
  EXPECT_TRUE(s.Append(s.get(), 2));  // from its own buffer
  EXPECT_STREQ(s.get(), "abXYZef!ab");
  // The explicit length keeps the zero in the middle. The compare below covers four bytes to take
  // in the terminator after "b" as well.
  qxACString embedded("a\0b", 3);
  const char* data = nullptr;
  bool terminated = false;
  EXPECT_EQ(QX_CStringGetData(embedded, &data, &terminated), 3u);
  EXPECT_TRUE(terminated);
  EXPECT_EQ(memcmp(data, "a\0b", 4), 0);
  // An empty string must still give a readable pointer to a terminator, not null.
  qxAString empty;
  const PRUnichar* wdata = nullptr;
  EXPECT_EQ(QX_StringGetData(empty, &wdata), 0u);
  ASSERT_NE(wdata, nullptr);
  EXPECT_EQ(wdata[0], 0);
}

// Two interfaces at different offsets of one object.
class Dual : public qxIRunnable, public qxIEventTarget {
 public:
  qxresult QueryInterface(const qxIID&, void**) override { return QX_RESULT_UNSUPPORTED; }
  qxrefcnt AddRef() override { return ++refs; }
  // Only counts and never deletes, since the test keeps its Dual on the stack.
  qxrefcnt Release() override { return --refs; }
  qxresult Run() override { return QX_RESULT_OK; }
  qxresult PostRunnable(qxIRunnable*, PRUint32) override { return QX_RESULT_OK; }
  qxresult TestOnCurrentThread(bool*) override { return QX_RESULT_OK; }
  qxrefcnt refs = 0;
};

TEST(KilnTableDrivenQI, MatchesByIIDAndAppliesOffset) {
  Dual dual;
  // The cast to the second base moves the pointer to that base's place in the object; the distance
  // from the start is what the table needs.
  const PROffset32 targetOffset =
      static_cast<PROffset32>(reinterpret_cast<char*>(static_cast<qxIEventTarget*>(&dual)) -
                              reinterpret_cast<char*>(&dual));
  // With an offset of zero the lookup could ignore the field and still pass.
  ASSERT_NE(targetOffset, 0);
  const QITableEntry table[] = {
      {&qxIRunnable::IID(), 0},
      {&qxIEventTarget::IID(), targetOffset},
      {&qxISupports::IID(), 0},
      {nullptr, 0},
  };
  void* result = nullptr;
  EXPECT_EQ(QX_TableDrivenQI(&dual, table, qxIEventTarget::IID(), &result), QX_RESULT_OK);
  EXPECT_EQ(result, static_cast<qxIEventTarget*>(&dual));
  // The caller owns a reference for each successful lookup, so the count goes to 1 here and to 2
  // after the next one.
  EXPECT_EQ(dual.refs, 1u);
  EXPECT_EQ(QX_TableDrivenQI(&dual, table, qxIRunnable::IID(), &result), QX_RESULT_OK);
  EXPECT_EQ(result, static_cast<qxIRunnable*>(&dual));
  EXPECT_EQ(dual.refs, 2u);

  const qxIID other = QX_ICLASSINFO_IID;
  // Starts as non-null to show that a failed lookup clears the result, and the count staying at 2
  // shows that it takes no reference.
  result = &dual;
  qxresult rv = QX_TableDrivenQI(&dual, table, other, &result);
  EXPECT_TRUE(QX_FAILED(rv));
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(dual.refs, 2u);
}

// Writes its id to a shared vector when run and bumps a shared counter when destroyed. The counter
// is atomic because the last Release may come from the posting thread or from the target's thread.
class Recorder : public qxRunnable {
 public:
  Recorder(std::vector<int>* order, int id, std::atomic<int>* destroyed)
      : order_(order), id_(id), destroyed_(destroyed) {}
  qxresult Run() override {
    order_->push_back(id_);  // only the target's thread touches it
    return QX_RESULT_OK;
  }

 private:
  // Private, so a Recorder can't live on the stack or be deleted directly; it goes away through
  // Release.
  ~Recorder() override { ++*destroyed_; }
  std::vector<int>* order_;
  int id_;
  std::atomic<int>* destroyed_;
};

// A new runnable starts at count 0. AddRef makes it 1, the two lookups that succeed make it 3 and
// the failed one adds nothing, so the three releases return 2, 1 and 0.
TEST(KilnRunnable, CountsAndAnswersItsInterfaces) {
  std::vector<int> order;
  std::atomic<int> destroyed{0};
  Recorder* r = new Recorder(&order, 1, &destroyed);
  EXPECT_EQ(r->AddRef(), 1u);
  void* result = nullptr;
  ASSERT_EQ(r->QueryInterface(qxIRunnable::IID(), &result), QX_RESULT_OK);
  EXPECT_EQ(result, static_cast<qxIRunnable*>(r));
  ASSERT_EQ(r->QueryInterface(qxISupports::IID(), &result), QX_RESULT_OK);
  EXPECT_TRUE(QX_FAILED(r->QueryInterface(qxIEventTarget::IID(), &result)));
  EXPECT_EQ(r->Release(), 2u);
  EXPECT_EQ(r->Release(), 1u);
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(r->Release(), 0u);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(KilnEventTarget, RunsPostedRunnablesInOrderOnItsThread) {
  qxThreadEventTarget* target = qxThreadEventTarget::Create();
  ASSERT_NE(target, nullptr);
  bool onThread = true;
  ASSERT_EQ(target->TestOnCurrentThread(&onThread), QX_RESULT_OK);
  EXPECT_FALSE(onThread);
  EXPECT_NE(target->ThreadId(), std::this_thread::get_id());

  std::vector<int> order;
  std::atomic<int> destroyed{0};
  const int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    Recorder* r = new Recorder(&order, i, &destroyed);
    // The test needs its own reference while posting: the thread may run and release the runnable
    // before PostRunnable has even returned.
    r->AddRef();
    ASSERT_EQ(target->PostRunnable(r, qxIEventTarget::DISPATCH_NORMAL), QX_RESULT_OK);
    r->Release();
  }
  // Must never run; its id of -1 would show up in the order if it did.
  Recorder* bad = new Recorder(&order, -1, &destroyed);
  bad->AddRef();
  EXPECT_EQ(target->PostRunnable(bad, 7), QX_RESULT_INVALID_ARG);
  EXPECT_EQ(target->PostRunnable(nullptr, 0), QX_RESULT_INVALID_ARG);
  target->Shutdown();  // runs what is queued, then ends the thread
  // Reading the vector without a lock is fine from here on, because Shutdown has joined the thread
  // that wrote it.
  ASSERT_EQ(order.size(), size_t(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(destroyed.load(), kCount);

  // The arguments are valid this time, so the refusal comes from the shutdown state, which is
  // checked after them.
  EXPECT_EQ(target->PostRunnable(bad, 0), QX_RESULT_UNEXPECTED);
  EXPECT_EQ(bad->Release(), 0u);  // the refused post took no reference
  EXPECT_EQ(destroyed.load(), kCount + 1);
  // The loop gave up its own reference before the join, so this one is the last and deletes the
  // target.
  target->Release();
}

TEST(KilnDependentLibs, ListsLibrariesInOrderWithTheirMarks) {
  TempDir dir;
  dir.Write(TANDRIL_DEPENDENT_LIBS_FILE,
            "# runtime libraries\n"
            "preload libone.so\n"
            "\n"
            "load\tlibtwo.so  \r\n"
            "   preload   /abs/libthree.so\n"
            "fetch libbad.so\n"
            "load\n"
            "load lib with space.so\n" +
                std::string("load libzero\0.so\n", 17) + "preload liblast.so");
  std::vector<std::pair<std::string, bool>> seen;
  // The callback gets no context argument and the lambda captures nothing, so it reaches the
  // results through a static pointer.
  static std::vector<std::pair<std::string, bool>>* sink;
  sink = &seen;
  testing::internal::CaptureStderr();
  TandrilGlueLoadDependentLibs(dir.path().c_str(), [](const char* path, bool preload) {
    sink->emplace_back(path, preload);
  });
  std::string err = testing::internal::GetCapturedStderr();
  const std::vector<std::pair<std::string, bool>> expected = {
      {dir.path() + "/libone.so", true},  {dir.path() + "/libtwo.so", false},
      {"/abs/libthree.so", true},         {dir.path() + "/lib with space.so", false},
      {dir.path() + "/liblast.so", true},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_NE(err.find("TandrilGlueLoadDependentLibs: " + dir.path() +
                     "/dependentlibs.list:6: unknown mark \"fetch\""),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("dependentlibs.list:7: no library named"), std::string::npos) << err;
  EXPECT_NE(err.find("dependentlibs.list:9: zero byte in line"), std::string::npos) << err;

  seen.clear();
  TempDir empty;
  TandrilGlueLoadDependentLibs(empty.path().c_str(), [](const char* path, bool preload) {
    sink->emplace_back(path, preload);
  });
  EXPECT_TRUE(seen.empty());  // no list: nothing needed
}

}  // namespace
