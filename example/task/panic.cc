#include "example/task/task.h"

namespace task {

std::string Panic(const orvane::Context& /*cxt*/, const orvane::RunReq& /*param*/) {
  throw std::string("test panic");
}

}  // namespace task
