// The whole development loop over TLS: orvane-dev admin serving HTTPS and
// asking for client certificates, an executor serving HTTPS with mutual TLS
// that registers and reports through its admin CA and client certificate,
// and the orvane-dev command starting a run with --ca, --cert and --key.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "dev/dev_admin.h"
#include "executor/executor.h"
#include "support/capture_logger.h"
#include "support/reserved_port.h"
#include "support/test_pki.h"

namespace orvane::dev {
namespace {

using std::chrono::seconds;
using orvane::testing::FreePort;


// A status of -1 stands for a command that gave no exit code, so it matches neither the 0 nor the
// 2 expected below.
struct Outcome {
  int status = -1;
  std::string output;
};

// The command line goes through the shell unquoted, so a space or shell character in `args` would
// split or change it. Standard error joins the output because the refused cases look for their
// message there.
Outcome RunDevCommand(const std::string& args) {
  Outcome outcome;
  const std::string command = std::string(ORVANE_DEV_PATH) + " " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return outcome;
  std::array<char, 4096> chunk;
  // Reads to the end before pclose, so a long output cannot block the child on a full pipe. The
  // chunk has no terminating zero, hence the append by length.
  while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) {
    outcome.output.append(chunk.data(), n);
  }
  // pclose returns a wait status, not the exit code: on Linux an exit with 2 arrives as 512. Death
  // by a signal leaves -1.
  const int raw = ::pclose(pipe);
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return outcome;
}

TEST(DevTlsTest, RunsGoAroundTheLoopOverMutualTls) {
  // One CA signs all three certificates. The executor's serves both ways: for its own HTTPS port
  // and as its client certificate towards the admin. "other-ca" signs nothing and is only the
  // wrong CA of a refused case.
  testing::TestPki pki;
  pki.MakeCa("ca");
  pki.MakeCert("admin", "ca", true);
  pki.MakeCert("executor", "ca", true);
  pki.MakeCert("developer", "ca", false);
  pki.MakeCa("other-ca");

  // Port 0 lets the system choose, so the base URL can be built only after Start, from
  // admin.port(). Start returns something true on failure.
  DevAdmin admin({.listen = "127.0.0.1:0",
                  .token = "",
                  .tls_cert = pki.Path("admin.crt"),
                  .tls_key = pki.Path("admin.key"),
                  .tls_client_ca = pki.Path("ca.crt")});
  ASSERT_FALSE(admin.Start()) << admin.tls_error();
  const std::string base = "https://127.0.0.1:" + std::to_string(admin.port());

  auto log = std::make_shared<testing::CaptureLogger>();
  internal::Tuning tuning;
  // With 200 ms between registrations, the 20 s wait below spans about a hundred of them.
  tuning.registry_interval = std::chrono::milliseconds(200);
  const uint16_t free_port = FreePort();
  ASSERT_NE(free_port, 0);
  auto executor = internal::NewExecutorForTest(
      {ServerAddr(base + "/orvane-admin/"), ExecutorIp("127.0.0.1"),
       ExecutorPort(std::to_string(free_port)),
       RegistryKey("jobs"), SetLogger(log),
       TlsCertificate(pki.Path("executor.crt"), pki.Path("executor.key")),
       TlsClientCA(pki.Path("ca.crt")), AdminCA(pki.Path("ca.crt")),
       AdminClientCertificate(pki.Path("executor.crt"), pki.Path("executor.key"))},
      tuning);
  executor->Init();
  executor->RegTask("ok", [](const Context&, const RunReq& r) { return "fine " + r.ExecutorParams; });
  std::thread runner([&] { executor->Run(); });
  // Stopped however the test ends.
  struct Stopper {
    // Declared right after the thread, before the next ASSERT can return: destroying a joinable
    // std::thread ends the process. Being the later local, it is destroyed before `runner`, which
    // it refers to.
    std::shared_ptr<internal::executor> executor;
    std::thread& runner;
    ~Stopper() {
      // Stop comes before join, since join waits for Run to return.
      executor->TEST_Stop();
      runner.join();
    }
  } stopper{executor, runner};
  const uint16_t port = executor->TEST_WaitServing(seconds(10));
  ASSERT_NE(port, 0);
  const std::string tls = " --admin " + base + " --ca " + pki.Path("ca.crt") + " --cert " +
                          pki.Path("developer.crt") + " --key " + pki.Path("developer.key");

  // Registered over https (the executor's address says https too).
  Outcome listed;
  // Serving does not mean registered yet, so the list is polled. At least one command runs, and on
  // a timeout `listed` keeps the last answer for the failure message.
  const auto until = std::chrono::steady_clock::now() + seconds(20);
  do {
    listed = RunDevCommand("executors" + tls);
    if (listed.output.find("https://127.0.0.1:" + std::to_string(port)) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(listed.status, 0) << listed.output;
  ASSERT_NE(listed.output.find("https://127.0.0.1:" + std::to_string(port)), std::string::npos)
      << listed.output << "\nthe executor's errors:\n"
      << [&] {
           std::string all;
           for (const std::string& line : log->Errors()) all += line + "\n";
           return all;
         }();

  // The parameters travel to the handler and back: "a=1" becomes "fine a=1" in the result line.
  Outcome run = RunDevCommand("run ok --params a=1" + tls);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("result: done, code 200, msg fine a=1"), std::string::npos)
      << run.output;

  // Without the CA the admin is not trusted; without a certificate of the
  // CA the admin does not let the command in.
  struct Case {
    // Each case changes one thing in the flags that worked above, so a refusal can be put down to
    // that change.
    const char* name;
    std::string args;
  } refused[] = {
      {"no --ca", " --admin " + base + " --cert " + pki.Path("developer.crt") + " --key " +
                      pki.Path("developer.key")},
      {"another CA", " --admin " + base + " --ca " + pki.Path("other-ca.crt") + " --cert " +
                         pki.Path("developer.crt") + " --key " + pki.Path("developer.key")},
      {"no client certificate", " --admin " + base + " --ca " + pki.Path("ca.crt")},
  };
  for (const Case& c : refused) {
    Outcome o = RunDevCommand("executors" + c.args);
    EXPECT_EQ(o.status, 2) << c.name << ": " << o.output;
    EXPECT_NE(o.output.find("cannot reach the admin"), std::string::npos) << c.name << ": " << o.output;
  }
}

}  // namespace
}  // namespace orvane::dev
