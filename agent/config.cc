#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
// Parse errors come back as values, not exceptions, to be told with their line.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace orvane::agent {
namespace {

using Ms = std::chrono::milliseconds;

constexpr size_t kTokenMax = 4096;
constexpr int64_t kDurationMaxMs = int64_t{100} * 365 * 24 * 3600 * 1000;  // a century

// A key's name as written back to the user: bare when TOML allows, else quoted.
std::string KeyText(std::string_view key) {
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  if (bare) return std::string(key);
  std::string out = "\"";
  for (char c : key) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int LineOf(const toml::source_region& at) { return static_cast<int>(at.begin.line); }

// Collects errors and converts values; each conversion reports its own error
// and returns nothing when the value does not fit.
class Reader {
 public:
  Reader(std::string file, std::string dir) : file_(std::move(file)), dir_(std::move(dir)) {}

  void Error(int line, std::string_view key, std::string_view message) {
    std::string where = file_ + (line > 0 ? ":" + std::to_string(line) : std::string());
    errors_.push_back({line, where + ": " + std::string(key) + ": " + std::string(message)});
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

// The token: the file's one line, without its line end.
void ReadToken(Reader& r, const std::string& path, int line, const std::string& key,
               AgentConfig& c) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.Error(line, key, "cannot read " + path + ": " + std::strerror(errno));
    return;
  }
  std::string token(kTokenMax + 1, '\0');
  size_t got = 0;
  while (got < token.size()) {
    ssize_t n = ::read(fd, token.data() + got, token.size() - got);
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
    r.Error(line, key, "the token file holds more than one line");
  } else {
    c.token_file = path;
    c.token = std::move(token);
  }
}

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
  size_t colon = s->rfind(':');
  std::string port = colon == std::string::npos ? "" : s->substr(colon + 1);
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
         if (auto s = r.Text(v, line, key)) c.log_dir = r.Resolve(*s);
       }},
      IntegerField("log_retention_days", &AgentConfig::log_retention_days, 0, 36500),
      DurationField("drain_timeout", &AgentConfig::drain_timeout),
      DurationField("stop_flush", &AgentConfig::stop_flush),
      DurationField("report_retry_for", &AgentConfig::report_retry_for),
      IntegerField("report_queue_max", &AgentConfig::report_queue_max, 1, 100'000'000),
      IntegerField("report_queue_bytes", &AgentConfig::report_queue_bytes, 1, int64_t{1} << 40),
      TextField("metrics", &AgentConfig::metrics),
      FileField("tls_cert", &AgentConfig::tls_cert),
      FileField("tls_key", &AgentConfig::tls_key),
      FileField("tls_client_ca", &AgentConfig::tls_client_ca),
      IntegerField("max_connections", &AgentConfig::max_connections, 0, 1'000'000),
      IntegerField("report_batch", &AgentConfig::report_batch, 1, 1000),
  };
  return fields;
}

bool EnvName(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
  });
}

// A program named without a '/' is looked up in PATH, as the run will.
std::optional<std::string> FindProgram(const std::string& program, const Reader& r) {
  if (program.find('/') != std::string::npos) return r.Resolve(program);
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

void ReadCommand(Reader& r, const toml::node& v, int line, const std::string& key,
                 HandlerConfig& h) {
  const toml::array* list = v.as_array();
  std::vector<std::string> argv;
  if (list) {
    for (const toml::node& item : *list) {
      auto s = item.value_exact<std::string>();
      if (!s) {
        list = nullptr;
        break;
      }
      argv.push_back(*s);
    }
  }
  if (!list || argv.empty() || argv.front().empty()) {
    r.Error(line, key, "expected a list of texts, the program first");
    return;
  }
  std::optional<std::string> program = FindProgram(argv.front(), r);
  struct stat st {};
  if (!program) {
    r.Error(line, key, "no program " + argv.front() + " in PATH");
    return;
  }
  if (::stat(program->c_str(), &st) != 0) {
    r.Error(line, key, "no such program: " + *program);
    return;
  }
  if (!S_ISREG(st.st_mode) || ::access(program->c_str(), X_OK) != 0) {
    r.Error(line, key, "not an executable file: " + *program);
    return;
  }
  if (argv.front().find('/') != std::string::npos) argv.front() = *program;
  h.command = std::move(argv);
}

void ReadEnv(Reader& r, const toml::node& v, int line, const std::string& key, HandlerConfig& h) {
  const toml::table* table = v.as_table();
  if (!table) {
    r.Error(line, key, "expected a table of texts");
    return;
  }
  for (auto&& [k, value] : *table) {
    std::string name = key + "." + KeyText(k.str());
    int at = LineOf(k.source());
    if (!EnvName(k.str())) {
      r.Error(at, name, "not a variable name (letters, digits and _)");
    } else if (k.str().rfind("ORVANE_", 0) == 0) {
      r.Error(at, name, "names starting with ORVANE_ are reserved for the run's own entries");
    } else if (auto s = r.Text(value, at, name)) {
      h.env.emplace_back(std::string(k.str()), *s);
    }
  }
  std::sort(h.env.begin(), h.env.end());
}

void ReadHandler(Reader& r, const std::string& name, const toml::table& table, int line,
                 AgentConfig& c) {
  HandlerConfig h;
  h.name = name;
  const std::string prefix = "handlers." + KeyText(name) + ".";
  bool has_command = false;
  for (auto&& [k, v] : table) {
    std::string key = prefix + KeyText(k.str());
    int at = LineOf(k.source());
    if (k.str() == "command") {
      has_command = true;
      ReadCommand(r, v, at, key, h);
    } else if (k.str() == "params") {
      auto s = r.Text(v, at, key);
      if (!s) continue;
      if (*s == "env") {
        h.params = ParamsVia::kEnv;
      } else if (*s == "arg") {
        h.params = ParamsVia::kArg;
      } else if (*s == "stdin") {
        h.params = ParamsVia::kStdin;
      } else {
        r.Error(at, key, "expected \"env\", \"arg\" or \"stdin\"");
      }
    } else if (k.str() == "timeout" || k.str() == "grace") {
      auto d = r.Duration(v, at, key);
      if (d && k.str() == "timeout" && d->count() == 0) {
        r.Error(at, key, "must be above 0 (leave it out for no local bound)");
        continue;
      }
      (k.str() == "timeout" ? h.timeout : h.grace) = d;
    } else if (k.str() == "working_dir") {
      if (auto p = r.Folder(v, at, key)) h.working_dir = *p;
    } else if (k.str() == "env") {
      ReadEnv(r, v, at, key, h);
    } else {
      r.Error(at, key, "unknown key");
    }
  }
  if (!has_command) r.Error(line, prefix + "command", "missing");
  c.handlers.push_back(std::move(h));
}

void ReadHandlers(Reader& r, const toml::node& v, int line, AgentConfig& c) {
  const toml::table* handlers = v.as_table();
  if (!handlers) {
    r.Error(line, "handlers", "expected a table");
    return;
  }
  for (auto&& [k, h] : *handlers) {
    const toml::table* table = h.as_table();
    std::string name(k.str());
    if (!table) {
      r.Error(LineOf(k.source()), "handlers." + KeyText(name), "expected a table");
    } else if (name.empty()) {
      r.Error(LineOf(k.source()), "handlers.\"\"", "a handler needs a name");
    } else {
      ReadHandler(r, name, *table, LineOf(k.source()), c);
    }
  }
}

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
  if (description.find("cannot redefine existing table") == std::string_view::npos) {
    return std::nullopt;
  }
  std::istringstream lines(text);
  std::string header;
  for (int i = 0; i < line && std::getline(lines, header); ++i) {
  }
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
  if (digits == 0 || digits > 12) return std::nullopt;
  int64_t n = std::stoll(std::string(text.substr(0, digits)));
  std::string_view unit = text.substr(digits);
  static const std::map<std::string_view, int64_t> units = {
      {"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}, {"d", 86'400'000}};
  auto u = units.find(unit);
  if (u == units.end() || n > kDurationMaxMs / u->second) return std::nullopt;
  return Ms(n * u->second);
}

std::string FormatDuration(Ms d) {
  const int64_t ms = d.count();
  for (auto [unit, size] : {std::pair{"d", 86'400'000}, {"h", 3'600'000}, {"m", 60'000}, {"s", 1000}}) {
    if (ms != 0 && ms % size == 0) return std::to_string(ms / size) + unit;
  }
  return std::to_string(ms) + "ms";
}

LoadResult LoadConfig(const std::string& path) {
  // Paths in the file are resolved to absolute ones: the runtime and the
  // commands may run elsewhere than the folder `check` was run in.
  size_t slash = path.rfind('/');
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
  if (!admin || !admin->contains("address")) r.Error(admin_line, "admin.address", "missing");
  auto pair = [&](const toml::table* t, int line, const char* a, const char* b,
                  const std::string& prefix) {
    if (!t || t->contains(a) == t->contains(b)) return;
    r.Error(line, prefix + (t->contains(a) ? b : a),
            std::string("missing (") + a + " and " + b + " go together)");
  };
  pair(admin, admin_line, "client_cert", "client_key", "admin.");
  pair(exec, exec_line, "tls_cert", "tls_key", "executor.");
  if (exec && exec->contains("tls_client_ca") && !exec->contains("tls_cert")) {
    r.Error(exec_line, "executor.tls_client_ca", "needs tls_cert and tls_key");
  }
  if (!root.contains("handlers")) r.Error(0, "handlers", "none defined");

  out.errors = r.Errors();
  if (out.errors.empty()) out.config = std::move(c);
  return out;
}

std::vector<Option> ExecutorOptions(const AgentConfig& c) {
  std::vector<Option> opts = {ServerAddr(c.admin_address), AccessToken(c.token)};
  if (c.admin_timeout) opts.push_back([t = *c.admin_timeout](Options& o) { o.Timeout = t; });
  if (!c.admin_ca.empty()) opts.push_back(AdminCA(c.admin_ca));
  if (!c.admin_client_cert.empty()) {
    opts.push_back(AdminClientCertificate(c.admin_client_cert, c.admin_client_key));
  }
  if (c.listen_ip) opts.push_back(ExecutorIp(*c.listen_ip));
  if (c.listen_port) opts.push_back(ExecutorPort(*c.listen_port));
  if (c.registry_key) opts.push_back(RegistryKey(*c.registry_key));
  if (c.log_dir) opts.push_back(LogDir(*c.log_dir));
  if (c.log_retention_days) opts.push_back(LogRetentionDays(*c.log_retention_days));
  if (c.drain_timeout) opts.push_back(DrainTimeout(*c.drain_timeout));
  if (c.stop_flush) opts.push_back(StopFlush(*c.stop_flush));
  if (c.report_retry_for) {
    opts.push_back(ReportRetryFor(std::chrono::duration_cast<std::chrono::seconds>(*c.report_retry_for)));
  }
  if (c.report_queue_max || c.report_queue_bytes) {
    // One option sets both: the one left out keeps the runtime's default.
    opts.push_back([max = c.report_queue_max, bytes = c.report_queue_bytes](Options& o) {
      if (max) o.ReportQueueMax = *max;
      if (bytes) o.ReportQueueBytes = *bytes;
    });
  }
  if (c.metrics) opts.push_back(MetricsAddr(*c.metrics));
  if (!c.tls_cert.empty()) opts.push_back(TlsCertificate(c.tls_cert, c.tls_key));
  if (!c.tls_client_ca.empty()) opts.push_back(TlsClientCA(c.tls_client_ca));
  if (c.max_connections) opts.push_back(MaxConnections(*c.max_connections));
  if (c.report_batch) opts.push_back(ReportBatch(*c.report_batch));
  return opts;
}

std::string Describe(const AgentConfig& c) {
  std::ostringstream out;
  out << "admin " << c.admin_address;
  if (!c.token_file.empty()) out << ", token from " << c.token_file;
  if (!c.admin_ca.empty()) out << ", CA " << c.admin_ca;
  if (!c.admin_client_cert.empty()) out << ", client certificate " << c.admin_client_cert;
  if (c.admin_timeout) out << ", exchanges bounded by " << FormatDuration(*c.admin_timeout);
  out << "\nexecutor ";
  if (c.listen_ip) {
    out << (c.listen_ip->empty() ? "every interface" : *c.listen_ip);
  } else {
    out << "this host's first address";
  }
  out << ", port " << c.listen_port.value_or(DefaultExecutorPort) << ", registry key "
      << c.registry_key.value_or(DefaultRegistryKey);
  if (!c.tls_cert.empty()) out << ", HTTPS with " << c.tls_cert;
  if (!c.tls_client_ca.empty()) out << ", client certificates from " << c.tls_client_ca;
  out << "\n";
  if (c.log_dir) {
    out << "run logs in " << *c.log_dir;
    if (c.log_retention_days) out << ", kept " << *c.log_retention_days << " days";
    out << "\n";
  }
  if (c.drain_timeout) out << "drain_timeout " << FormatDuration(*c.drain_timeout) << "\n";
  if (c.stop_flush) out << "stop_flush " << FormatDuration(*c.stop_flush) << "\n";
  if (c.report_retry_for) out << "report_retry_for " << FormatDuration(*c.report_retry_for) << "\n";
  if (c.report_queue_max) out << "report_queue_max " << *c.report_queue_max << "\n";
  if (c.report_queue_bytes) out << "report_queue_bytes " << *c.report_queue_bytes << "\n";
  if (c.metrics) out << "metrics " << *c.metrics << "\n";
  if (c.max_connections) out << "max_connections " << *c.max_connections << "\n";
  if (c.report_batch) out << "report_batch " << *c.report_batch << "\n";
  for (const HandlerConfig& h : c.handlers) {
    out << "handler " << h.name << ":";
    for (const std::string& a : h.command) out << " " << a;
    static const char* const via[] = {"env", "arg", "stdin"};
    out << " (params " << via[static_cast<int>(h.params)];
    if (h.timeout) out << ", timeout " << FormatDuration(*h.timeout);
    if (h.grace) out << ", grace " << FormatDuration(*h.grace);
    if (!h.working_dir.empty()) out << ", in " << h.working_dir;
    for (const auto& [name, value] : h.env) out << ", " << name << "=...";
    out << ")\n";
  }
  return out.str();
}

}  // namespace orvane::agent
