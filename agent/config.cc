/*
 * Turns the agent's TOML file into an AgentConfig, or into a list of everything found wrong with
 * it. LoadConfig parses the text and sends each top-level table to the readers of its keys; these
 * store a good value in the config and report a bad one to a shared Reader, then carry on with the
 * next key. Checks that span several keys run after all tables are read. Since faults never stop
 * the reading, a half-filled config can exist along the way, and it is handed out only if the
 * Reader has collected no error.
 */
#include "config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "config_reader.h"

namespace orvane::agent {
namespace {

using namespace detail;

constexpr size_t kTokenMax = 4096;
// The first factor is int64_t so that the whole product is computed in 64 bits; it comes to
// 3,153,600,000,000 ms, which an int cannot hold.
constexpr int64_t kDurationMaxMs = int64_t{100} * 365 * 24 * 3600 * 1000;  // a century

// The token: the file's one line, without its line end.
void ReadToken(Reader& r, const std::string& path, int line, const std::string& key,
               AgentConfig& c) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started while it is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.Error(line, key, "cannot read " + path + ": " + std::strerror(errno));
    return;
  }
  // One byte more than the limit, so that a file over it shows itself by filling the buffer. The
  // limit counts the raw bytes: a token of 4096 bytes plus a newline is 4097 and is refused.
  std::string token(kTokenMax + 1, '\0');
  size_t got = 0;
  while (got < token.size()) {
    ssize_t n = ::read(fd, token.data() + got, token.size() - got);
    // A read cut off by a signal is tried again, and a short read just goes round the loop once
    // more.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  token.resize(got);
  if (got > kTokenMax) {
    r.Error(line, key, "the token file is over " + std::to_string(kTokenMax) + " bytes");
    return;
  }
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
  if (token.empty()) {
    r.Error(line, key, "the token file is empty");
  } else if (token.find_first_of("\r\n") != std::string::npos) {
    // Tested after the trailing whitespace is gone, so the usual final newline does not count as a
    // second line.
    r.Error(line, key, "the token file holds more than one line");
  } else {
    c.token_file = path;
    c.token = std::move(token);
  }
}

// Built on the first call and shared from then on. ReadTable looks a key up here by name, so
// accepting a new [admin] key takes one more entry.
const std::vector<Field>& AdminFields() {
  static const std::vector<Field> fields = {
      {"address",
       [](Reader& r, const toml::node& v, int line, const std::string& key, AgentConfig& c) {
         auto s = r.Text(v, line, key);
         if (!s) return;
         if (s->rfind("http://", 0) != 0 && s->rfind("https://", 0) != 0) {
           r.Error(line, key, "expected an http:// or https:// URL");
           return;
         }
         c.admin_address = *s;
       }},
      {"token_file",
       [](Reader& r, const toml::node& v, int line, const std::string& key, AgentConfig& c) {
         if (auto p = r.File(v, line, key)) ReadToken(r, *p, line, key, c);
       }},
      {"ca",
       [](Reader& r, const toml::node& v, int line, const std::string& key, AgentConfig& c) {
         if (auto p = r.File(v, line, key)) c.admin_ca = *p;
       }},
      {"client_cert",
       [](Reader& r, const toml::node& v, int line, const std::string& key, AgentConfig& c) {
         if (auto p = r.File(v, line, key)) c.admin_client_cert = *p;
       }},
      {"client_key",
       [](Reader& r, const toml::node& v, int line, const std::string& key, AgentConfig& c) {
         if (auto p = r.File(v, line, key)) c.admin_client_key = *p;
       }},
      {"timeout",
       [](Reader& r, const toml::node& v, int line, const std::string& key, AgentConfig& c) {
         // A bad duration leaves the optional empty, the same as a key left out, but its error
         // makes LoadConfig drop the config.
         c.admin_timeout = r.Duration(v, line, key);
       }},
  };
  return fields;
}

// "HOST:PORT", ":PORT" (this host's first address) or "0.0.0.0:PORT" (every
// interface).
void ReadListen(Reader& r, const toml::node& v, int line, const std::string& key,
                AgentConfig& c) {
  auto s = r.Text(v, line, key);
  if (!s) return;
  // The last colon splits host from port. Without one, port stays empty and the text is refused
  // below, so the substr for host always has a real position.
  size_t colon = s->rfind(':');
  std::string port = colon == std::string::npos ? "" : s->substr(colon + 1);
  // Five digits at most keep std::stoi from throwing on a huge number; 99999 gets through here and
  // fails the range check.
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
    r.Error(line, key, "expected \"HOST:PORT\" with a port from 1 to 65535");
    return;
  }
  std::string host = s->substr(0, colon);
  if (host == "0.0.0.0") {
    c.listen_ip = "";
  } else if (!host.empty()) {
    c.listen_ip = host;
  }
  c.listen_port = port;
}

// The cast to T is unchecked, so min and max must lie within what T can hold.
template <class T>
Field IntegerField(std::string_view name, std::optional<T> AgentConfig::*member, int64_t min,
                   int64_t max) {
  return {name, [member, min, max](Reader& r, const toml::node& v, int line,
                                   const std::string& key, AgentConfig& c) {
            if (auto i = r.Integer(v, line, key, min, max)) c.*member = static_cast<T>(*i);
          }};
}

Field DurationField(std::string_view name, std::optional<Ms> AgentConfig::*member) {
  return {name, [member](Reader& r, const toml::node& v, int line, const std::string& key,
                         AgentConfig& c) { c.*member = r.Duration(v, line, key); }};
}

// Member is deduced, so plain and optional strings both work. An empty text is accepted and sets
// an optional.
template <class Member>
Field TextField(std::string_view name, Member AgentConfig::*member) {
  return {name, [member](Reader& r, const toml::node& v, int line, const std::string& key,
                         AgentConfig& c) {
            if (auto s = r.Text(v, line, key)) c.*member = *s;
          }};
}

Field FileField(std::string_view name, std::string AgentConfig::*member) {
  return {name, [member](Reader& r, const toml::node& v, int line, const std::string& key,
                         AgentConfig& c) {
            if (auto p = r.File(v, line, key)) c.*member = *p;
          }};
}

const std::vector<Field>& ExecutorFields() {
  static const std::vector<Field> fields = {
      {"listen", ReadListen},
      TextField("registry_key", &AgentConfig::registry_key),
      {"log_dir",
       [](Reader& r, const toml::node& v, int line, const std::string& key, AgentConfig& c) {
         // Only made absolute: unlike the certificate files, the folder is not required to exist.
         if (auto s = r.Text(v, line, key)) c.log_dir = r.Resolve(*s);
       }},
      IntegerField("log_retention_days", &AgentConfig::log_retention_days, 0, 36500),
      DurationField("drain_timeout", &AgentConfig::drain_timeout),
      DurationField("stop_flush", &AgentConfig::stop_flush),
      DurationField("report_retry_for", &AgentConfig::report_retry_for),
      IntegerField("report_queue_max", &AgentConfig::report_queue_max, 1, 100'000'000),
      IntegerField("report_queue_bytes", &AgentConfig::report_queue_bytes, 1, int64_t{1} << 40),
      IntegerField("report_batch", &AgentConfig::report_batch, 1, 1000),
      TextField("metrics", &AgentConfig::metrics),
      FileField("tls_cert", &AgentConfig::tls_cert),
      FileField("tls_key", &AgentConfig::tls_key),
      FileField("tls_client_ca", &AgentConfig::tls_client_ca),
      IntegerField("max_connections", &AgentConfig::max_connections, 0, 1'000'000),
  };
  return fields;
}
// Failure is told through `error` alone. An empty file returns empty text with no error, and
// LoadConfig then reports the missing keys.
std::string ReadFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// TOML refuses a table defined twice; for a handler that is the user's
// mistake "duplicate handler", named by the header on the offending line.
std::optional<std::string> DuplicateHandler(const std::string& text, int line,
                                            std::string_view description) {
  // This matches the wording of toml++'s message. If that wording changes, the fault is still
  // reported, as a plain parse error.
  if (description.find("cannot redefine existing table") == std::string_view::npos) {
    return std::nullopt;
  }
  std::istringstream lines(text);
  std::string header;
  for (int i = 0; i < line && std::getline(lines, header); ++i) {
  }
  // Parsed by itself, "[handlers.backup]" gives a handlers table with the single entry backup,
  // whose name is returned. A line such as "[executor]" has no handlers entry and falls back to
  // the general message.
  toml::parse_result alone = toml::parse(header);
  if (!alone) return std::nullopt;
  const toml::table* handlers = alone.table()["handlers"].as_table();
  if (!handlers || handlers->size() != 1) return std::nullopt;
  return std::string(handlers->begin()->first.str());
}

}  // namespace

std::optional<Ms> ParseDuration(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Twelve digits always fit std::stoll, so it cannot throw.
  if (digits == 0 || digits > 12) return std::nullopt;
  int64_t n = std::stoll(std::string(text.substr(0, digits)));
  std::string_view unit = text.substr(digits);
  static const std::map<std::string_view, int64_t> units = {
      {"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}, {"d", 86'400'000}};
  auto u = units.find(unit);
  // The whole rest must be one unit, so "1h30m" fails on "h30m". Dividing the limit avoids an
  // overflowing product: for days it gives 36500, so "36500d" passes and "36501d" does not.
  if (u == units.end() || n > kDurationMaxMs / u->second) return std::nullopt;
  return Ms(n * u->second);
}
LoadResult LoadConfig(const std::string& path) {
  // Paths in the file are resolved to absolute ones: the runtime and the
  // commands may run elsewhere than the folder `check` was run in.
  size_t slash = path.rfind('/');
  // "agent.toml" gives ".", "/agent.toml" gives "/", and "conf/agent.toml" gives "conf". The
  // result is never empty, which front() below relies on.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (dir.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof(cwd))) dir = dir == "." ? cwd : std::string(cwd) + "/" + dir;
  }
  Reader r(path, dir);
  LoadResult out;
  std::string error;
  std::string text = ReadFile(path, error);
  if (!error.empty()) {
    out.errors.push_back(path + ": cannot read: " + error);
    return out;
  }
  toml::parse_result parsed = toml::parse(text, path);
  if (!parsed) {
    // A failed parse yields no table to check, so this one fault is all that is reported.
    const toml::parse_error& e = parsed.error();
    int line = LineOf(e.source());
    if (auto name = DuplicateHandler(text, line, e.description())) {
      r.Error(line, "handlers." + KeyText(*name), "duplicate handler");
    } else {
      r.Error(line, "parse error", e.description());
    }
    out.errors = r.Errors();
    return out;
  }
  const toml::table& root = parsed.table();
  AgentConfig c;
  c.file = path;
  for (auto&& [k, v] : root) {
    int line = LineOf(k.source());
    std::string key = KeyText(k.str());
    if (k.str() == "handlers") {
      ReadHandlers(r, v, line, c);
    } else if (k.str() == "admin" || k.str() == "executor") {
      const toml::table* t = v.as_table();
      if (!t) {
        r.Error(line, key, "expected a table");
      } else {
        ReadTable(r, *t, key + ".", k.str() == "admin" ? AdminFields() : ExecutorFields(), c);
      }
    } else {
      r.Error(line, key, "unknown key");
    }
  }

  // What is wrong only together.
  const toml::table* admin = root["admin"].as_table();
  const toml::table* exec = root["executor"].as_table();
  int admin_line = admin ? LineOf(admin->source()) : 0;
  int exec_line = exec ? LineOf(exec->source()) : 0;
  // Tests presence, not validity: a malformed address already has its own error and is not called
  // missing too.
  if (!admin || !admin->contains("address")) r.Error(admin_line, "admin.address", "missing");
  // Both or neither is fine. With only client_key present, the error names admin.client_cert, the
  // absent one.
  auto pair = [&](const toml::table* t, int line, const char* a, const char* b,
                  const std::string& prefix) {
    if (!t || t->contains(a) == t->contains(b)) return;
    r.Error(line, prefix + (t->contains(a) ? b : a),
            std::string("missing (") + a + " and " + b + " go together)");
  };
  pair(admin, admin_line, "client_cert", "client_key", "admin.");
  pair(exec, exec_line, "tls_cert", "tls_key", "executor.");
  // Testing tls_cert is enough, as the pair check above already ties tls_key to it.
  if (exec && exec->contains("tls_client_ca") && !exec->contains("tls_cert")) {
    r.Error(exec_line, "executor.tls_client_ca", "needs tls_cert and tls_key");
  }
  if (!root.contains("handlers")) r.Error(0, "handlers", "none defined");

  out.errors = r.Errors();
  if (out.errors.empty()) out.config = std::move(c);
  return out;
}

}  // namespace orvane::agent
