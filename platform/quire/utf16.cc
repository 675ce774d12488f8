// UTF-8 <-> UTF-16LE conversion for string values of FastTransfer streams.
#include "utf16.h"

namespace quire {

// Writes the low byte first by shifting, so the result is little-endian on every host: 0x20ac
// becomes ac 20.
static void PutUnit(uint16_t u, std::string* out) {
  out->push_back((char)(u & 0xff));
  out->push_back((char)(u >> 8));
}

void Utf8ToUtf16le(const std::string& s, std::string* out) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = (unsigned char)s[i];
    uint32_t cp = 0xfffd;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xe0) == 0xc0 || (c & 0xf0) == 0xe0 || (c & 0xf8) == 0xf0) {
      // The lead byte fixes the sequence length, and the mask below keeps its payload bits: five,
      // four or three.
      size_t need = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
      uint32_t v = c & (need == 2 ? 0x1f : need == 3 ? 0x0f : 0x07);
      size_t k = 1;
      // Stops before a byte that is not a continuation, leaving it to be decoded by itself: e2 82
      // 41 gives U+FFFD and then A.
      for (; k < need && i + k < n; k++) {
        unsigned char d = (unsigned char)s[i + k];
        if ((d & 0xc0) != 0x80) break;
        v = v << 6 | (d & 0x3f);
      }
      if (k == need) {
        // Smallest code point for each length, which rejects overlong forms: c0 80 decodes to 0,
        // below 0x80, and becomes U+FFFD.
        static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (v >= kMin[need] && v <= 0x10ffff && !(v >= 0xd800 && v <= 0xdfff)) cp = v;
        len = need;
      } else {
        len = k;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xf600 here, giving the pair d83d de00.
      cp -= 0x10000;
      PutUnit((uint16_t)(0xd800 | (cp >> 10)), out);
      PutUnit((uint16_t)(0xdc00 | (cp & 0x3ff)), out);
    } else {
      PutUnit((uint16_t)cp, out);
    }
  }
}

// Callers replace surrogates first, as this function would encode them unchecked.
static void PutUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back((char)cp);
  } else if (cp < 0x800) {
    out->push_back((char)(0xc0 | cp >> 6));
    out->push_back((char)(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out->push_back((char)(0xe0 | cp >> 12));
    out->push_back((char)(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back((char)(0x80 | (cp & 0x3f)));
  } else {
    out->push_back((char)(0xf0 | cp >> 18));
    out->push_back((char)(0x80 | ((cp >> 12) & 0x3f)));
    out->push_back((char)(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back((char)(0x80 | (cp & 0x3f)));
  }
}

std::string Utf16leToUtf8(const uint8_t* p, size_t n) {
  std::string out;
  size_t units = n / 2;
  for (size_t i = 0; i < units; i++) {
    uint32_t u = (uint32_t)p[2 * i] | (uint32_t)p[2 * i + 1] << 8;
    // The bound on i keeps the read of the second unit inside the buffer.
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < units) {
      uint32_t l = (uint32_t)p[2 * i + 2] | (uint32_t)p[2 * i + 3] << 8;
      if (l >= 0xdc00 && l <= 0xdfff) {
        PutUtf8(0x10000 + ((u - 0xd800) << 10) + (l - 0xdc00), &out);
        i++;
        continue;
      }
    }
    // Only the unpaired unit is replaced; the unit after it gets its own turn.
    if (u >= 0xd800 && u <= 0xdfff) u = 0xfffd;
    PutUtf8(u, &out);
  }
  return out;
}

}  // namespace quire
