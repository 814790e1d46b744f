// orvane-dev: a local admin for development, and commands that talk to it:
// admin, run, kill, log and executors. Their options and help texts are the
// table in dev/command_line.cc; `orvane-dev <command> --help` shows them.
//
// Exit status: 0 on success; 1 when a run (or kill, or log) did not succeed;
// 2 for a usage error or when the admin cannot be reached.
#include <signal.h>

#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dev/api.h"
#include "dev/api_client.h"
#include "dev/command_line.h"
#include "dev/dev_admin.h"
#include "dev/poll_backoff.h"
#include "dev/result.h"

namespace {

using orvane::dev::ApiArgs;
using orvane::dev::ApiClient;
using orvane::dev::CommandLine;
using orvane::dev::Failure;
using orvane::dev::JsonValue;
using orvane::dev::Result;

// Accepts the text only if stoll used all of it: "12" passes, "12x" stops after two characters and
// fails. Empty text and numbers out of range make stoll throw, and the empty handler lets them
// reach the same usage failure.
Result<int64_t> ParseInt(const std::string& name, const std::string& text) {
  try {
    std::size_t used = 0;
    const long long v = std::stoll(text, &used);
    if (used == text.size()) return int64_t{v};
  } catch (const std::exception&) {
  }
  return Failure::Usage(name + ": not a whole number: " + text);
}

Result<int> Admin(const CommandLine& line) {
  if (!line.words.empty()) return Failure::Usage("admin: unexpected " + line.words[0]);
  orvane::dev::DevAdminConfig config;
  config.listen = line.Value("listen");
  config.token = line.Value("token");
  const std::string listen_host = orvane::dev::ListenHost(config.listen);
  // Checked before anything is opened: without a token, only a loopback host is accepted.
  if (config.token.empty() && !orvane::dev::IsLoopbackHost(listen_host)) {
    return Failure::Usage("admin: listening on " + config.listen +
                          " (beyond loopback) needs --token: anyone who reaches it could start runs");
  }
  config.tls_cert = line.Value("tls-cert");
  config.tls_key = line.Value("tls-key");
  config.tls_client_ca = line.Value("tls-client-ca");
  // Differs only when exactly one of the two is empty; both empty means plain HTTP.
  if (config.tls_cert.empty() != config.tls_key.empty()) {
    return Failure::Usage("admin: --tls-cert and --tls-key go together");
  }
  if (!config.tls_client_ca.empty() && config.tls_cert.empty()) {
    return Failure::Usage("admin: --tls-client-ca needs --tls-cert and --tls-key");
  }

  // Signals are taken by this thread alone, with sigwait, below. One that
  // came ignored stays ignored: started in the background of a script, the
  // admin outlives a Ctrl-C that stops the executor beside it, so that the
  // executor's removal still reaches it.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGQUIT}) {
    struct sigaction inherited {};
    // With a null new action, sigaction only reads the current one. A signal found ignored is left
    // out of the set, so it is neither blocked nor waited for.
    if (sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    sigaddset(&signals, s);
  }
  // Must come before Start: a new thread inherits the mask of the one that creates it, and a
  // thread with these signals unblocked could take one by its default action and end the process
  // before Stop runs.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a connection the peer has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  orvane::dev::DevAdmin admin(config);
  if (std::error_code ec = admin.Start()) {
    std::cerr << "orvane-dev: listen tcp " << config.listen << ": "
              << (admin.tls_error().empty() ? ec.message() : admin.tls_error()) << "\n";
    return 2;
  }
  // Cuts at the last colon, so the colons inside a bracketed IPv6 host survive: "[::]:8080" gives
  // "[::]".
  std::string host = config.listen.substr(0, config.listen.rfind(':'));
  // An empty or wildcard host says where to listen, not where to connect, so the printed URL names
  // loopback instead.
  if (host.empty() || host == "0.0.0.0" || host == "[::]") host = "127.0.0.1";
  const std::string url = (config.tls_cert.empty() ? "http://" : "https://") + host + ":" +
                          std::to_string(admin.port());
  std::cout << "orvane-dev admin: page at " << url << "/\n"
            << "orvane-dev admin: executors register at " << url << "/orvane-admin/\n"
            << std::flush;
  int received = 0;
  // Blocks here for the admin's whole life; the signal's number is not used, as each one leads to
  // the same stop.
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
  // Keeps a log that can't be read from being reported on every look, and lets a finished run end
  // without it.
  bool log_failed_shown = false;
  bool over = false;
  JsonValue last;  // the run as last seen
};

void PrintResult(const Followed& f) {
  // Drops the prefix's trailing space and puts one in front: "[2] " becomes " [2]", so the line
  // starts "result [2]: ".
  const std::string tag = f.prefix.empty() ? "" : " " + f.prefix.substr(0, f.prefix.size() - 1);
  std::cout << "result" << tag << ": " << f.last["state"].Str() << ", code " << f.last["code"].Int()
            << ", msg " << f.last["msg"].Str() << "\n"
            << std::flush;
}

// Looks once at the run and at its log from where it stopped; returns
// whether anything came (new lines, or the run's end).
Result<bool> Look(const ApiClient& api, Followed& f) {
  ApiArgs query;
  query.log_id = f.log_id;
  // The state is asked for before the log on purpose. Once the run is seen finished, the log page
  // read after it can hold the last lines; in the other order, lines written between the two calls
  // could be missed.
  Result<JsonValue> reply = api.CallOk("runs", query);
  if (!reply.ok()) return reply.failure();
  const JsonValue& runs = reply.value()["runs"];
  if (runs.items.empty()) return Failure{"the admin forgot run " + std::to_string(f.log_id)};
  f.last = runs.items[0];
  const bool finished = f.last["state"].Str() != "running";

  query.from_line = f.next_line;
  // Call rather than CallOk, because the answer's code is examined here: a log that can't be read
  // is shown as a line and does not stop the following.
  Result<JsonValue> log = api.Call("log", query);
  if (!log.ok()) return log.failure();
  const JsonValue& page = log.value();
  bool log_complete = true;
  // A finished run counts as progress on each look, so the rest of its log is fetched at the
  // fastest pace.
  bool progress = finished;
  if (page["code"].Int() == 200) {
    const JsonValue& content = page["content"];
    const std::string& text = content["logContent"].Str();
    if (!text.empty()) {
      std::string shown;
      std::size_t from = 0;
      // Puts the prefix before each line, not just each page: with "[1] ", the text "a\nb" prints
      // as "[1] a" and "[1] b". A final line break adds no empty line, since the loop ends once
      // from reaches the text's size.
      while (from < text.size()) {
        std::size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        shown += f.prefix + text.substr(from, nl - from) + "\n";
        from = nl + 1;
      }
      std::cout << shown << std::flush;
      progress = true;
    }
    // When toLineNum is next_line - 1, as in FetchLog's answer without lines, this leaves
    // next_line where it was and the next look asks again from there.
    f.next_line = content["toLineNum"].Int() + 1;
    log_complete = content["isEnd"].Bool();
  } else if (!f.log_failed_shown) {
    std::cout << f.prefix << "log: " << page["msg"].Str() << "\n" << std::flush;
    f.log_failed_shown = true;
  }
  // Being finished is not enough: lines may still be waiting in later pages, so the run is
  // followed until its log ends or has been reported as unreadable.
  f.over = finished && (log_complete || f.log_failed_shown);
  return progress;
}

Result<int> Run(const CommandLine& line, const ApiClient& api) {
  if (line.words.size() != 1) return Failure::Usage("run: name one handler");
  ApiArgs args;
  args.handler = line.words[0];
  args.params = line.Value("params");
  args.strategy = line.Value("strategy");
  args.executor = line.Value("executor");
  args.route = line.Value("route");
  args.broadcast = line.Given("broadcast");
  // Parsed only when given, so that otherwise job_id keeps the default of ApiArgs.
  if (line.Given("job")) {
    Result<int64_t> job = ParseInt("--job", line.Value("job"));
    if (!job.ok()) return job.failure();
    args.job_id = job.value();
  }
  // Parsed whether or not it was given, so the option needs a numeric default; empty text would be
  // a usage failure.
  Result<int64_t> timeout = ParseInt("--timeout", line.Value("timeout"));
  if (!timeout.ok()) return timeout.failure();
  args.timeout = timeout.value();

  Result<JsonValue> started_reply = api.CallOk("run", args);
  if (!started_reply.ok()) return started_reply.failure();
  const JsonValue& reply = started_reply.value();
  std::vector<JsonValue> started;
  // A broadcast is answered with a list under "runs", a single run with one object under "run";
  // both become a list so that the rest handles them alike.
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
    // A refused run is never polled, but its result is still printed below and its code counts
    // towards the exit status.
    f.over = run["state"].Str() == "refused";
    runs.push_back(std::move(f));
  }

  // Polls each run and its log until every run has its report and its log
  // shows no more; quickly while lines come, less often while none do.
  orvane::dev::PollBackoff backoff;
  // One backoff serves all the runs, so lines from any of them bring the wait back to 100 ms.
  // While all are quiet it grows through 200, 400, 800 and 1600 ms to 2000 ms.
  for (;;) {
    bool progress = false, all_over = true;
    for (Followed& f : runs) {
      // Skipping leaves all_over true, so the runs already over don't keep the loop going.
      if (f.over) continue;
      Result<bool> looked = Look(api, f);
      // One failed look ends the following of all the runs, and no results are printed.
      if (!looked.ok()) return looked.failure();
      progress = looked.value() || progress;
      all_over = all_over && f.over;
    }
    if (all_over) break;
    std::this_thread::sleep_for(backoff.Next(progress));
  }
  // One run with a code other than 200 is enough for status 1, though each result is printed
  // first.
  int status = 0;
  for (const Followed& f : runs) {
    PrintResult(f);
    if (f.last["code"].Int() != 200) status = 1;
  }
  return status;
}

Result<int> Kill(const CommandLine& line, const ApiClient& api) {
  if (line.words.size() != 1) return Failure::Usage("kill: name one job id");
  ApiArgs args;
  Result<int64_t> job = ParseInt("JOB", line.words[0]);
  if (!job.ok()) return job.failure();
  args.job_id = job.value();
  args.executor = line.Value("executor");
  Result<JsonValue> killed = api.Call("kill", args);
  if (!killed.ok()) return killed.failure();
  const JsonValue& reply = killed.value();
  std::cout << "kill: code " << reply["code"].Int() << ", msg " << reply["msg"].Str() << "\n";
  // A refusal in the answer exits with 1, while a failed call has already returned its Failure,
  // with that one's own status.
  return reply["code"].Int() == 200 ? 0 : 1;
}

Result<int> Log(const CommandLine& line, const ApiClient& api) {
  if (line.words.size() != 1) return Failure::Usage("log: name one log id");
  ApiArgs args;
  Result<int64_t> log_id = ParseInt("LOGID", line.words[0]);
  if (!log_id.ok()) return log_id.failure();
  args.log_id = log_id.value();
  args.from_line = 1;
  // Prints what the log holds now, page by page. Unlike Look's caller it does not wait for more: a
  // page without new lines ends it, even if the run is still writing.
  for (;;) {
    Result<JsonValue> read = api.Call("log", args);
    if (!read.ok()) return read.failure();
    const JsonValue& page = read.value();
    if (page["code"].Int() != 200) {
      // Goes to standard error, so that standard output carries log text alone.
      std::cerr << "orvane-dev: log: " << page["msg"].Str() << "\n";
      return 1;
    }
    const JsonValue& content = page["content"];
    const std::string& text = content["logContent"].Str();
    // Without the added line break, the next page's first line would run on from this page's last.
    if (!text.empty()) std::cout << text << (text.back() == '\n' ? "" : "\n");
    const int64_t to = content["toLineNum"].Int();
    // A toLineNum below the line asked for means nothing new; going on would ask for the same
    // lines without end.
    if (content["isEnd"].Bool() || to < args.from_line) return 0;
    args.from_line = to + 1;
  }
}

Result<int> Executors(const CommandLine& line, const ApiClient& api) {
  if (!line.words.empty()) return Failure::Usage("executors: unexpected " + line.words[0]);
  Result<JsonValue> reply = api.CallOk("executors", {});
  if (!reply.ok()) return reply.failure();
  const JsonValue& list = reply.value()["executors"];
  if (list.items.empty()) {
    std::cout << "no executor has registered\n";
    return 0;
  }
  for (const JsonValue& e : list.items) {
    // Whole seconds, rounded down: 1999 ms shows as 1 s.
    std::cout << e["key"].Str() << "\t" << e["address"].Str() << "\tregistered "
              << e["ageMs"].Int() / 1000 << " s ago\n";
  }
  return 0;
}

// Runs the command of `line`: its exit status, or the failure that stopped it.
Result<int> RunCommand(const CommandLine& line) {
  const std::string command(line.command->name);
  // Handled before the client options are read, since this command serves the API instead of
  // calling it.
  if (command == "admin") return Admin(line);
  if (line.Value("cert").empty() != line.Value("key").empty()) {
    return Failure::Usage(command + ": --cert and --key go together");
  }
  const ApiClient api({.admin = line.Value("admin"),
                       .token = line.Value("token"),
                       .ca = line.Value("ca"),
                       .cert = line.Value("cert"),
                       .key = line.Value("key")});
  if (command == "run") return Run(line, api);
  if (command == "kill") return Kill(line, api);
  if (command == "log") return Log(line, api);
  // Reached by every remaining name, so a new command in the table needs its own branch above or
  // it would list executors.
  return Executors(line, api);
}

Result<int> Main(int argc, char** argv) {
  Result<CommandLine> parsed = orvane::dev::ParseCommandLine({argv + 1, argv + argc});
  if (!parsed.ok()) return parsed.failure();
  const CommandLine& line = parsed.value();
  switch (line.action) {
    // Prints the same text as kHelp, but exits with 2 because a missing command is a usage error.
    case CommandLine::Action::kNoCommand:
      std::cout << orvane::dev::Usage();
      return 2;
    case CommandLine::Action::kHelp:
      std::cout << orvane::dev::Usage();
      return 0;
    case CommandLine::Action::kVersion:
      std::cout << orvane::dev::VersionText();
      return 0;
    case CommandLine::Action::kCommandHelp:
      std::cout << orvane::dev::CommandHelp(*line.command);
      return 0;
    case CommandLine::Action::kCommand:
      break;
  }
  return RunCommand(line);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // The one place where a Failure becomes output and an exit status; the commands only pass it
    // up.
    const Result<int> status = Main(argc, argv);
    if (status.ok()) return status.value();
    const Failure& failure = status.failure();
    std::cerr << "orvane-dev: " << failure.text << "\n";
    // The usage text follows only when the command line was wrong; after a failed call it would
    // bury the reason.
    if (failure.usage) std::cerr << "\n" << orvane::dev::Usage();
    return failure.exit_status;
  } catch (const std::exception& e) {
    std::cerr << "orvane-dev: " << e.what() << "\n";
    return 2;
  }
}
