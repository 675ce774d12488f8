// The duplicate-key and depth checks ride on nlohmann-json's parse callback,
// so the text is still read once, front to back.
#include "updater/signature/strict_json.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <unordered_set>
#include <vector>

namespace signature {

namespace {

using nlohmann::json;

// Forwards every event to nlohmann-json's own DOM builder and watches the
// keys of each open object and the depth. (The parse callback would do the
// same, but it scans the enclosing array at the end of every element, which
// makes a long list quadratic.)
class StrictSax {
 public:
  explicit StrictSax(json* out) : dom_(*out, false) {}
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (!Deeper()) return false;
    frames_.push_back(Frame{keys_.size(), nullptr});
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    if (!Unique(k)) {
      duplicate_ = k;
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    keys_.resize(frames_.back().start);
    frames_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    invalid_ = true;
    return false;
  }

  std::string duplicate_;
  bool too_deep_ = false;
  bool invalid_ = false;

 private:
  bool Deeper() {
    if (++depth_ > kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  // The keys of the open objects, one after the other; an object with many
  // keys gets a hash set, the usual few are compared in place.
  struct Frame {
    size_t start;
    std::unique_ptr<std::unordered_set<std::string>> many;
  };
  static constexpr size_t kFewKeys = 16;

  bool Unique(const std::string& k) {
    Frame& f = frames_.back();
    if (f.many) return f.many->insert(k).second;
    for (size_t i = f.start; i < keys_.size(); ++i)
      if (keys_[i] == k) return false;
    keys_.push_back(k);
    if (keys_.size() - f.start > kFewKeys) {
      f.many.reset(new std::unordered_set<std::string>(keys_.begin() + long(f.start), keys_.end()));
      keys_.resize(f.start);
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::vector<Frame> frames_;
  std::vector<std::string> keys_;
  int depth_ = 0;
};

}  // namespace

bool ParseStrictJson(const std::string& text, nlohmann::json* out, std::string* error) {
  json j;
  StrictSax sax(&j);
  const bool ok = json::sax_parse(text, &sax, json::input_format_t::json, true);
  if (sax.too_deep_) {
    *error = "it nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  if (!sax.duplicate_.empty()) {
    *error = "it gives the key \"" + sax.duplicate_ + "\" twice in one object";
    return false;
  }
  if (!ok || sax.invalid_) {
    *error = "it is not valid JSON";
    return false;
  }
  *out = std::move(j);
  return true;
}

// Calendar arithmetic of our own rather than time_t, which is 32 bits wide on
// the delivery's i386 and would end in 2038.
namespace {

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

}  // namespace

std::string FormatUtc(int64_t seconds) {
  int64_t days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t y, m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[64];
  snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", (long long)y,
           (long long)m, (long long)d, (long long)(rest / 3600), (long long)(rest / 60 % 60),
           (long long)(rest % 60));
  return buf;
}

bool ParseUtc(const std::string& text, int64_t* seconds) {
  if (text.size() != 20) return false;
  for (size_t i = 0; i < 20; ++i) {
    const char want = "0000-00-00T00:00:00Z"[i];
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (want == '0' ? !digit : text[i] != want) return false;
  }
  auto num = [&](size_t at, size_t n) { return int64_t(atoi(text.substr(at, n).c_str())); };
  const int64_t y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
                s = num(17, 2);
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
  const int64_t t = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  // A date that does not exist (February 30) comes back changed.
  if (FormatUtc(t) != text) return false;
  *seconds = t;
  return true;
}

}  // namespace signature
