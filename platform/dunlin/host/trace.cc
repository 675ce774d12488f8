// Parser of request-trace lines for dunlin-host.
#include "trace.h"

#include <limits.h>

#include <sstream>

namespace dunlin_host {

namespace {

// Decimal or 0x-hexadecimal, with an optional minus sign; no octal, so that
// "010" means ten as a reader expects.
bool ParseInteger(const std::string& text, bool allow_negative, uint64_t max_magnitude,
                  bool* negative, uint64_t* magnitude) {
  // The index moves past the sign and then the prefix, so "-0x1F" leaves "1F", read as 1 * 16 + 15
  // = 31 with the negative flag set. The sign is handed back apart from the magnitude, which can
  // therefore use all 64 bits. The magnitude is written only on success.
  size_t i = 0;
  *negative = false;
  if (i < text.size() && text[i] == '-') {
    if (!allow_negative) return false;
    *negative = true;
    ++i;
  }
  int base = 10;
  // At least one character must follow the prefix, so a bare "0x" stays decimal and is refused at
  // its 'x'.
  if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Refuses an empty text and a lone "-".
  if (i >= text.size()) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    // Tested before multiplying, because the product could wrap around in 64 bits. With a limit of
    // 2147483648 in base 10, v = 214748364 passes with digit 8, since 2147483640 / 10 is
    // 214748364, and fails with digit 9, since 2147483639 / 10 rounds down to 214748363.
    if (v > (max_magnitude - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *magnitude = v;
  return true;
}

bool ParseInt32(const std::string& text, int32_t* out) {
  bool negative;
  uint64_t magnitude;
  // The limit is one above INT32_MAX so that -2147483648 is accepted; the next check refuses the
  // same magnitude without a minus sign.
  if (!ParseInteger(text, true, static_cast<uint64_t>(INT32_MAX) + 1, &negative, &magnitude)) {
    return false;
  }
  if (!negative && magnitude > static_cast<uint64_t>(INT32_MAX)) return false;
  *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                  : static_cast<int32_t>(magnitude);
  return true;
}

bool ParseUint64(const std::string& text, uint64_t* out) {
  bool negative;
  return ParseInteger(text, false, UINT64_MAX, &negative, out);
}

// "N" or "N@K": N allocations fail after K succeed.
bool ParseFail(const std::string& text, int* count, int* skip) {
  size_t at = text.find('@');
  int32_t n, k = 0;
  // Without an '@' the position is npos and the whole text is the count. "3@2" gives n = 3 and k =
  // 2, while "3@" is refused because nothing follows the '@'.
  if (!ParseInt32(text.substr(0, at), &n) || n < 0) return false;
  if (at != std::string::npos && (!ParseInt32(text.substr(at + 1), &k) || k < 0)) return false;
  *count = n;
  *skip = k;
  return true;
}

}  // namespace

bool ParseTraceLine(const std::string& text, TraceLine* out, std::string* error) {
  *out = TraceLine();
  std::string line = text.substr(0, text.find('#'));
  std::istringstream words(line);
  std::vector<std::string> tokens;
  for (std::string w; words >> w;) tokens.push_back(w);
  // A blank or comment-only line is a success that leaves the kind at kNothing.
  if (tokens.empty()) return true;

  // Extraction with >> yields no empty words, so the first character exists.
  if (tokens[0][0] == '@') {
    if (tokens[0] != "@fail") {
      *error = "unknown directive '" + tokens[0] + "'";
      return false;
    }
    if (tokens.size() != 2 || !ParseFail(tokens[1], &out->fail_count, &out->fail_skip)) {
      *error = "'@fail' takes one argument N or N@K (non-negative integers)";
      return false;
    }
    out->kind = LineKind::kFailDirective;
    return true;
  }

  // Set before the tokens are checked, so a refused line can leave kRequest and some steps in the
  // result; go by the return value.
  out->kind = LineKind::kRequest;
  for (const std::string& t : tokens) {
    Step step{StepKind::kAdd};
    // "op=0x10" splits into "op" and "0x10". Both "add=1" and a bare "op" end as unknown tokens,
    // since each word is known in one form only.
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      if (t == "add") {
        step.kind = StepKind::kAdd;
      } else if (t == "copy") {
        step.kind = StepKind::kCopy;
      } else if (t == "defer") {
        step.kind = StepKind::kDefer;
      } else if (t == "start") {
        step.kind = StepKind::kStart;
      } else {
        *error = "unknown token '" + t + "'";
        return false;
      }
      out->steps.push_back(step);
      continue;
    }
    std::string key = t.substr(0, eq);
    std::string value = t.substr(eq + 1);
    bool ok;
    if (key == "op" || key == "sub" || key == "ioctl") {
      step.kind = key == "op"    ? StepKind::kSetOp
                  : key == "sub" ? StepKind::kSetSubop
                                 : StepKind::kSetIoctl;
      ok = ParseInt32(value, &step.number);
      if (!ok) *error = "'" + t + "': expected a 32-bit signed integer (decimal or 0x hex)";
    } else if (key == "in" || key == "out") {
      step.kind = key == "in" ? StepKind::kSetMsglenIn : StepKind::kSetMsglenOut;
      ok = ParseUint64(value, &step.bytes);
      if (!ok) *error = "'" + t + "': expected a 64-bit unsigned integer (decimal or 0x hex)";
    } else if (key == "fail") {
      step.kind = StepKind::kFailAllocs;
      ok = ParseFail(value, &step.fail_count, &step.fail_skip);
      if (!ok) *error = "'" + t + "': expected N or N@K (non-negative integers)";
    } else {
      *error = "unknown token '" + t + "'";
      return false;
    }
    if (!ok) return false;
    out->steps.push_back(step);
  }
  return true;
}

}  // namespace dunlin_host
