// Tests of GenericClassInfo's answers, from its record or fixed.
#include <gtest/gtest.h>
#include <string.h>

#include "GenericClassInfo.h"

namespace {

// Checks GenericClassInfo through its qxIClassInfo interface against two constant records. The
// stub functions held in the records note the arguments they receive in these globals and return
// distinctive codes, so a test can show that a call was forwarded with the caller's own pointers
// and that its result came back unaltered. The other tests cover the answers that do not depend on
// the record, interface lookup, and reference counting on an object that lives on the stack.
PRUint32* gCountSeen;
qxIID*** gArraySeen;
PRUint32 gLanguageSeen;
qxISupports** gHelperSeen;

// Sets the count to 3 without touching *array; the test compares only the count and the pointers,
// so no array has to be built or freed.
qxresult GetInterfaces(PRUint32* countp, qxIID*** array) {
  gCountSeen = countp;
  gArraySeen = array;
  *countp = 3;
  return 0x00460001u;  // a success code of its own, passed through
}

// Writes null over a pointer the test preset to a non-null value, so the null seen afterwards
// shows that this function was reached.
qxresult GetHelper(PRUint32 language, qxISupports** helper) {
  gLanguageSeen = language;
  gHelperSeen = helper;
  *helper = nullptr;
  return 0x80AA0002u;
}

const GenericClassInfo::ClassInfoData kWithHelper = {
    GetInterfaces,
    GetHelper,
    0x8000000Bu,
    {0x01234567, 0x89ab, 0xcdef, {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}}};
// The null helper function is what makes GetHelperForLanguage answer QX_RESULT_UNSUPPORTED, where
// the first record has the call forwarded.
const GenericClassInfo::ClassInfoData kWithoutHelper = {
    GetInterfaces, nullptr, 0, {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}}};

TEST(TypeMeta, AnswersFromTheRecord) {
  GenericClassInfo info(&kWithHelper);
  qxIClassInfo* ci = &info;

  PRUint32 count = 0;
  qxIID** array = nullptr;
  EXPECT_EQ(ci->GetInterfaces(&count, &array), 0x00460001u);
  EXPECT_EQ(gCountSeen, &count);
  EXPECT_EQ(gArraySeen, &array);
  EXPECT_EQ(count, 3u);

  qxISupports* helper = &info;
  EXPECT_EQ(ci->GetHelperForLanguage(7, &helper), 0x80AA0002u);
  EXPECT_EQ(gLanguageSeen, 7u);
  EXPECT_EQ(gHelperSeen, &helper);
  EXPECT_EQ(helper, nullptr);

  PRUint32 flags = 0;
  EXPECT_EQ(ci->GetFlags(&flags), QX_RESULT_OK);
  EXPECT_EQ(flags, 0x8000000Bu);

  qxCID cid;
  // The 0xEE fill keeps the comparison from succeeding on leftover stack contents.
  memset(&cid, 0xEE, sizeof(cid));
  EXPECT_EQ(ci->GetClassIDNoAlloc(&cid), QX_RESULT_OK);
  EXPECT_EQ(memcmp(&cid, &kWithHelper.cid, sizeof(qxCID)), 0);
  EXPECT_TRUE(cid.Equals(kWithHelper.cid));
}

TEST(TypeMeta, FixedAnswers) {
  GenericClassInfo info(&kWithoutHelper);
  qxIClassInfo* ci = &info;
  // Only lends a non-null address to the out pointers below; nothing is read through the cast
  // pointers.
  char marker = 0;

  qxISupports* helper = reinterpret_cast<qxISupports*>(&marker);
  EXPECT_EQ(ci->GetHelperForLanguage(1, &helper), QX_RESULT_UNSUPPORTED);
  EXPECT_EQ(helper, reinterpret_cast<qxISupports*>(&marker));  // left as it was

  // Unlike the helper pointer above, these out pointers must come back null although the call
  // fails, so each starts out non-null.
  char* text = &marker;
  EXPECT_EQ(ci->GetContractID(&text), QX_RESULT_UNSUPPORTED);
  EXPECT_EQ(text, nullptr);
  text = &marker;
  EXPECT_EQ(ci->GetClassDescription(&text), QX_RESULT_UNSUPPORTED);
  EXPECT_EQ(text, nullptr);
  qxCID* classid = reinterpret_cast<qxCID*>(&marker);
  EXPECT_EQ(ci->GetClassID(&classid), QX_RESULT_UNSUPPORTED);  // even though the record has one
  EXPECT_EQ(classid, nullptr);

  PRUint32 language = 99;
  EXPECT_EQ(ci->GetImplementationLanguage(&language), QX_RESULT_OK);
  EXPECT_EQ(language, 1u);
  PRUint32 flags = 99;
  EXPECT_EQ(ci->GetFlags(&flags), QX_RESULT_OK);
  EXPECT_EQ(flags, 0u);
  qxCID cid;
  EXPECT_EQ(ci->GetClassIDNoAlloc(&cid), QX_RESULT_OK);
  EXPECT_TRUE(cid.Equals(kWithoutHelper.cid));
}

TEST(TypeMeta, InterfacesAndCounting) {
  GenericClassInfo info(&kWithHelper);
  qxISupports* supports = &info;
  void* result = nullptr;
  EXPECT_EQ(supports->QueryInterface(qxIClassInfo::IID(), &result), QX_RESULT_OK);
  EXPECT_EQ(result, static_cast<qxIClassInfo*>(&info));
  result = nullptr;
  EXPECT_EQ(supports->QueryInterface(qxISupports::IID(), &result), QX_RESULT_OK);
  EXPECT_EQ(result, static_cast<qxISupports*>(&info));
  for (const qxIID& other : {qxIRunnable::IID(), qxIEventTarget::IID()}) {
    // Starts non-null so that the null afterwards proves that a failed lookup clears the out
    // pointer.
    result = &info;
    EXPECT_EQ(supports->QueryInterface(other, &result), QX_RESULT_NO_INTERFACE);
    EXPECT_EQ(result, nullptr);
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(supports->AddRef(), 2u);
    EXPECT_EQ(supports->Release(), 1u);
  }
  // Releases without a matching AddRef still answer 1: the expected values are constants and not a
  // running count, and the stack object must not be deleted.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(supports->Release(), 1u);
  PRUint32 flags = 0;
  EXPECT_EQ(info.GetFlags(&flags), QX_RESULT_OK);  // still intact
  EXPECT_EQ(flags, 0x8000000Bu);
}

}  // namespace
