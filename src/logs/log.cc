// The formatter, the default logger and the standard logger.
#include "orvane/log.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/console.h"
#include "base/decimal.h"

namespace orvane {

namespace {

class StdoutLogger final : public Logger {
 public:
  void Error(std::string_view format, std::initializer_list<Arg> a) override {
    StdLog(Sprintf(format, a));
  }
  void Info(std::string_view format, std::initializer_list<Arg> a) override {
    PrintLine(Sprintf(format, a));
  }
};

}  // namespace

void Arg::AppendTo(std::string& out, char verb, bool plus) const {
  // The default form of each kind, and whether `verb` suits it.
  bool fits = verb == 'v';
  switch (kind_) {
    case kInt:
    case kUint:
      fits = fits || verb == 'd';
      break;
    case kText:
      fits = fits || verb == 's';
      break;
    default:
      break;
  }
  if (!fits) {
    out += "%!";
    out += verb;
    out += '(';
  }
  switch (kind_) {
    case kNil:
      out += "<nil>";
      break;
    case kBool:
      out += b_ ? "true" : "false";
      break;
    case kInt:
      internal::AppendDecimal(out, i_);
      break;
    case kUint:
      internal::AppendDecimal(out, u_);
      break;
    case kFloat: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, d_);
      out.append(buf, r.ptr);
      break;
    }
    case kText:
      out += s_;
      break;
    case kRecord:
      print_(out, p_, plus);
      break;
  }
  if (!fits) out += ')';
}

std::string Sprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool plus = false;
    size_t j = i + 1;
    for (; j < format.size(); ++j) {  // flags; only '+' changes anything here
      char f = format[j];
      if (f == '+') {
        plus = true;
      } else if (f != '#' && f != '-' && f != ' ' && f != '0') {
        break;
      }
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    args[next++].AppendTo(out, verb, plus);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      args[k].AppendTo(out, 'v', false);
    }
    out += ')';
  }
  return out;
}

std::shared_ptr<Logger> DefaultLogger() {
  // Leaked on purpose: detached workers may still log while the process exits.
  static auto* logger = new std::shared_ptr<Logger>(std::make_shared<StdoutLogger>());
  return *logger;
}

void StdLog(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  internal::WriteLine(stderr, line);
}

void StdFatal(std::string_view text) {
  StdLog(text);
  // Like a fatal log in any runtime with detached workers: flush what stdio
  // holds, then leave without running static destructors, which would race
  // with the server, registration and run workers that are still running.
  std::fflush(nullptr);
  std::_Exit(1);
}

void PrintLine(std::string_view line) {
  std::string s;
  s.reserve(line.size() + 1);
  s += line;
  s += '\n';
  internal::WriteLine(stdout, s);
}

}  // namespace orvane
