// agent/config_reader.h: the pieces the configuration's units share: the
// error collector and value reader over a parsed TOML document. Internal to
// the agent (config.cc and config_handlers.cc).
#ifndef ORVANE_AGENT_CONFIG_READER_H_
#define ORVANE_AGENT_CONFIG_READER_H_

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
// Parse errors come back as values, not exceptions, to be told with their
// line. Every unit that includes toml++ does so through this header, so all
// of them see the same settings.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace orvane::agent::detail {

using Ms = std::chrono::milliseconds;

// A key's name as written back to the user: bare when TOML allows, else quoted.
inline std::string KeyText(std::string_view key) {
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  if (bare) return std::string(key);
  std::string out = "\"";
  for (char c : key) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      // A fault is one line: control characters are shown escaped.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
      out += escaped;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

inline int LineOf(const toml::source_region& at) { return static_cast<int>(at.begin.line); }

// Collects errors and converts values; each conversion reports its own error
// and returns nothing when the value does not fit.
class Reader {
 public:
  Reader(std::string file, std::string dir) : file_(std::move(file)), dir_(std::move(dir)) {}

  // `message` may quote the file's values: its control characters are
  // escaped as in KeyText, so that a fault stays one line.
  void Error(int line, std::string_view key, std::string_view message) {
    std::string where = file_ + (line > 0 ? ":" + std::to_string(line) : std::string());
    std::string text;
    for (char c : message) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
        text += escaped;
      } else {
        text += c;
      }
    }
    errors_.push_back({line, where + ": " + std::string(key) + ": " + text});
  }

  std::vector<std::string> Errors() {
    std::stable_sort(errors_.begin(), errors_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& e : errors_) out.push_back(std::move(e.second));
    return out;
  }

  std::optional<std::string> Text(const toml::node& v, int line, const std::string& key) {
    if (auto s = v.value_exact<std::string>()) return *s;
    Error(line, key, "expected text");
    return std::nullopt;
  }

  std::optional<Ms> Duration(const toml::node& v, int line, const std::string& key) {
    auto s = v.value_exact<std::string>();
    std::optional<Ms> d = s ? ParseDuration(*s) : std::nullopt;
    if (!d) Error(line, key, "expected a duration such as \"30s\", \"5m\" or \"2h\"");
    return d;
  }

  std::optional<int64_t> Integer(const toml::node& v, int line, const std::string& key,
                                 int64_t min, int64_t max) {
    auto i = v.value_exact<int64_t>();
    if (!i) {
      Error(line, key, "expected a whole number");
      return std::nullopt;
    }
    if (*i < min || *i > max) {
      Error(line, key, "must be from " + std::to_string(min) + " to " + std::to_string(max));
      return std::nullopt;
    }
    return *i;
  }

  // Relative paths are relative to the configuration file's folder.
  std::string Resolve(const std::string& path) const {
    if (path.empty()) return path;
    std::string out = std::filesystem::path(path.front() == '/' ? path : dir_ + "/" + path)
                          .lexically_normal()
                          .string();
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  }

  // A regular file that can be read.
  std::optional<std::string> File(const toml::node& v, int line, const std::string& key) {
    auto text = Text(v, line, key);
    if (!text) return std::nullopt;
    std::string path = Resolve(*text);
    struct stat st {};
    if (text->empty() || ::stat(path.c_str(), &st) != 0) {
      Error(line, key, "no such file: " + path);
      return std::nullopt;
    }
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), R_OK) != 0) {
      Error(line, key, "cannot read " + path);
      return std::nullopt;
    }
    return path;
  }

  std::optional<std::string> Folder(const toml::node& v, int line, const std::string& key) {
    auto text = Text(v, line, key);
    if (!text) return std::nullopt;
    std::string path = Resolve(*text);
    struct stat st {};
    if (text->empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Error(line, key, "no such folder: " + path);
      return std::nullopt;
    }
    return path;
  }

 private:
  std::string file_;
  std::string dir_;
  std::vector<std::pair<int, std::string>> errors_;
};

// One key of a table: its reader, given the value, its line and its full name.
struct Field {
  std::string_view key;
  std::function<void(Reader&, const toml::node&, int, const std::string&, AgentConfig&)> read;
};

// Reads every key of `table` through `fields`; an unknown key is an error.
template <class Fields>
void ReadTable(Reader& r, const toml::table& table, const std::string& prefix,
               const Fields& fields, AgentConfig& c) {
  for (auto&& [k, v] : table) {
    std::string name = prefix + KeyText(k.str());
    int line = LineOf(k.source());
    auto f = std::find_if(fields.begin(), fields.end(),
                          [&](const Field& f) { return f.key == k.str(); });
    if (f == fields.end()) {
      r.Error(line, name, "unknown key");
      continue;
    }
    f->read(r, v, line, name, c);
  }
}


// The [handlers] table (config_handlers.cc).
void ReadHandlers(Reader& r, const toml::node& v, int line, AgentConfig& c);

}  // namespace orvane::agent::detail

#endif  // ORVANE_AGENT_CONFIG_READER_H_
