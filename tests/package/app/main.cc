// A program built outside the project against an installed runtime (by
// find_package or by pkg-config). It registers a task, sends one "/run" to
// its own executor over loopback, waits for the run, then stops itself the
// way an operator would, with SIGTERM.
//
// Prints "version <ORVANE_VERSION>" first and "ran <params>" once the task
// has run with the parameters sent; exits 0 only when the reply to "/run"
// was the accepting one and the run happened.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "orvane/executor.h"
#include "orvane/version.h"

namespace {

using namespace std::chrono_literals;

// A loopback port that nothing listens on now: the kernel's pick for port 0.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("free port");
    std::exit(2);
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// POSTs `body` to http://127.0.0.1:<port><path> on a connection of its own
// and returns the whole reply, or "" when nothing listens yet.
std::string Post(uint16_t port, const std::string& path, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "Content-Type: application/json\r\nConnection: close\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
    }
  }
  close(fd);
  return reply;
}

}  // namespace

int main() {
  std::printf("version %s\n", ORVANE_VERSION);
  std::fflush(stdout);
  // Until Run catches SIGTERM itself, one sent early must not end the process.
  signal(SIGTERM, SIG_IGN);

  uint16_t port = FreePort();
  auto exec = orvane::NewExecutor({
      // Nothing listens there: registrations and the report fail and are logged.
      orvane::ServerAddr("http://127.0.0.1:" + std::to_string(FreePort())),
      orvane::ExecutorIp("127.0.0.1"),
      orvane::ExecutorPort(std::to_string(port)),
      orvane::RegistryKey("package-test"),
  });
  exec->Init();
  std::promise<std::string> ran;
  std::once_flag once;
  exec->RegTask("package.echo", [&](const orvane::Context&, const orvane::RunReq& req) {
    std::call_once(once, [&] { ran.set_value(req.ExecutorParams); });
    return std::string("done");
  });

  std::atomic<bool> returned{false};
  int status = 1;
  std::thread client([&] {
    std::string reply;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         reply.empty() && std::chrono::steady_clock::now() < deadline;) {
      reply = Post(port, "/run",
                   R"({"jobId":7,"executorHandler":"package.echo","executorParams":"hello",)"
                   R"("executorBlockStrategy":"SERIAL_EXECUTION","executorTimeout":0,)"
                   R"("logId":1,"logDateTime":0})");
      if (reply.empty()) std::this_thread::sleep_for(50ms);
    }
    if (reply.find(R"({"code":200,"msg":""})") == std::string::npos) {
      std::fprintf(stderr, "unexpected reply to /run: [%s]\n", reply.c_str());
    } else {
      std::future<std::string> params = ran.get_future();
      if (params.wait_for(60s) != std::future_status::ready) {
        std::fprintf(stderr, "the task did not run\n");
      } else {
        std::string got = params.get();
        std::printf("ran %s\n", got.c_str());
        std::fflush(stdout);
        status = got == "hello" ? 0 : 1;
      }
    }
    // Repeated because one sent before Run caught the signal was ignored.
    while (!returned) {
      kill(getpid(), SIGTERM);
      std::this_thread::sleep_for(200ms);
    }
  });
  exec->Run();
  returned = true;
  client.join();
  return status;
}
