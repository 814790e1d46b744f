#include <chrono>
#include <thread>

#include "example/task/task.h"

namespace task {

std::string Test2(const orvane::Context& cxt, const orvane::RunReq& param) {
  orvane::PrintLine("-----------TEST2-------------");
  int num = 1;
  for (;;) {
    if (cxt.Done()) {
      orvane::PrintLine("task" + param.ExecutorHandler + "被手动终止");
      return "";
    }
    // A plain sleep on purpose: the demo shows that a cancellation is only
    // noticed at the next look.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ++num;
    orvane::PrintLine("test one task" + param.ExecutorHandler + " param：" + param.ExecutorParams +
                      "执行行 " + std::to_string(num));
    if (num > 10) {
      orvane::PrintLine("test one task" + param.ExecutorHandler + " param：" +
                        param.ExecutorParams + "执行完毕！");
      return "";
    }
  }
}

}  // namespace task
