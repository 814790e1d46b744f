/*
 * Parses the arguments that follow the program name and writes the help texts, both from the one
 * table kCommands. ParseCommandLine takes the command from the first argument and sorts the rest
 * into words and options; Given and Value then answer questions about the result, with the table
 * supplying the defaults. Only command and option names are checked here, along with whether a
 * needed value is there: the number of words and the content of values pass through as given.
 */
#include "dev/command_line.h"

#include <algorithm>
#include <stdexcept>

#include "orvane/version.h"

namespace orvane::dev {

namespace {

constexpr std::size_t kWidth = 80;  // help lines wrap before this column

// The options of the commands that talk to a running admin.
std::vector<OptionSpec> WithClientOptions(std::vector<OptionSpec> options) {
  const OptionSpec client[] = {
      {"admin", "URL", "http://127.0.0.1:20061", "the admin's URL"},
      {"token", "T", "", "the admin's token (needed when it listens beyond loopback)"},
      {"ca", "FILE", "",
       "for an https admin: the CA its certificate is signed by (PEM; default: the system's "
       "trust store)"},
      {"cert", "FILE", "", "a client certificate (PEM), for an admin that asks; with --key"},
      {"key", "FILE", "", "the key of --cert (PEM)"},
  };
  // Appended last, so help lists a command's own options first. Find takes the first match, so an
  // own option would win over a shared one of the same name.
  options.insert(options.end(), std::begin(client), std::end(client));
  return options;
}

// An entry gives the name, the words it takes, the one-line summary, the longer text and the
// options; an option gives its name, argument, default and help. An empty argument makes it a
// flag, which takes no following value. CommandLine::command points into this vector, so it must
// not change.
const std::vector<CommandSpec> kCommands = {
    {"admin", "", "serve a local admin: executors register with it, and its page at /",
     "Serves a local admin until interrupted. Executors register at "
     "http://HOST:PORT/<any path>/api/registry; the page is at http://HOST:PORT/.",
     {
         {"listen", "HOST:PORT", "127.0.0.1:20061", "address to listen on"},
         {"token", "TOKEN", "",
          "access token the executors must send, and that is sent to them; required to listen "
          "beyond loopback, where every API call needs it too"},
         {"tls-cert", "FILE", "",
          "serve HTTPS with this certificate (PEM), with --tls-key; also shown to executors "
          "that ask for a client certificate"},
         {"tls-key", "FILE", "", "the key of --tls-cert (PEM)"},
         {"tls-client-ca", "FILE", "",
          "callers must show a certificate signed by this CA (PEM); executors' certificates "
          "are checked against it too; needs --tls-cert"},
     }},
    {"run", "HANDLER", "start a run of a handler, print its log and result",
     "Starts HANDLER on an executor, prints the run's log as it comes, then its result.\n"
     "Exits 0 when the run reported code 200, 1 otherwise.",
     WithClientOptions({
         {"params", "TEXT", "", "the run's parameter text"},
         {"job", "N", "", "job id (default: the run's log id)"},
         {"timeout", "S", "0", "seconds before the run's context is done; 0: none"},
         {"strategy", "S", "", "block strategy, e.g. COVER_EARLY (default: none)"},
         {"executor", "URL|KEY", "",
          "the executor's URL or registry key (default: the only one registered)"},
         {"route", "R", "",
          "among several executors of the key (or all, with no --executor): first, "
          "round-robin, random, or failover (the next when one does not answer)"},
         {"broadcast", "", "",
          "one run on every executor of the key at once, each told its index; instead of "
          "--route"},
     })},
    {"kill", "JOB", "stop the running run of a job",
     "Asks the executor running JOB to stop it. Exits 0 when the executor agreed.",
     WithClientOptions({
         {"executor", "URL|KEY", "",
          "the executor's URL or registry key (default: the one running the job)"},
     })},
    {"log", "LOGID", "print a run's log",
     "Prints the log of the run with that log id, read from its executor.",
     WithClientOptions({})},
    {"executors", "", "list the executors that registered",
     "Lists the executors that registered in the last 90 seconds.", WithClientOptions({})},
};

// Appends `text` wrapped at kWidth, every line indented by `indent` spaces
// except the first, which goes on from `column`. A '\n' in `text` breaks
// the line there.
void AppendWrapped(std::string& out, std::string_view text, std::size_t indent,
                   std::size_t column) {
  std::size_t from = 0;
  // True at the start even though the caller has already written `column` characters: the first
  // word then gets neither a space before it nor a line break.
  bool line_empty = true;
  while (from < text.size()) {
    if (text[from] == '\n') {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      line_empty = true;
      ++from;
      continue;
    }
    // Spaces are dropped here and one is put back between words, so a run of spaces in the text
    // shrinks to one.
    if (text[from] == ' ') {
      ++from;
      continue;
    }
    std::size_t end = text.find_first_of(" \n", from);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(from, end - from);
    // The 1 is the space before the word. At column 70 a word of 8 ends at 79 and stays, while one
    // of 9 would reach 80 and wraps. A word too long for any line is written whole, since an empty
    // line is not broken again.
    if (!line_empty && column + 1 + word.size() >= kWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      line_empty = true;
    }
    if (!line_empty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    line_empty = false;
    from = end;
  }
  out += '\n';
}

// Used both to measure the option column and to fill it, so the two agree: "listen" with HOST:PORT
// gives "--listen HOST:PORT".
std::string Label(const OptionSpec& o) {
  std::string label = "--" + std::string(o.name);
  if (!o.arg.empty()) label += " " + std::string(o.arg);
  return label;
}

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

}  // namespace

const OptionSpec* CommandSpec::Find(std::string_view option) const {
  for (const OptionSpec& o : options) {
    if (o.name == option) return &o;
  }
  return nullptr;
}

const std::vector<CommandSpec>& Commands() { return kCommands; }

// Asking for an option the command does not have throws, as does asking when no command was
// chosen. Users cannot cause the former, because ParseCommandLine has already turned unknown names
// down; it takes a wrong name in the calling code.
bool CommandLine::Given(std::string_view name) const {
  if (command == nullptr || command->Find(name) == nullptr) {
    throw std::logic_error("no option --" + std::string(name) + " here");
  }
  return given.find(name) != given.end();
}

// The default applies only when the option is absent: without --timeout, "run" gets "0", but
// "--timeout=" gives an empty string.
std::string CommandLine::Value(std::string_view name) const {
  const OptionSpec* option = command == nullptr ? nullptr : command->Find(name);
  if (option == nullptr) throw std::logic_error("no option --" + std::string(name) + " here");
  auto it = given.find(name);
  return it == given.end() ? std::string(option->fallback) : it->second;
}

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  if (args.empty()) return line;  // kNoCommand
  if (IsHelp(args[0])) {
    line.action = CommandLine::Action::kHelp;
    return line;
  }
  // Recognized only as the first argument; after a command it is looked up like any other option
  // and refused as unknown.
  if (args[0] == "--version") {
    line.action = CommandLine::Action::kVersion;
    return line;
  }
  for (const CommandSpec& c : kCommands) {
    if (c.name == args[0]) line.command = &c;
  }
  if (line.command == nullptr) return Failure::Usage("unknown command " + args[0]);
  const std::string command(line.command->name);

  bool help = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (IsHelp(arg)) {
      // Parsing goes on after a help request, so an unknown option beside it is still an error.
      help = true;
      continue;
    }
    // A bare "--" counts as a word and does not end the options; so does anything with a single
    // dash, such as "-1", apart from -h.
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
      line.words.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2), value;
    // Splits at the first '=', so "--params=a=b" gives params the value "a=b".
    const std::size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionSpec* option = line.command->Find(name);
    if (option == nullptr) return Failure::Usage(command + ": unknown option --" + name);
    if (eq == std::string::npos) {
      if (option->arg.empty()) {
        value = "1";
      } else if (i + 1 < args.size()) {
        // Takes the next argument whatever it looks like, so "--params --help" passes "--help" as
        // the text. Advancing i keeps the loop from reading it again.
        value = args[++i];
      } else {
        return Failure::Usage("--" + name + " needs a value");
      }
    }
    // When an option is repeated, the last value stands.
    line.given[name] = value;
  }
  line.action = help ? CommandLine::Action::kCommandHelp : CommandLine::Action::kCommand;
  return line;
}

std::string Usage() {
  std::string out =
      "usage: orvane-dev <command> [options]\n"
      "       orvane-dev --help | --version\n"
      "\n"
      "commands:\n";
  std::size_t width = 0;
  for (const CommandSpec& c : kCommands) width = std::max(width, c.name.size());
  for (const CommandSpec& c : kCommands) {
    // Pads to the longest name plus two. "executors" has 9 letters, so "run" is followed by 8
    // spaces; as width is the maximum, the subtraction cannot wrap around.
    out += "  " + std::string(c.name) + std::string(width + 2 - c.name.size(), ' ');
    out += std::string(c.summary) + "\n";
  }
  out += "\norvane-dev <command> --help tells more.\n";
  return out;
}

std::string CommandHelp(const CommandSpec& command) {
  std::string out = "usage: orvane-dev " + std::string(command.name);
  if (!command.words.empty()) out += " " + std::string(command.words);
  out += command.options.empty() ? "\n" : " [options]\n";
  out += "  ";
  // The two spaces just written are the starting column, and later lines are indented to match.
  AppendWrapped(out, command.about, 2, 2);

  // Not in the table, because the parser handles it before looking options up; it is built here so
  // that it is measured and listed with the others.
  const OptionSpec help{"help", "", "", "this text; also -h"};
  std::size_t width = Label(help).size();
  for (const OptionSpec& o : command.options) width = std::max(width, Label(o).size());
  // Where the help texts start: margin, widest label, gap. For "executors" the widest label is
  // "--admin URL" with 11 characters, giving 15.
  const std::size_t column = 2 + width + 2;
  out += "\noptions:\n";
  auto append = [&](const OptionSpec& o) {
    const std::string label = Label(o);
    out += "  " + label + std::string(width + 2 - label.size(), ' ');
    std::string text(o.help);
    // An option with an empty fallback shows no default here; where one is worked out elsewhere,
    // as for --job, the help text says so itself.
    if (!o.fallback.empty() && !o.arg.empty()) text += " (default: " + std::string(o.fallback) + ")";
    AppendWrapped(out, text, column, column);
  };
  for (const OptionSpec& o : command.options) append(o);
  append(help);
  return out;
}

// ORVANE_VERSION has to be a string literal, since it is joined to its neighbours at compile time.
std::string VersionText() { return "orvane-dev " ORVANE_VERSION "\n"; }

}  // namespace orvane::dev
