// orvane-dev: a local admin for development, and commands that talk to it.
//
//   orvane-dev admin [--listen HOST:PORT] [--token TOKEN]
//                    [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]
//   orvane-dev run HANDLER [--params TEXT] [--job N] [--timeout S] [--strategy S]
//                  [--executor URL|KEY] [--route R | --broadcast] [--admin URL]
//                  [--token T] [TLS]
//   orvane-dev kill JOB [--executor URL|KEY] [--admin URL] [--token T] [TLS]
//   orvane-dev log LOGID [--admin URL] [--token T] [TLS]
//   orvane-dev executors [--admin URL] [--token T] [TLS]
// where TLS is [--ca FILE] [--cert FILE --key FILE], for an https admin.
//
// Exit status: 0 on success; 1 when a run (or kill, or log) did not succeed;
// 2 for a usage error or when the admin cannot be reached.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "admin/admin_client.h"
#include "dev/api.h"
#include "dev/dev_admin.h"
#include "dev/poll_backoff.h"

namespace {

using orvane::dev::ApiArgs;
using orvane::dev::JsonValue;

constexpr const char* kDefaultAdmin = "http://127.0.0.1:20061";

constexpr const char* kUsage =
    "usage: orvane-dev <command> [options]\n"
    "\n"
    "commands:\n"
    "  admin      serve a local admin: executors register with it, and its page at /\n"
    "  run        start a run of a handler, print its log and result\n"
    "  kill       stop the running run of a job\n"
    "  log        print a run's log\n"
    "  executors  list the executors that registered\n"
    "\n"
    "orvane-dev <command> --help tells more.\n";

const std::map<std::string, std::string, std::less<>> kHelp = {
    {"admin",
     "usage: orvane-dev admin [--listen HOST:PORT] [--token TOKEN]\n"
     "                        [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]\n"
     "  Serves a local admin until interrupted. Executors register at\n"
     "  http://HOST:PORT/<any path>/api/registry; the page is at http://HOST:PORT/.\n"
     "  --listen  address to listen on (default 127.0.0.1:20061)\n"
     "  --token   access token the executors must send, and that is sent to them;\n"
     "            required to listen beyond loopback, where every API call needs it too\n"
     "  --tls-cert, --tls-key  serve HTTPS with this certificate and key (PEM); also\n"
     "            shown to executors that ask for a client certificate\n"
     "  --tls-client-ca  callers must show a certificate signed by this CA (PEM);\n"
     "            executors' certificates are checked against it too\n"},
    {"run",
     "usage: orvane-dev run HANDLER [--params TEXT] [--job N] [--timeout S] [--strategy S]\n"
     "                      [--executor URL|KEY] [--route R | --broadcast] [--admin URL]\n"
     "                      [--token T] [--ca FILE] [--cert FILE --key FILE]\n"
     "  Starts HANDLER on an executor, prints the run's log as it comes, then its result.\n"
     "  Exits 0 when the run reported code 200, 1 otherwise.\n"
     "  --params    the run's parameter text\n"
     "  --job       job id (default: the run's log id)\n"
     "  --timeout   seconds before the run's context is done (default 0: none)\n"
     "  --strategy  block strategy, e.g. COVER_EARLY (default: none)\n"
     "  --executor  the executor's URL or registry key (default: the only one registered)\n"
     "  --route     among several executors of the key (or all, with no --executor):\n"
     "              first, round-robin, random, or failover (the next when one does not answer)\n"
     "  --broadcast one run on every executor of the key at once, each told its index\n"
     "  --admin     the admin's URL (default http://127.0.0.1:20061)\n"
     "  --token     the admin's token (needed when it listens beyond loopback)\n"
     "  --ca        for an https admin: the CA its certificate is signed by (PEM;\n"
     "              default: the system's trust store)\n"
     "  --cert, --key  a client certificate and key (PEM), for an admin that asks\n"},
    {"kill",
     "usage: orvane-dev kill JOB [--executor URL|KEY] [--admin URL] [--token T]\n"
     "                       [--ca FILE] [--cert FILE --key FILE]\n"
     "  Asks the executor running JOB to stop it. Exits 0 when the executor agreed.\n"},
    {"log",
     "usage: orvane-dev log LOGID [--admin URL] [--token T] [--ca FILE] [--cert FILE --key FILE]\n"
     "  Prints the log of the run with that log id, read from its executor.\n"},
    {"executors",
     "usage: orvane-dev executors [--admin URL] [--token T] [--ca FILE] [--cert FILE --key FILE]\n"
     "  Lists the executors that registered in the last 90 seconds.\n"},
};

// Options that take no value.
const std::set<std::string> kFlags = {"broadcast"};

struct UsageError {
  std::string text;
};

// The command line after the command: positional words and --name value pairs.
struct CommandLine {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;
  bool help = false;
};

CommandLine Parse(const std::string& command, int argc, char** argv,
                  const std::vector<std::string>& allowed) {
  CommandLine line;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      std::string name = arg.substr(2), value;
      if (const auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      } else if (kFlags.count(name)) {
        value = "1";  // takes no value
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        throw UsageError{"--" + name + " needs a value"};
      }
      bool known = false;
      for (const std::string& a : allowed) known = known || a == name;
      if (!known) throw UsageError{command + ": unknown option --" + name};
      line.options[name] = value;
    } else {
      line.words.push_back(arg);
    }
  }
  return line;
}

int64_t ParseInt(const std::string& name, const std::string& text) {
  try {
    std::size_t used = 0;
    const long long v = std::stoll(text, &used);
    if (used == text.size()) return v;
  } catch (const std::exception&) {
  }
  throw UsageError{name + ": not a whole number: " + text};
}

std::string Option(const CommandLine& line, const std::string& name, std::string fallback = "") {
  auto it = line.options.find(name);
  return it == line.options.end() ? fallback : it->second;
}

// Talks to the admin's API.
class Api {
 public:
  Api(std::string admin, std::string token, std::string ca, std::string cert,
      std::string key)
      : base_(orvane::dev::ExecutorBase(std::move(admin))),
        client_({.server_addr = base_,
                 .access_token = std::move(token),
                 .timeout = std::chrono::seconds(60),
                 .ca_file = std::move(ca),
                 .client_cert_file = std::move(cert),
                 .client_key_file = std::move(key)}) {}

  // The reply of "/dev/api/<name>"; exits with 2 when the admin cannot be
  // reached or answers something else than the API's JSON.
  JsonValue Call(std::string_view name, const ApiArgs& args) const {
    orvane::internal::PostResult r =
        client_.Post("/dev/api/" + std::string(name), orvane::dev::EncodeArgs(args));
    if (!r.answered()) Fail("cannot reach the admin at " + base_ + ": " + r.text);
    JsonValue v;
    if (std::string error = orvane::dev::ParseJson(r.body, &v);
        !error.empty() || v.kind != JsonValue::kObject) {
      Fail("the admin at " + base_ + " answered something else than JSON: " + r.body.substr(0, 200));
    }
    return v;
  }

  [[noreturn]] static void Fail(const std::string& text) {
    std::cerr << "orvane-dev: " << text << "\n";
    std::exit(2);
  }

 private:
  std::string base_;
  orvane::internal::AdminClient client_;
};

// Fails with 2 when the API said no (no executor, bad request).
const JsonValue& Checked(const JsonValue& reply) {
  if (reply["code"].Int() != 200) Api::Fail(reply["msg"].Str());
  return reply;
}

int Admin(const CommandLine& line) {
  if (!line.words.empty()) throw UsageError{"admin: unexpected " + line.words[0]};
  orvane::dev::DevAdminConfig config;
  config.listen = Option(line, "listen", config.listen);
  config.token = Option(line, "token");
  const std::string listen_host = orvane::dev::ListenHost(config.listen);
  if (config.token.empty() && !orvane::dev::IsLoopbackHost(listen_host)) {
    throw UsageError{"admin: listening on " + config.listen +
                     " (beyond loopback) needs --token: anyone who reaches it could start runs"};
  }
  config.tls_cert = Option(line, "tls-cert");
  config.tls_key = Option(line, "tls-key");
  config.tls_client_ca = Option(line, "tls-client-ca");
  if (config.tls_cert.empty() != config.tls_key.empty()) {
    throw UsageError{"admin: --tls-cert and --tls-key go together"};
  }
  if (!config.tls_client_ca.empty() && config.tls_cert.empty()) {
    throw UsageError{"admin: --tls-client-ca needs --tls-cert and --tls-key"};
  }

  // Signals are taken by this thread alone, with sigwait, below. One that
  // came ignored stays ignored: started in the background of a script, the
  // admin outlives a Ctrl-C that stops the executor beside it, so that the
  // executor's removal still reaches it.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGQUIT}) {
    struct sigaction inherited {};
    if (sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    sigaddset(&signals, s);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  orvane::dev::DevAdmin admin(config);
  if (std::error_code ec = admin.Start()) {
    std::cerr << "orvane-dev: listen tcp " << config.listen << ": "
              << (admin.tls_error().empty() ? ec.message() : admin.tls_error()) << "\n";
    return 2;
  }
  std::string host = config.listen.substr(0, config.listen.rfind(':'));
  if (host.empty() || host == "0.0.0.0" || host == "[::]") host = "127.0.0.1";
  const std::string url = (config.tls_cert.empty() ? "http://" : "https://") + host + ":" +
                          std::to_string(admin.port());
  std::cout << "orvane-dev admin: page at " << url << "/\n"
            << "orvane-dev admin: executors register at " << url << "/orvane-admin/\n"
            << std::flush;
  int received = 0;
  sigwait(&signals, &received);
  std::cout << "orvane-dev admin: stopping\n" << std::flush;
  admin.Stop();
  return 0;
}

// One run being followed: its log as it comes, then its result.
struct Followed {
  int64_t log_id = 0;
  std::string prefix;  // "[i] " for the runs of a broadcast, "" otherwise
  int64_t next_line = 1;
  bool log_failed_shown = false;
  bool over = false;
  JsonValue last;  // the run as last seen
};

void PrintResult(const Followed& f) {
  const std::string tag = f.prefix.empty() ? "" : " " + f.prefix.substr(0, f.prefix.size() - 1);
  std::cout << "result" << tag << ": " << f.last["state"].Str() << ", code " << f.last["code"].Int()
            << ", msg " << f.last["msg"].Str() << "\n"
            << std::flush;
}

// Looks once at the run and at its log from where it stopped; returns
// whether anything came (new lines, or the run's end).
bool Look(const Api& api, Followed& f) {
  ApiArgs query;
  query.log_id = f.log_id;
  const JsonValue runs = Checked(api.Call("runs", query))["runs"];
  if (runs.items.empty()) Api::Fail("the admin forgot run " + std::to_string(f.log_id));
  f.last = runs.items[0];
  const bool finished = f.last["state"].Str() != "running";

  query.from_line = f.next_line;
  const JsonValue page = api.Call("log", query);
  bool log_complete = true;
  bool progress = finished;
  if (page["code"].Int() == 200) {
    const JsonValue& content = page["content"];
    const std::string& text = content["logContent"].Str();
    if (!text.empty()) {
      std::string shown;
      std::size_t from = 0;
      while (from < text.size()) {
        std::size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        shown += f.prefix + text.substr(from, nl - from) + "\n";
        from = nl + 1;
      }
      std::cout << shown << std::flush;
      progress = true;
    }
    f.next_line = content["toLineNum"].Int() + 1;
    log_complete = content["isEnd"].Bool();
  } else if (!f.log_failed_shown) {
    std::cout << f.prefix << "log: " << page["msg"].Str() << "\n" << std::flush;
    f.log_failed_shown = true;
  }
  f.over = finished && (log_complete || f.log_failed_shown);
  return progress;
}

int Run(const CommandLine& line, const Api& api) {
  if (line.words.size() != 1) throw UsageError{"run: name one handler"};
  ApiArgs args;
  args.handler = line.words[0];
  args.params = Option(line, "params");
  args.strategy = Option(line, "strategy");
  args.executor = Option(line, "executor");
  args.route = Option(line, "route");
  args.broadcast = line.options.count("broadcast") > 0;
  if (line.options.count("job")) args.job_id = ParseInt("--job", Option(line, "job"));
  if (line.options.count("timeout")) args.timeout = ParseInt("--timeout", Option(line, "timeout"));

  const JsonValue reply = Checked(api.Call("run", args));
  std::vector<JsonValue> started;
  if (args.broadcast) {
    started = reply["runs"].items;
  } else {
    started.push_back(reply["run"]);
  }
  std::vector<Followed> runs;
  for (const JsonValue& run : started) {
    Followed f;
    f.log_id = run["logId"].Int();
    f.last = run;
    std::cout << "run: log id " << f.log_id << ", job " << run["jobId"].Int() << ", "
              << run["handler"].Str() << " on " << run["executor"].Str();
    if (args.broadcast) {
      f.prefix = "[" + std::to_string(run["broadcastIndex"].Int()) + "] ";
      std::cout << ", broadcast " << run["broadcastIndex"].Int() << " of "
                << run["broadcastTotal"].Int();
    }
    std::cout << "\n" << std::flush;
    f.over = run["state"].Str() == "refused";
    runs.push_back(std::move(f));
  }

  // Polls each run and its log until every run has its report and its log
  // shows no more; quickly while lines come, less often while none do.
  orvane::dev::PollBackoff backoff;
  for (;;) {
    bool progress = false, all_over = true;
    for (Followed& f : runs) {
      if (!f.over) progress = Look(api, f) || progress;
      all_over = all_over && f.over;
    }
    if (all_over) break;
    std::this_thread::sleep_for(backoff.Next(progress));
  }
  int status = 0;
  for (const Followed& f : runs) {
    PrintResult(f);
    if (f.last["code"].Int() != 200) status = 1;
  }
  return status;
}

int Kill(const CommandLine& line, const Api& api) {
  if (line.words.size() != 1) throw UsageError{"kill: name one job id"};
  ApiArgs args;
  args.job_id = ParseInt("JOB", line.words[0]);
  args.executor = Option(line, "executor");
  const JsonValue reply = api.Call("kill", args);
  std::cout << "kill: code " << reply["code"].Int() << ", msg " << reply["msg"].Str() << "\n";
  return reply["code"].Int() == 200 ? 0 : 1;
}

int Log(const CommandLine& line, const Api& api) {
  if (line.words.size() != 1) throw UsageError{"log: name one log id"};
  ApiArgs args;
  args.log_id = ParseInt("LOGID", line.words[0]);
  args.from_line = 1;
  for (;;) {
    const JsonValue page = api.Call("log", args);
    if (page["code"].Int() != 200) {
      std::cerr << "orvane-dev: log: " << page["msg"].Str() << "\n";
      return 1;
    }
    const JsonValue& content = page["content"];
    const std::string& text = content["logContent"].Str();
    if (!text.empty()) std::cout << text << (text.back() == '\n' ? "" : "\n");
    const int64_t to = content["toLineNum"].Int();
    if (content["isEnd"].Bool() || to < args.from_line) return 0;
    args.from_line = to + 1;
  }
}

int Executors(const CommandLine& line, const Api& api) {
  if (!line.words.empty()) throw UsageError{"executors: unexpected " + line.words[0]};
  const JsonValue list = Checked(api.Call("executors", {}))["executors"];
  if (list.items.empty()) {
    std::cout << "no executor has registered\n";
    return 0;
  }
  for (const JsonValue& e : list.items) {
    std::cout << e["key"].Str() << "\t" << e["address"].Str() << "\tregistered "
              << e["ageMs"].Int() / 1000 << " s ago\n";
  }
  return 0;
}

int Main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    std::cout << kUsage;
    return argc < 2 ? 2 : 0;
  }
  const std::string command = argv[1];
  auto help = kHelp.find(command);
  if (help == kHelp.end()) throw UsageError{"unknown command " + command};
  static const std::map<std::string, std::vector<std::string>> kOptions = {
      {"admin", {"listen", "token", "tls-cert", "tls-key", "tls-client-ca"}},
      {"run", {"params", "job", "timeout", "strategy", "executor", "route", "broadcast", "admin",
               "token", "ca", "cert", "key"}},
      {"kill", {"executor", "admin", "token", "ca", "cert", "key"}},
      {"log", {"admin", "token", "ca", "cert", "key"}},
      {"executors", {"admin", "token", "ca", "cert", "key"}},
  };
  const CommandLine line = Parse(command, argc, argv, kOptions.at(command));
  if (line.help) {
    std::cout << help->second;
    return 0;
  }
  if (command == "admin") return Admin(line);
  if (Option(line, "cert").empty() != Option(line, "key").empty()) {
    throw UsageError{command + ": --cert and --key go together"};
  }
  const Api api(Option(line, "admin", kDefaultAdmin), Option(line, "token"),
                Option(line, "ca"), Option(line, "cert"),
                Option(line, "key"));
  if (command == "run") return Run(line, api);
  if (command == "kill") return Kill(line, api);
  if (command == "log") return Log(line, api);
  return Executors(line, api);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "orvane-dev: " << e.text << "\n\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "orvane-dev: " << e.what() << "\n";
    return 2;
  }
}
