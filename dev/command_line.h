// orvane-dev's command line: its commands and their options, each declared
// once in one table that both the parser and the help texts read.
//
//   Result<CommandLine> line = ParseCommandLine({argv + 1, argv + argc});
//   if (!line.ok()) return line.failure();     // its text, then the usage
//   if (line.value().action == CommandLine::Action::kCommand)
//     Serve(line.value().Value("listen"));     // as given, or the default
//
// Stateless: every function may be called from any thread.
#ifndef ORVANE_DEV_COMMAND_LINE_H_
#define ORVANE_DEV_COMMAND_LINE_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dev/result.h"

namespace orvane::dev {

// One option of a command: `--NAME ARG` or `--NAME=ARG`, or `--NAME` alone
// for a flag.
struct OptionSpec {
  std::string_view name;      // without the "--"
  std::string_view arg;       // the value's name in the help, e.g. "URL"; empty: a flag
  std::string_view fallback;  // the value when the option is not given; shown as its default
  std::string_view help;      // one paragraph; the help text wraps it
};

struct CommandSpec {
  std::string_view name;
  std::string_view words;    // the positional words in its usage line, e.g. "HANDLER"
  std::string_view summary;  // its line in the program's usage: one short line
  std::string_view about;    // the paragraph that opens its help; '\n' starts a new line
  std::vector<OptionSpec> options;

  // The option of that name, or null.
  const OptionSpec* Find(std::string_view option) const;
};

// The commands of orvane-dev, in the order its usage lists them.
const std::vector<CommandSpec>& Commands();

// What the words after the program's name ask for.
struct CommandLine {
  enum class Action {
    kCommand,      // run `command` with `words` and the options
    kCommandHelp,  // `command --help` (or -h): print its help, exit 0
    kHelp,         // --help or -h alone: print the usage, exit 0
    kVersion,      // --version: print the version, exit 0
    kNoCommand,    // nothing at all: print the usage, exit 2
  };
  Action action = Action::kNoCommand;
  const CommandSpec* command = nullptr;  // set for kCommand and kCommandHelp
  std::vector<std::string> words;        // the positional words, in order

  // Whether --`name` was on the line. REQUIRES: `command` declares it.
  bool Given(std::string_view name) const;
  // Its value as given (the last one, given twice), else its default; a
  // flag's value is "1". REQUIRES: `command` declares it; throws
  // std::logic_error otherwise, a fault of the caller's.
  std::string Value(std::string_view name) const;

  std::map<std::string, std::string, std::less<>> given;  // option name -> value
};

// Parses `args`, the words after the program's name. Fails with a usage
// failure (exit status 2) for an unknown command or option, or an option
// with no value after it. A value is taken as it is, even one that starts
// with "--": `--params --help` is the text "--help".
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// The program's usage: its commands and their summaries.
std::string Usage();
// The help of one command: its usage line, its paragraph and its options.
std::string CommandHelp(const CommandSpec& command);
// "orvane-dev VERSION\n".
std::string VersionText();

}  // namespace orvane::dev

#endif  // ORVANE_DEV_COMMAND_LINE_H_
