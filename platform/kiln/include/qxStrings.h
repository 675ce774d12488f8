// The runtime's narrow (qxACString) and 16-bit (qxAString) string classes and
// their frozen accessors.
#ifndef KILN_QXSTRINGS_H
#define KILN_QXSTRINGS_H

#include <stdlib.h>
#include <string.h>

#include "qxCore.h"

// Length argument meaning "up to the first zero unit".
#define QX_STRING_UNTERMINATED_LENGTH PR_UINT32_MAX

// A counted string that owns its buffer. The buffer always holds a zero unit
// after the last counted one, and may hold zero units inside the count.
template <class CharT>
class qxTAString {
 public:
  typedef CharT char_type;

  qxTAString() : mData(EmptyBuffer()), mLength(0), mFlags(0) {}
  explicit qxTAString(const CharT* aData, PRUint32 aLength = QX_STRING_UNTERMINATED_LENGTH)
      : qxTAString() {
    Assign(aData, aLength);
  }
  qxTAString(const qxTAString& aOther) : qxTAString() { Assign(aOther.mData, aOther.mLength); }
  qxTAString& operator=(const qxTAString& aOther) {
    if (this != &aOther) Assign(aOther.mData, aOther.mLength);
    return *this;
  }
  ~qxTAString() { ReleaseBuffer(); }

  PRUint32 Length() const { return mLength; }
  bool IsEmpty() const { return mLength == 0; }
  const CharT* get() const { return mData; }
  bool IsVoid() const { return (mFlags & F_VOIDED) != 0; }
  void SetIsVoid(bool aVoid) {
    if (aVoid) {
      Truncate();
      mFlags |= F_VOIDED;
    } else {
      mFlags &= ~F_VOIDED;
    }
  }
  void Truncate() {
    ReleaseBuffer();
    mData = EmptyBuffer();
    mLength = 0;
  }
  bool Equals(const qxTAString& aOther) const {
    return mLength == aOther.mLength && memcmp(mData, aOther.mData, mLength * sizeof(CharT)) == 0;
  }

  // Each of these leaves the string unchanged and returns false when memory
  // runs out or a range lies outside the string.
  bool Assign(const CharT* aData, PRUint32 aLength = QX_STRING_UNTERMINATED_LENGTH) {
    return Replace(0, mLength, aData, aLength);
  }
  bool Append(const CharT* aData, PRUint32 aLength = QX_STRING_UNTERMINATED_LENGTH) {
    return Replace(mLength, 0, aData, aLength);
  }
  // Cuts aCutLength units at aCutStart (both clamped to the string) and puts
  // aLength units of aData there.
  bool Replace(PRUint32 aCutStart, PRUint32 aCutLength, const CharT* aData, PRUint32 aLength) {
    if (!aData) aLength = 0;
    if (aLength == QX_STRING_UNTERMINATED_LENGTH) aLength = LengthOf(aData);
    if (aCutStart > mLength) aCutStart = mLength;
    if (aCutLength > mLength - aCutStart) aCutLength = mLength - aCutStart;
    PRUint32 kept = mLength - aCutLength;
    if (aLength > PR_UINT32_MAX - 1 - kept) return false;
    PRUint32 newLength = kept + aLength;
    CharT* buf = static_cast<CharT*>(malloc((size_t(newLength) + 1) * sizeof(CharT)));
    if (!buf) return false;
    memcpy(buf, mData, aCutStart * sizeof(CharT));
    if (aLength) memcpy(buf + aCutStart, aData, aLength * sizeof(CharT));
    memcpy(buf + aCutStart + aLength, mData + aCutStart + aCutLength,
           (mLength - aCutStart - aCutLength) * sizeof(CharT));
    buf[newLength] = 0;
    ReleaseBuffer();
    mData = buf;
    mLength = newLength;
    mFlags = F_OWNED;
    return true;
  }
  // Resizes to aLength units (new units are zero) and hands out the buffer.
  CharT* BeginWriting(PRUint32 aLength) {
    if (aLength == QX_STRING_UNTERMINATED_LENGTH) aLength = mLength;
    if (aLength >= PR_UINT32_MAX - 1) return nullptr;
    CharT* buf = static_cast<CharT*>(calloc(size_t(aLength) + 1, sizeof(CharT)));
    if (!buf) return nullptr;
    memcpy(buf, mData, (aLength < mLength ? aLength : mLength) * sizeof(CharT));
    ReleaseBuffer();
    mData = buf;
    mLength = aLength;
    mFlags = F_OWNED;
    return buf;
  }

  static PRUint32 LengthOf(const CharT* aData) {
    PRUint32 n = 0;
    if (aData)
      while (aData[n]) ++n;
    return n;
  }

 private:
  enum : PRUint32 { F_OWNED = 1, F_VOIDED = 2 };
  static CharT* EmptyBuffer() {
    static CharT empty[1] = {0};
    return empty;
  }
  void ReleaseBuffer() {
    if (mFlags & F_OWNED) free(mData);
    mFlags = 0;
  }

  CharT* mData;
  PRUint32 mLength;
  PRUint32 mFlags;
};

typedef qxTAString<char> qxACString;
typedef qxTAString<PRUnichar> qxAString;
typedef qxACString qxCString;
typedef qxAString qxString;

// Store a pointer to the first unit and return the length in units; aTerminated
// (may be null) tells whether a zero unit follows the data.
QX_HIDDEN PRUint32 QX_CStringGetData(const qxACString& aStr, const char** aData,
                                     bool* aTerminated = nullptr);
QX_HIDDEN PRUint32 QX_StringGetData(const qxAString& aStr, const PRUnichar** aData,
                                    bool* aTerminated = nullptr);

#endif
