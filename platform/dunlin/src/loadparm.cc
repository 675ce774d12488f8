// The server's configuration: an smb.conf-style file of sections and
// "name = value" lines, and the lookup of parametric options "type:option".
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dunlin/dunlin.h"
#include "dunlin/server.h"

namespace {

// Reads a configuration file into sections of name and value pairs and answers integer options
// from them. Loading joins continued lines, builds a complete Config aside and moves it into place
// at the end, so a failed load leaves the previous one in use. Names are normalized both when
// stored and when looked up, which lets the lookup compare them exactly. Values stay text until
// lp_parm_int converts them, and a set emptied by loading and clearing remembers which bad values
// were logged.
struct Section {
  std::string name;
  std::vector<std::pair<std::string, std::string>> params;  // later lines win
};

struct Config {
  Section global;
  std::vector<Section> services;  // service number = index
};

Config& config() {
  static Config c;
  return c;
}

// Values already reported as not being integers, so that a value read at
// every request is reported once rather than at every request.
std::set<std::string>& reported_values() {
  static std::set<std::string> s;
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The sizes are compared first, so strncasecmp never reads past the shorter text.
bool equal_nocase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Parametric names compare without case and without blanks around the colon,
// so "PC_Test : Count" and "pc_test:count" are the same option.
std::string normalize_name(const std::string& raw) {
  std::string name = trim(raw);
  size_t colon = name.find(':');
  if (colon != std::string::npos) {
    name = trim(name.substr(0, colon)) + ":" + trim(name.substr(colon + 1));
  }
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// Overwrites in place, so a name occurs once per section. The name must already be normalized,
// because the comparison is exact.
void set_param(Section& s, const std::string& name, const std::string& value) {
  for (auto& p : s.params) {
    if (p.first == name) {
      p.second = value;
      return;
    }
  }
  s.params.emplace_back(name, value);
}

// The result points into the section and is valid only until that section changes or is replaced.
const std::string* find_param(const Section& s, const std::string& name) {
  for (const auto& p : s.params) {
    if (p.first == name) return &p.second;
  }
  return nullptr;
}

void set_error(char* err, size_t errlen, const std::string& text) {
  if (err != nullptr && errlen > 0) snprintf(err, errlen, "%s", text.c_str());
}

// Whole-text integer: decimal, or hexadecimal with 0x, optional sign.
bool parse_int(const std::string& text, int* out) {
  std::string t = trim(text);
  if (t.empty()) return false;
  // strtoll reports overflow through errno and does not reset it on success, so an old error would
  // otherwise make a good number fail.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(t.c_str(), &end, 0);
  // The whole text, so that "12abc" or "12" followed by a NUL is no integer.
  if (errno != 0 || end != t.c_str() + t.size() || end == t.c_str()) return false;
  if (v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

extern "C" {

int dunlin_server_load_config(const char* path, char* err, size_t errlen) {
  if (path == nullptr) {
    set_error(err, errlen, "dunlin_server_load_config: no configuration file given");
    return -1;
  }
  std::ifstream in(path);
  if (!in) {
    set_error(
        err, errlen,
        std::string("dunlin_server_load_config: cannot open ") + path + ": " + strerror(errno));
    return -1;
  }
  Config fresh;
  Section* current = &fresh.global;
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    // Errors name the line where a joined line starts, not the one where it ends.
    int first_line = lineno;
    // A trailing backslash joins the next line.
    while (!line.empty() && (line.back() == '\\' || (line.back() == '\r' && line.size() > 1 &&
                                                     line[line.size() - 2] == '\\'))) {
      // With CRLF line ends the '\r' goes first, so that the next pop removes the backslash.
      if (line.back() == '\r') line.pop_back();
      line.pop_back();
      std::string more;
      // A backslash on the last line has nothing to join; it is dropped and the line is still
      // parsed.
      if (!std::getline(in, more)) break;
      ++lineno;
      line += more;
    }
    std::string t = trim(line);
    // Comments are recognised after joining, so a comment ending in a backslash takes the next
    // line with it.
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      std::string name = close == std::string::npos ? std::string() : trim(t.substr(1, close - 1));
      if (close == std::string::npos || name.empty() || !trim(t.substr(close + 1)).empty()) {
        set_error(err, errlen,
                  std::string("dunlin_server_load_config: ") + path + ":" +
                      std::to_string(first_line) + ": malformed section header '" + t + "'");
        return -1;
      }
      if (equal_nocase(name, "global")) {
        current = &fresh.global;
        continue;
      }
      current = nullptr;
      // A section that appears again, in whatever case, continues the earlier one and keeps its
      // service number.
      for (Section& s : fresh.services) {
        if (equal_nocase(s.name, name)) current = &s;
      }
      if (current == nullptr) {
        fresh.services.push_back(Section{name, {}});
        // push_back may move the sections, so the pointer is taken from the vector afterwards.
        current = &fresh.services.back();
      }
      continue;
    }
    // Only the first '=' separates, so "a = b=c" stores "b=c" under "a"; an empty value is
    // accepted.
    size_t eq = t.find('=');
    if (eq == std::string::npos || trim(t.substr(0, eq)).empty()) {
      set_error(err, errlen,
                std::string("dunlin_server_load_config: ") + path + ":" +
                    std::to_string(first_line) + ": expected '[section]' or 'name = value', got '" +
                    t + "'");
      return -1;
    }
    set_param(*current, normalize_name(t.substr(0, eq)), trim(t.substr(eq + 1)));
  }
  // Reaching the end of the file also stops the loop, but bad() is set only for a real read error.
  if (in.bad()) {
    set_error(
        err, errlen,
        std::string("dunlin_server_load_config: cannot read ") + path + ": " + strerror(errno));
    return -1;
  }
  config() = std::move(fresh);
  // Forgetting the reports lets a bad value that is still in the new file be logged again.
  reported_values().clear();
  return 0;
}

void dunlin_server_clear_config(void) {
  config() = Config();
  reported_values().clear();
}

int lp_parm_int(int snum, const char* type, const char* option, int def) {
  if (type == nullptr || option == nullptr) return def;
  const Config& c = config();
  std::string name = normalize_name(std::string(type) + ":" + option);
  const std::string* value = nullptr;
  // The sign is tested before the cast, which would turn -1 into a huge index. A number past the
  // last service falls through to the global section.
  if (snum >= 0 && static_cast<size_t>(snum) < c.services.size()) {
    value = find_param(c.services[snum], name);
  }
  if (value == nullptr) value = find_param(c.global, name);
  if (value == nullptr) return def;
  int result;
  if (parse_int(*value, &result)) return result;
  // insert answers true only for a new entry. The key holds the name and value but not the
  // service, so two services with the same bad value cause one message. Such a value in a service
  // gives the default, without trying the global section.
  if (reported_values().insert(name + "=" + *value).second) {
    DEBUG(0, ("lp_parm_int: %s = '%s' is not an integer, using %d\n", name.c_str(), value->c_str(),
              def));
  }
  return def;
}

}  // extern "C"
