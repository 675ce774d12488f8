// UTF-8 <-> UTF-16LE conversion for string values of FastTransfer streams.
#ifndef VESK_PLATFORM_QUIRE_UTF16_H
#define VESK_PLATFORM_QUIRE_UTF16_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace quire {

// Appends the UTF-16LE form of utf8; malformed sequences become U+FFFD.
void Utf8ToUtf16le(const std::string& utf8, std::string* out);
// UTF-8 form of n bytes of UTF-16LE (an odd last byte is dropped); unpaired
// surrogates become U+FFFD.
std::string Utf16leToUtf8(const uint8_t* p, size_t n);

}  // namespace quire

#endif
