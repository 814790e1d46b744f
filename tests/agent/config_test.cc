// The agent's configuration file: what it accepts, and the exact line that
// names each fault.
#include "config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orvane::agent {
namespace {

using orvane::testing::TempDir;
using orvane::testing::WriteFile;

// A folder with what a good file refers to: a token, a certificate and key,
// and a program.
class ConfigTest : public ::testing::Test {
 protected:
  // The certificate and key hold only "x", which is enough here because loading checks that these
  // files are there and does not parse them. job.sh is made executable so that "./job.sh" passes
  // as a program, while plain.txt keeps its plain mode so that "./plain.txt" can be refused as not
  // an executable file.
  void SetUp() override {
    WriteFile(dir_ / "token", "s3cret\n");
    WriteFile(dir_ / "cert.pem", "x");
    WriteFile(dir_ / "key.pem", "x");
    WriteFile(dir_ / "job.sh", "#!/bin/sh\n");
    ::chmod((dir_ / "job.sh").c_str(), 0755);
    WriteFile(dir_ / "plain.txt", "not a program");
  }

  // Loads `text` as agent.toml; the file's path in errors reads "F".
  LoadResult Load(const std::string& text) {
    // The same agent.toml is written over on each call, so a test can load many texts in turn. It
    // sits beside the fixture's files because relative names in the text are resolved against the
    // folder of the configuration file: "cert.pem" becomes dir_ / "cert.pem".
    WriteFile(dir_ / "agent.toml", text);
    LoadResult r = LoadConfig(dir_ / "agent.toml");
    for (std::string& e : r.errors) {
      // One error can hold the folder twice, once for agent.toml and once for the file it refers
      // to, so the search repeats until none is left. With the folder cut to "D", an error reads
      // "D/agent.toml:4: admin.ca: no such file: D/no-ca.pem" and can be compared whole, though
      // the folder's real name is known only at run time.
      for (size_t at; (at = e.find(dir_.path())) != std::string::npos;) {
        e.replace(at, dir_.path().size(), "D");
      }
    }
    // Only the errors are rewritten. Paths in the config, and in what Describe and Warnings make
    // of it, keep the real folder, so tests on those build their expected text from dir_.
    return r;
  }

  // gtest makes a new fixture object for each test, so files written or modes changed in one test
  // are not seen by the next. Within one test they do persist from one Load to the next.
  TempDir dir_;
};

constexpr const char* kAdmin = R"([admin]
address = "http://127.0.0.1:20061/orvane-admin/"
token_file = "token"
)";

// Follows one file through three steps: the parsed config, the runtime options made from it, and
// the text that Describe shows. A new setting needs a line in the file below and a check in at
// least one of these steps.
TEST_F(ConfigTest, AFullFileSetsEverySetting) {
  LoadResult r = Load(std::string(kAdmin) + R"(ca = "cert.pem"
client_cert = "cert.pem"
client_key = "key.pem"
timeout = "20s"

[executor]
listen = "0.0.0.0:9999"
registry_key = "batch-jobs"
log_dir = "logs"
log_retention_days = 14
drain_timeout = "30s"
stop_flush = "5s"
report_retry_for = "10m"
report_queue_max = 500
report_queue_bytes = 1048576
report_batch = 50
metrics = "127.0.0.1:9190"
tls_cert = "cert.pem"
tls_key = "key.pem"
tls_client_ca = "cert.pem"
max_connections = 64

[handlers."backup.full"]
command = ["./job.sh", "--full"]
params = "stdin"
timeout = "2h"
grace = "250ms"
working_dir = "."
env = { TARGET = "s3://bucket", A = "1" }

[handlers.ls]
command = ["ls"]
)");
  // This has to stop the test, since the config is absent when there are errors and the next line
  // dereferences it. The message after << is evaluated only on failure, so front() is not called
  // on an empty list.
  ASSERT_TRUE(r.errors.empty()) << r.errors.front();
  const AgentConfig& c = *r.config;
  // The token file ends in a line end, which is not part of the token.
  EXPECT_EQ(c.token, "s3cret");
  EXPECT_EQ(c.admin_ca, dir_ / "cert.pem");
  EXPECT_EQ(c.admin_timeout, std::chrono::seconds(20));
  EXPECT_EQ(c.listen_ip, "");  // every interface
  EXPECT_EQ(c.listen_port, "9999");
  EXPECT_EQ(c.log_dir, dir_ / "logs");
  EXPECT_EQ(c.drain_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.report_retry_for, std::chrono::minutes(10));
  EXPECT_EQ(c.report_queue_bytes, 1048576u);
  // Stops the test before handlers[0] and handlers[1] are read if either is missing.
  ASSERT_EQ(c.handlers.size(), 2u);
  const HandlerConfig& h = c.handlers[0];
  EXPECT_EQ(h.name, "backup.full");
  // A command with a slash is a path and is resolved against the file's folder, so "./job.sh"
  // turns into the full path without the "./". The arguments after it stay as written.
  EXPECT_EQ(h.command, (std::vector<std::string>{dir_ / "job.sh", "--full"}));
  EXPECT_EQ(h.params, ParamsVia::kStdin);
  EXPECT_EQ(h.timeout, std::chrono::hours(2));
  EXPECT_EQ(h.grace, std::chrono::milliseconds(250));
  // The entries come sorted by name, not in file order: the file has TARGET before A, yet A is
  // first here and in the text from Describe.
  EXPECT_EQ(h.env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"TARGET", "s3://bucket"}}));
  // The ls handler sets no params, so this is the default.
  EXPECT_EQ(c.handlers[1].params, ParamsVia::kEnv);
  EXPECT_EQ(c.handlers[1].command, std::vector<std::string>{"ls"});  // looked up in PATH at run

  // Every setting reaches the runtime's options.
  Options o;
  // Each Option is a function that changes the Options it is given, so they are applied one after
  // another to a default object. Settings not compared on the config above, such as registry_key,
  // stop_flush and log_retention_days, are checked only through this step.
  for (const Option& opt : ExecutorOptions(c)) opt(o);
  EXPECT_EQ(o.ServerAddr, "http://127.0.0.1:20061/orvane-admin/");
  EXPECT_EQ(o.AccessToken, "s3cret");
  EXPECT_EQ(o.Timeout, std::chrono::seconds(20));
  EXPECT_EQ(o.ExecutorIp, "");
  EXPECT_EQ(o.ExecutorPort, "9999");
  EXPECT_EQ(o.RegistryKey, "batch-jobs");
  EXPECT_EQ(o.LogDir, dir_ / "logs");
  EXPECT_EQ(o.LogRetentionDays, 14);
  EXPECT_EQ(o.DrainTimeout, std::chrono::seconds(30));
  EXPECT_EQ(o.StopFlush, std::chrono::seconds(5));
  EXPECT_EQ(o.ReportRetryFor, std::chrono::minutes(10));
  EXPECT_EQ(o.ReportQueueMax, 500u);
  EXPECT_EQ(o.ReportQueueBytes, 1048576u);
  EXPECT_EQ(o.ReportBatch, 50u);
  EXPECT_EQ(o.MetricsAddr, "127.0.0.1:9190");
  EXPECT_EQ(o.TlsCertFile, dir_ / "cert.pem");
  EXPECT_EQ(o.TlsKeyFile, dir_ / "key.pem");
  EXPECT_EQ(o.TlsClientCAFile, dir_ / "cert.pem");
  EXPECT_EQ(o.AdminCAFile, dir_ / "cert.pem");
  EXPECT_EQ(o.AdminClientCertFile, dir_ / "cert.pem");
  EXPECT_EQ(o.AdminClientKeyFile, dir_ / "key.pem");
  EXPECT_EQ(o.MaxConnections, 64u);

  // `check` shows the settings and handlers, never the token or env values.
  std::string shown = Describe(c);
  // Durations come back in the unit that fits, the working folder "." is shown as its full path,
  // and each variable keeps its name while its value becomes "...".
  EXPECT_NE(shown.find("handler backup.full: " + (dir_ / "job.sh") +
                       " --full (params stdin, timeout 2h, grace 250ms, in " + dir_.path() +
                       ", A=..., TARGET=...)"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("s3cret"), std::string::npos);
  EXPECT_EQ(shown.find("s3://bucket"), std::string::npos);
}

TEST_F(ConfigTest, LeftOutSettingsKeepTheRuntimeDefaults) {
  LoadResult r = Load(std::string(kAdmin) + "[handlers.a]\ncommand = [\"./job.sh\"]\n");
  ASSERT_TRUE(r.errors.empty()) << r.errors.front();
  // The expected values are taken from a default-constructed Options instead of being written out,
  // so a changed runtime default does not break this test. A left-out setting must leave its
  // option at that default and not overwrite it with zero.
  Options defaults;
  Options o;
  for (const Option& opt : ExecutorOptions(*r.config)) opt(o);
  EXPECT_EQ(o.DrainTimeout, defaults.DrainTimeout);
  EXPECT_EQ(o.LogRetentionDays, defaults.LogRetentionDays);
  EXPECT_EQ(o.ReportQueueMax, defaults.ReportQueueMax);
  EXPECT_EQ(o.ReportBatch, defaults.ReportBatch);
  EXPECT_EQ(o.LogDir, "");
  EXPECT_EQ(o.ExecutorPort, "");  // the runtime fills in DefaultExecutorPort itself
}

// Every row holds at least one fault. Several faults in one file are all gathered in a single
// load, so one row can cover several keys.
TEST_F(ConfigTest, EachFaultIsOneLineNamingFileLineAndKey) {
  struct Case {
    const char* name;
    // Being a std::string lets it be added to kAdmin directly; two plain character pointers could
    // not be joined with +.
    std::string text;  // kAdmin is prepended (lines 1-3)
    std::vector<std::string> errors;
  } cases[] = {
      {"unknown keys at every level",
       "colour = 1\n[executor]\nlisten_port = 1\n[handlers.a]\ncommand = [\"ls\"]\nretries = 3\n"
       "[extra]\n",
       {"D/agent.toml:4: admin.colour: unknown key", "D/agent.toml:6: executor.listen_port: unknown key",
        "D/agent.toml:9: handlers.a.retries: unknown key", "D/agent.toml:10: extra: unknown key"}},
      {"wrong types",
       "[executor]\nregistry_key = 7\ndrain_timeout = 30\nlog_retention_days = \"14\"\n"
       "[handlers.a]\ncommand = \"ls -l\"\nenv = { N = 1 }\n",
       {"D/agent.toml:5: executor.registry_key: expected text",
        "D/agent.toml:6: executor.drain_timeout: expected a duration such as \"30s\", \"5m\" or \"2h\"",
        "D/agent.toml:7: executor.log_retention_days: expected a whole number",
        "D/agent.toml:9: handlers.a.command: expected a list of texts, the program first",
        "D/agent.toml:10: handlers.a.env.N: expected text"}},
      {"values out of range",
       "[executor]\nlisten = \"host\"\nlog_retention_days = -1\nmax_connections = -1\nstop_flush = \"5 s\"\n"
       "[handlers.a]\ncommand = [\"ls\"]\nparams = \"file\"\ntimeout = \"0s\"\n",
       {"D/agent.toml:5: executor.listen: expected \"HOST:PORT\" with a port from 1 to 65535",
        "D/agent.toml:6: executor.log_retention_days: must be from 0 to 36500",
        "D/agent.toml:7: executor.max_connections: must be from 0 to 1000000",
        "D/agent.toml:8: executor.stop_flush: expected a duration such as \"30s\", \"5m\" or \"2h\"",
        "D/agent.toml:11: handlers.a.params: expected \"env\", \"arg\" or \"stdin\"",
        "D/agent.toml:12: handlers.a.timeout: must be above 0 (leave it out for no local bound)"}},
      {"args_end_marker is true or false",
       "[handlers.a]\ncommand = [\"ls\"]\nparams = \"arg\"\nargs_end_marker = \"no\"\n",
       {"D/agent.toml:7: handlers.a.args_end_marker: expected true or false"}},
      {"report_batch out of range",
       "[executor]\nreport_batch = 0\n[handlers.a]\ncommand = [\"ls\"]\n",
       {"D/agent.toml:5: executor.report_batch: must be from 1 to 1000"}},
      {"report_batch above its range",
       "[executor]\nreport_batch = 1001\n[handlers.a]\ncommand = [\"ls\"]\n",
       {"D/agent.toml:5: executor.report_batch: must be from 1 to 1000"}},
      {"missing files",
       "ca = \"no-ca.pem\"\n[executor]\ntls_cert = \"cert.pem\"\ntls_key = \"nokey.pem\"\n"
       "[handlers.a]\ncommand = [\"./no-such-job\"]\n[handlers.b]\ncommand = [\"no-such-program-xyz\"]\n"
       "[handlers.c]\ncommand = [\"plain.txt\"]\nworking_dir = \"nowhere\"\n[handlers.d]\ncommand = [\"./plain.txt\"]\n",
       {"D/agent.toml:4: admin.ca: no such file: D/no-ca.pem",
        "D/agent.toml:7: executor.tls_key: no such file: D/nokey.pem",
        "D/agent.toml:9: handlers.a.command: no such program: D/no-such-job",
        "D/agent.toml:11: handlers.b.command: no program no-such-program-xyz in PATH",
        "D/agent.toml:13: handlers.c.command: no program plain.txt in PATH",
        "D/agent.toml:14: handlers.c.working_dir: no such folder: D/nowhere",
        "D/agent.toml:16: handlers.d.command: not an executable file: D/plain.txt"}},
      {"settings that go together",
       "client_cert = \"cert.pem\"\n[executor]\ntls_client_ca = \"cert.pem\"\n[handlers.a]\nparams = \"arg\"\n",
       {"D/agent.toml:1: admin.client_key: missing (client_cert and client_key go together)",
        "D/agent.toml:5: executor.tls_client_ca: needs tls_cert and tls_key",
        "D/agent.toml:7: handlers.a.command: missing"}},
      {"environment names",
       "[handlers.\"a.b\"]\ncommand = [\"ls\"]\nenv = { ORVANE_EXECUTOR_PARAMS = \"x\", \"A-B\" = \"x\" }\n",
       {"D/agent.toml:6: handlers.\"a.b\".env.A-B: not a variable name (letters, digits and _)",
        "D/agent.toml:6: handlers.\"a.b\".env.ORVANE_EXECUTOR_PARAMS: names starting with ORVANE_ are "
        "reserved for the run's own entries"}},
      {"a handler defined twice",
       "[handlers.\"backup.full\"]\ncommand = [\"ls\"]\n\n[handlers.\"backup.full\"]\ncommand = [\"ls\"]\n",
       {"D/agent.toml:7: handlers.\"backup.full\": duplicate handler"}},
      {"the same handler, quoted once", "[handlers.a]\ncommand = [\"ls\"]\n[handlers.\"a\"]\n",
       {"D/agent.toml:6: handlers.a: duplicate handler"}},
      {"line ends in names and values stay on their line",
       "[handlers.\"a\\nb\"]\ncommand = \"ls\"\n[handlers.c]\ncommand = [\"x\\ny\"]\n",
       {"D/agent.toml:5: handlers.\"a\\u000Ab\".command: expected a list of texts, the program first",
        "D/agent.toml:7: handlers.c.command: no program x\\u000Ay in PATH"}},
      {"no handler at all", "", {"D/agent.toml: handlers: none defined"}},
      {"not TOML", "[handlers.a\ncommand = [\"ls\"]\n",
       {"D/agent.toml:4: parse error: Error while parsing table header: expected ']', saw '\\n'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadResult r = Load(kAdmin + c.text);
    // Comparing the whole list also catches an extra error, such as a second complaint that
    // follows from the first fault.
    EXPECT_EQ(r.errors, c.errors);
    // A config is handed out only when there are no errors, so a caller cannot go on with a
    // half-read file.
    EXPECT_EQ(r.config.has_value(), c.errors.empty());
  }
}

TEST_F(ConfigTest, TheTokenComesFromItsFileOnly) {
  struct Case {
    // Null and "" differ: the first leaves the file missing, the second makes an empty file, and
    // each has its own error.
    const char* token;  // null: no token file written
    std::string error;  // "" : accepted
  } cases[] = {
      {"abc\r\n", ""},
      {nullptr, "D/agent.toml:3: admin.token_file: no such file: D/tok"},
      {"", "D/agent.toml:3: admin.token_file: the token file is empty"},
      {"\n\n", "D/agent.toml:3: admin.token_file: the token file is empty"},
      {"one\ntwo\n", "D/agent.toml:3: admin.token_file: the token file holds more than one line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ::unlink((dir_ / "tok").c_str());
    // The file from the previous row is removed first. Otherwise the null row would find the "abc"
    // left by the row before it and load without an error.
    if (c.token) WriteFile(dir_ / "tok", c.token);
    LoadResult r = Load("[admin]\naddress = \"http://a/\"\ntoken_file = \"tok\"\n[handlers.a]\ncommand = [\"ls\"]\n");
    if (c.error.empty()) {
      ASSERT_TRUE(r.errors.empty()) << r.errors.front();
      // Both characters of the "\r\n" ending are dropped, not just the last one.
      EXPECT_EQ(r.config->token, "abc");
    } else {
      EXPECT_EQ(r.errors, std::vector<std::string>{c.error});
    }
  }
  // A single line of 5000 characters, so its size beyond the 4096 byte limit is the only thing
  // wrong with it.
  WriteFile(dir_ / "tok", std::string(5000, 'x'));
  EXPECT_EQ(Load("[admin]\naddress = \"http://a/\"\ntoken_file = \"tok\"\n[handlers.a]\ncommand = [\"ls\"]\n").errors,
            std::vector<std::string>{"D/agent.toml:3: admin.token_file: the token file is over 4096 bytes"});
  // A token written in the file itself is no setting at all.
  EXPECT_EQ(Load("[admin]\naddress = \"http://a/\"\ntoken = \"s3cret\"\n[handlers.a]\ncommand = [\"ls\"]\n").errors,
            std::vector<std::string>{"D/agent.toml:3: admin.token: unknown key"});
  // Without an [admin] table the address is the only thing reported missing: token_file may be
  // left out, and there is no line to name.
  EXPECT_EQ(Load("[handlers.a]\ncommand = [\"ls\"]\n").errors,
            std::vector<std::string>{"D/agent.toml: admin.address: missing"});
}

TEST_F(ConfigTest, ArgsEndMarkerIsOnUnlessTheHandlerTurnsItOff) {
  LoadResult r = Load(std::string(kAdmin) +
                      "[handlers.a]\ncommand = [\"ls\"]\nparams = \"arg\"\n"
                      "[handlers.b]\ncommand = [\"ls\"]\nparams = \"arg\"\nargs_end_marker = false\n");
  ASSERT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_TRUE(r.config->handlers[0].args_end_marker);
  EXPECT_FALSE(r.config->handlers[1].args_end_marker);
  const std::string shown = Describe(*r.config);
  // The closing bracket right after "arg" matters: it shows that nothing is added when the marker
  // is on, and only the handler that turns it off gets a remark.
  EXPECT_NE(shown.find("handler a: ls (params arg)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("handler b: ls (params arg without --)"), std::string::npos) << shown;
}

// A token that others may read is a warning, not a fault: the file still
// loads, and check names the file and its mode.
TEST_F(ConfigTest, ATokenFileOthersMayReadIsAWarning) {
  // Read permission decides. 0640 has the group's read bit (040) and 0604 that of others (004), so
  // both warn; 0620 lets the group write but not read, so it does not. The owner can read in every
  // row, which keeps the load itself free of errors.
  struct Case {
    mode_t mode;
    bool warned;
  } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0644, true}, {0620, false}};
  for (const Case& c : cases) {
    // Four octal digits and the closing zero take five bytes. The same text is used for the trace
    // and in the expected warning, so 0640 must appear there with its leading zero.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod((dir_ / "token").c_str(), c.mode), 0);
    LoadResult r = Load(std::string(kAdmin) + "[handlers.a]\ncommand = [\"ls\"]\n");
    ASSERT_TRUE(r.errors.empty()) << r.errors.front();
    // Stays empty for the modes that do not warn, so the comparison below also proves that no
    // warning is given.
    std::vector<std::string> want;
    if (c.warned) {
      want.push_back(dir_ / "agent.toml" + ": warning: admin.token_file: token file " +
                     (dir_ / "token") + " is readable by group or others (mode " + mode + ")");
    }
    EXPECT_EQ(Warnings(*r.config), want);
  }
}

TEST(DurationTest, AWholeNumberAndOneUnit) {
  using std::chrono::milliseconds;
  struct Case {
    const char* text;
    // nullopt means the text is refused. "0s" is a valid duration of zero; it is the handler's
    // timeout setting that insists on more than 0.
    std::optional<milliseconds> value;
  } cases[] = {
      {"250ms", milliseconds(250)}, {"30s", std::chrono::seconds(30)}, {"5m", std::chrono::minutes(5)},
      {"2h", std::chrono::hours(2)}, {"1d", std::chrono::hours(24)}, {"0s", milliseconds(0)},
      {"", std::nullopt}, {"30", std::nullopt}, {"s", std::nullopt}, {"-5s", std::nullopt},
      {"1.5h", std::nullopt}, {"5 m", std::nullopt}, {"5M", std::nullopt}, {"1h30m", std::nullopt},
      {"999999999999d", std::nullopt},  // past a century
      {"9999999999999s", std::nullopt},
  };
  // The two longest numbers fail in different ways. 999999999999 days is about 8.6e19 ms, more
  // than a signed 64-bit count can hold. 9999999999999 seconds is about 1e16 ms, which would fit,
  // so only a limit on the length itself refuses it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDuration(c.text), c.value);
  }
  // The unit must give a whole number: 90 minutes is 1.5 hours, so it stays in minutes, and 1500
  // ms is 1.5 seconds, so it stays in milliseconds. Zero would be whole in any unit and is shown
  // as "0ms".
  EXPECT_EQ(FormatDuration(std::chrono::minutes(90)), "90m");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1500ms");
  EXPECT_EQ(FormatDuration(milliseconds(0)), "0ms");
}

}  // namespace
}  // namespace orvane::agent
