// orvane-dev's command line: what the parser makes of the words a developer
// types, read against the real table of commands, and the help texts that
// are made from the same table.
#include "dev/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/version.h"

namespace orvane::dev {
namespace {

using Action = CommandLine::Action;

std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += a + " ";
  return out;
}

TEST(CommandLineTest, ParsesCommandsOptionsAndTheProgramsOwnWords) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    const char* command;                         // "" for none
    std::vector<std::string> words;
    std::map<std::string, std::string> values;   // Value() of each
    std::vector<std::string> given;              // Given() of each
  } cases[] = {
      {{}, Action::kNoCommand, "", {}, {}, {}},
      {{"--help"}, Action::kHelp, "", {}, {}, {}},
      {{"-h"}, Action::kHelp, "", {}, {}, {}},
      {{"--version"}, Action::kVersion, "", {}, {}, {}},
      // Defaults come from the table when an option is not given.
      {{"run", "task.test"},
       Action::kCommand,
       "run",
       {"task.test"},
       {{"admin", "http://127.0.0.1:20061"}, {"timeout", "0"}, {"params", ""}},
       {}},
      // Values after a space or an '=', a flag alone, words between options.
      {{"run", "--job", "7", "task.test", "--broadcast", "--admin=https://h:1", "--route",
        "failover"},
       Action::kCommand,
       "run",
       {"task.test"},
       {{"job", "7"}, {"admin", "https://h:1"}, {"route", "failover"}, {"broadcast", "1"}},
       {"job", "broadcast", "admin", "route"}},
      // A value is taken as it is, even one that looks like an option.
      {{"run", "x", "--params", "--help"}, Action::kCommand, "run", {"x"},
       {{"params", "--help"}}, {"params"}},
      {{"run", "x", "--params="}, Action::kCommand, "run", {"x"}, {{"params", ""}}, {"params"}},
      // The last of an option given twice wins.
      {{"kill", "5", "--executor", "a", "--executor", "b"}, Action::kCommand, "kill", {"5"},
       {{"executor", "b"}}, {"executor"}},
      {{"admin"}, Action::kCommand, "admin", {}, {{"listen", "127.0.0.1:20061"}, {"token", ""}},
       {}},
      {{"admin", "--listen", "0.0.0.0:1"}, Action::kCommand, "admin", {},
       {{"listen", "0.0.0.0:1"}}, {"listen"}},
      // Help anywhere after the command, once the rest has parsed.
      {{"log", "7", "-h"}, Action::kCommandHelp, "log", {"7"}, {}, {}},
      {{"executors", "--help"}, Action::kCommandHelp, "executors", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const Result<CommandLine> parsed = ParseCommandLine(c.args);
    ASSERT_TRUE(parsed.ok()) << parsed.failure().text;
    const CommandLine& line = parsed.value();
    EXPECT_EQ(line.action, c.action);
    EXPECT_EQ(line.command == nullptr ? "" : std::string(line.command->name), c.command);
    EXPECT_EQ(line.words, c.words);
    for (const auto& [name, value] : c.values) EXPECT_EQ(line.Value(name), value) << name;
    for (const OptionSpec& o : line.command == nullptr ? std::vector<OptionSpec>{}
                                                       : line.command->options) {
      const bool given = std::find(c.given.begin(), c.given.end(), o.name) != c.given.end();
      EXPECT_EQ(line.Given(o.name), given) << o.name;
    }
  }
}

TEST(CommandLineTest, UsageFailuresSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"version"}, "unknown command version"},
      {{"run", "x", "--colour", "red"}, "run: unknown option --colour"},
      // Unknown even at the end, where it has no value to take.
      {{"run", "x", "--colour"}, "run: unknown option --colour"},
      {{"run", "x", "--colour=red"}, "run: unknown option --colour"},
      // Options of one command are not another's.
      {{"kill", "5", "--broadcast"}, "kill: unknown option --broadcast"},
      {{"admin", "--admin", "http://h:1"}, "admin: unknown option --admin"},
      {{"log", "5", "--listen", ":1"}, "log: unknown option --listen"},
      {{"run", "--version"}, "run: unknown option --version"},
      {{"run", "x", "--job"}, "--job needs a value"},
      {{"admin", "--listen"}, "--listen needs a value"},
      // Help does not hide a wrong option.
      {{"executors", "--help", "--colour"}, "executors: unknown option --colour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const Result<CommandLine> parsed = ParseCommandLine(c.args);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.failure().text, c.text);
    EXPECT_EQ(parsed.failure().exit_status, 2);
    EXPECT_TRUE(parsed.failure().usage);
  }
}

TEST(CommandLineTest, ReadingAnOptionTheCommandLacksIsTheCallersFault) {
  const Result<CommandLine> parsed = ParseCommandLine({"admin"});
  ASSERT_TRUE(parsed.ok());
  EXPECT_THROW(parsed.value().Value("admin"), std::logic_error);
  EXPECT_THROW(parsed.value().Given("broadcast"), std::logic_error);
}

TEST(CommandLineTest, HelpTextsShowEveryCommandAndOptionWithItsDefault) {
  const std::string usage = Usage();
  for (const CommandSpec& c : Commands()) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_NE(usage.find("\n  " + std::string(c.name) + " "), std::string::npos) << usage;
    const std::string help = CommandHelp(c);
    EXPECT_EQ(help.rfind("usage: orvane-dev " + std::string(c.name), 0), 0u) << help;
    std::istringstream lines(help);
    for (std::string l; std::getline(lines, l);) EXPECT_LT(l.size(), 80u) << l;
    for (const OptionSpec& o : c.options) {
      std::string label = "\n  --" + std::string(o.name);
      if (!o.arg.empty()) label += " " + std::string(o.arg);
      const std::size_t at = help.find(label + " ");
      ASSERT_NE(at, std::string::npos) << label << "\n" << help;
      if (!o.fallback.empty()) {
        // The default is shown in the option's own text, before the next option.
        const std::size_t shown = help.find("(default: " + std::string(o.fallback) + ")", at);
        EXPECT_LT(shown, help.find("\n  --", at + 1)) << o.name << "\n" << help;
      }
    }
  }
  EXPECT_EQ(VersionText(), "orvane-dev " ORVANE_VERSION "\n");
}

}  // namespace
}  // namespace orvane::dev
