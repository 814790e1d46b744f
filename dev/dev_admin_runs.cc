// DevAdmin: choosing executors for a run and starting it there (one run,
// by a route, or a broadcast).
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dev/dev_admin.h"
#include "wire/dto.h"

namespace orvane::dev {

std::pair<int64_t, std::string> ExecutorReply(const internal::PostResult& reply) {
  if (!reply.answered()) return {500, reply.text};
  // A reply that broke off or passed the bound on its size: why, rather
  // than the start of what came.
  if (reply.kind == internal::PostResult::Kind::kBadAnswer) return {500, "bad reply: " + reply.text};
  internal::res r;
  if (internal::Decode(reply.body, r).ok()) return {r.Code, r.Msg};
  internal::call c;
  if (internal::Decode(reply.body, c).ok() && c.size() == 1 && c[0] && c[0]->ExecuteResult) {
    return {c[0]->ExecuteResult->Code, c[0]->ExecuteResult->Msg};
  }
  return {500, "unexpected reply: " + reply.body.substr(0, 200)};
}

std::vector<std::string> DevAdmin::Candidates(const std::string& executor, bool several,
                                              std::string* error) {
  std::vector<ExecutorEntry> live = state_.Executors(Clock::now());  // by key, then address
  std::vector<std::string> found;
  if (executor.empty()) {
    for (const ExecutorEntry& e : live) found.push_back(ExecutorBase(e.address));
    if (found.empty()) *error = "no executor has registered; start one, or name its address";
    if (found.size() > 1 && !several) {
      *error = std::to_string(live.size()) + " executors have registered; name one";
      found.clear();
    }
    return found;
  }
  for (const ExecutorEntry& e : live) {
    // As registered ("http://:9998") or as called ("http://127.0.0.1:9998").
    if (e.address == executor || ExecutorBase(e.address) == ExecutorBase(executor)) {
      return {ExecutorBase(e.address)};
    }
    if (e.key == executor) found.push_back(ExecutorBase(e.address));
  }
  if (found.size() > 1 && !several) {
    *error = "several executors registered as \"" + executor +
             "\"; name one by its address, or choose a route";
    found.clear();
  } else if (found.empty()) {
    // Never a URL of the caller's choosing: the token goes only to executors
    // that registered with it.
    *error = "no executor \"" + executor + "\" has registered";
  }
  return found;
}

std::string DevAdmin::Resolve(const std::string& executor, std::string* error) {
  std::vector<std::string> found = Candidates(executor, false, error);
  return found.empty() ? "" : found.front();
}

std::string DevAdmin::StartRun(const ApiArgs& args) {
  if (args.handler.empty()) return ApiError("no handler named");
  std::optional<Route> route;
  if (!args.route.empty()) {
    route = ParseRoute(args.route);
    if (!route) return ApiError("route: one of first, round-robin, random, failover");
    if (args.broadcast) return ApiError("a broadcast goes to every executor: no route");
  }
  std::string error;
  const std::vector<std::string> candidates =
      Candidates(args.executor, route.has_value() || args.broadcast, &error);
  if (candidates.empty()) return ApiError(error);
  if (args.broadcast) return Broadcast(args, candidates);

  const std::vector<std::string> plan =
      router_.Plan(route.value_or(Route::kFirst), args.executor, candidates);
  RunEntry entry = NewEntry(args, plan.front());
  // Recorded before the request goes out: the report can come back before
  // the reply to "/run" does.
  entry = state_.StartRun(std::move(entry));
  const std::string body = internal::Encode(RunRequest(entry));
  // Each attempt takes up to executor_timeout; none starts after the first
  // one's worth has passed, so the page's request keeps within the write
  // limit however many executors do not answer.
  const Clock::time_point last_start = Clock::now() + config_.executor_timeout;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (i > 0) state_.Retarget(entry.log_id, plan[i]);
    const internal::PostResult reply = ClientFor(plan[i])->Post("/run", body);
    // Failover moves on only from an executor the request never reached: one
    // that timed out may have started the run.
    if (reply.unreached() && i + 1 < plan.size() && Clock::now() < last_start) continue;
    auto [code, msg] = ExecutorReply(reply);
    if (code != 200) state_.Refuse(entry.log_id, code, msg);
    break;
  }
  std::string out = R"({"code":200,"msg":"","run":)";
  AppendRun(out, state_.Run(entry.log_id).value_or(entry));
  out += '}';
  return out;
}

RunEntry DevAdmin::NewEntry(const ApiArgs& args, const std::string& base) {
  RunEntry entry;
  entry.job_id = args.job_id;
  entry.handler = args.handler;
  entry.params = args.params;
  entry.strategy = args.strategy;
  entry.timeout = args.timeout;
  entry.executor = base;
  return entry;
}

RunReq DevAdmin::RunRequest(const RunEntry& entry) {
  RunReq req;
  req.JobID = entry.job_id;
  req.ExecutorHandler = entry.handler;
  req.ExecutorParams = entry.params;
  req.ExecutorBlockStrategy = entry.strategy;
  req.ExecutorTimeout = entry.timeout;
  req.LogID = entry.log_id;
  req.LogDateTime = entry.start_millis;
  req.GlueType = "BEAN";
  req.BroadcastIndex = entry.broadcast_index;
  req.BroadcastTotal = entry.broadcast_total;
  return req;
}

std::string DevAdmin::Broadcast(const ApiArgs& args, const std::vector<std::string>& bases) {
  if (bases.size() > kMaxBroadcast) {
    return ApiError(std::to_string(bases.size()) + " executors: a broadcast reaches at most " +
                    std::to_string(kMaxBroadcast));
  }
  // One run each, with a log id of its own and the job id of the first.
  std::vector<RunEntry> runs;
  for (std::size_t i = 0; i < bases.size(); ++i) {
    RunEntry entry = NewEntry(args, bases[i]);
    entry.broadcast_index = static_cast<int64_t>(i);
    entry.broadcast_total = static_cast<int64_t>(bases.size());
    if (!runs.empty()) {
      entry.job_id = runs.front().job_id;
      entry.broadcast_of = runs.front().log_id;
    }
    runs.push_back(state_.StartRun(std::move(entry)));
    if (i == 0) runs.front().broadcast_of = runs.front().log_id;
  }
  state_.SetBroadcastOf(runs.front().log_id, runs.front().log_id);
  // Sent at once: one slow executor does not hold up the others' start.
  auto send = [this](const RunEntry& run) {
    try {
      const std::string body = internal::Encode(RunRequest(run));
      auto [code, msg] = ExecutorReply(ClientFor(run.executor)->Post("/run", body));
      if (code != 200) state_.Refuse(run.log_id, code, msg);
    } catch (const std::exception& e) {
      state_.Refuse(run.log_id, 500, std::string("not sent: ") + e.what());
    } catch (...) {
      state_.Refuse(run.log_id, 500, "not sent");
    }
  };
  std::vector<std::thread> senders;
  for (const RunEntry& run : runs) {
    try {
      senders.emplace_back(send, std::cref(run));
    } catch (const std::system_error&) {
      send(run);  // no thread to be had: in turn, then
    }
  }
  for (std::thread& t : senders) t.join();
  std::string out = R"({"code":200,"msg":"","run":)";
  AppendRun(out, state_.Run(runs.front().log_id).value_or(runs.front()));
  out += R"(,"runs":[)";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i > 0) out += ',';
    AppendRun(out, state_.Run(runs[i].log_id).value_or(runs[i]));
  }
  out += "]}";
  return out;
}

}  // namespace orvane::dev
