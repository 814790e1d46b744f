// The demo executor: registers with the admin at 127.0.0.1:20061 under
// "tarvo-jobs", serves on port 9998 of every interface, and runs the three
// example tasks until SIGINT, SIGQUIT or SIGTERM.
#include <memory>
#include <optional>

#include "example/task/task.h"
#include "orvane/executor.h"

namespace {

// Prefixes every line of the runtime with "自定义日志 - ". The prefix holds no
// "%", so joining it to the format before formatting is safe.
class DemoLogger final : public orvane::Logger {
 public:
  void Info(std::string_view format, std::initializer_list<orvane::Arg> a) override {
    orvane::PrintLine(orvane::Sprintf(std::string(kPrefix) + std::string(format), a));
  }
  void Error(std::string_view format, std::initializer_list<orvane::Arg> a) override {
    orvane::StdLog(orvane::Sprintf(std::string(kPrefix) + std::string(format), a));
  }

 private:
  static constexpr std::string_view kPrefix = "自定义日志 - ";
};

std::optional<orvane::LogRes> DemoLogHandler(const orvane::LogReq& req) {
  orvane::LogRes res;
  res.Code = 200;
  res.Content.FromLineNum = req.FromLineNum;
  res.Content.ToLineNum = 2;
  res.Content.LogContent = "这个是自定义日志handler";
  res.Content.IsEnd = true;
  return res;
}

}  // namespace

int main() {
  orvane::PrintLine("hello world");
  auto exec = orvane::NewExecutor({
      orvane::ServerAddr("http://127.0.0.1:20061/orvane-admin/"),
      orvane::AccessToken(""),
      orvane::ExecutorIp(""),
      orvane::ExecutorPort("9998"),
      orvane::RegistryKey("tarvo-jobs"),
      orvane::SetLogger(std::make_shared<DemoLogger>()),
  });
  exec->Init();
  exec->LogHandler(DemoLogHandler);
  orvane::PrintLine("==================开始注册任务===============");
  exec->RegTask("task.test", task::Test);
  exec->RegTask("task.test2", task::Test2);
  exec->RegTask("task.panic", task::Panic);
  std::error_code err = exec->Run();
  // Run only returns after a stop signal; like any fatal log line, this one
  // ends the process with status 1.
  orvane::StdFatal(err ? err.message() : "<nil>");
}
