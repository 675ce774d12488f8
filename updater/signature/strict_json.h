// JSON read the way signed documents must be read: one meaning per text. A
// key that appears twice in one object, or nesting deeper than any of our
// documents has, refuses the whole text instead of letting one of the values
// win silently.
#ifndef UPDATER_SIGNATURE_STRICT_JSON_H_
#define UPDATER_SIGNATURE_STRICT_JSON_H_

#include <nlohmann/json.hpp>
#include <string>

namespace signature {

// Deepest nesting accepted (objects and arrays).
constexpr int kMaxJsonDepth = 32;

// Parses `text` into *out in time linear in its length; false with *error
// saying what is wrong (not JSON, a duplicate key and which, too deep).
bool ParseStrictJson(const std::string& text, nlohmann::json* out, std::string* error);

// UTC times as the signed documents write them: "2027-01-31T12:00:00Z".
std::string FormatUtc(int64_t seconds);
bool ParseUtc(const std::string& text, int64_t* seconds);

}  // namespace signature

#endif  // UPDATER_SIGNATURE_STRICT_JSON_H_
