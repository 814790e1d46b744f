// The [handlers] tables: each handler's program, how its parameters reach
// it, its bounds, folder and environment.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "config_reader.h"

namespace orvane::agent::detail {
namespace {

// "PATH_2" passes; "2PATH", "MY-VAR" and an empty name do not. The casts are needed because the
// ctype functions are undefined for negative char values.
bool EnvName(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
  });
}

// A program named without a '/' is looked up in PATH, as the run will.
std::optional<std::string> FindProgram(const std::string& program, const Reader& r) {
  // A path is returned without looking at the disk; ReadCommand does that for both kinds of
  // result.
  if (program.find('/') != std::string::npos) return r.Resolve(program);
  // The fixed list stands in when PATH is not set at all.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry in PATH means the current folder, as in a shell: "/usr/bin::/bin" also tries
    // "./" plus the name.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Fills h.command only when every check has passed, so on an error it stays empty.
void ReadCommand(Reader& r, const toml::node& v, int line, const std::string& key,
                 HandlerConfig& h) {
  const toml::array* list = v.as_array();
  std::vector<std::string> argv;
  if (list) {
    for (const toml::node& item : *list) {
      // value_exact does not convert, so a number such as 5 is refused and not turned into "5".
      auto s = item.value_exact<std::string>();
      if (!s) {
        // A null `list` doubles as the failure mark, so a value that is no array and an array with
        // a wrong item share one message.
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
  // The file type is checked too, because a folder usually carries the execute bit and would pass
  // access().
  if (!S_ISREG(st.st_mode) || ::access(program->c_str(), X_OK) != 0) {
    r.Error(line, key, "not an executable file: " + *program);
    return;
  }
  // A path becomes absolute, so it no longer depends on the folder the agent runs in: "bin/job"
  // beside /etc/agent/agent.toml becomes "/etc/agent/bin/job". A bare name such as "python3" stays
  // bare and is looked up again at the run.
  if (argv.front().find('/') != std::string::npos) argv.front() = *program;
  h.command = std::move(argv);
}

// Each bad entry gets its own error and the loop goes on, so one pass reports all of them.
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
  // Names are unique within a TOML table, so the order depends on the names alone, never on the
  // values.
  std::sort(h.env.begin(), h.env.end());
}

// The handler is appended even if some of its keys were wrong. That relies on LoadConfig giving
// out no config once an error is recorded.
void ReadHandler(Reader& r, const std::string& name, const toml::table& table, int line,
                 AgentConfig& c) {
  HandlerConfig h;
  h.name = name;
  // KeyText quotes a name where TOML would need it: a handler called my job shows up as
  // handlers."my job".
  const std::string prefix = "handlers." + KeyText(name) + ".";
  // Records that the key was there, not that it was valid, so a faulty command is not reported as
  // missing as well.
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
      // Only timeout refuses zero; grace = "0s" is accepted. A duration that did not parse has
      // been reported by r.Duration already.
      if (d && k.str() == "timeout" && d->count() == 0) {
        r.Error(at, key, "must be above 0 (leave it out for no local bound)");
        continue;
      }
      (k.str() == "timeout" ? h.timeout : h.grace) = d;
    } else if (k.str() == "args_end_marker") {
      if (auto b = v.value_exact<bool>()) {
        h.args_end_marker = *b;
      } else {
        r.Error(at, key, "expected true or false");
      }
    } else if (k.str() == "working_dir") {
      if (auto p = r.Folder(v, at, key)) h.working_dir = *p;
    } else if (k.str() == "env") {
      ReadEnv(r, v, at, key, h);
    } else {
      r.Error(at, key, "unknown key");
    }
  }
  // No key exists to point at, so the error carries the line of the handler's own name.
  if (!has_command) r.Error(line, prefix + "command", "missing");
  c.handlers.push_back(std::move(h));
}

}  // namespace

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
      // TOML allows a quoted empty key, so [handlers.""] parses and has to be refused here.
      r.Error(LineOf(k.source()), "handlers.\"\"", "a handler needs a name");
    } else {
      ReadHandler(r, name, *table, LineOf(k.source()), c);
    }
  }
}

}  // namespace orvane::agent::detail
