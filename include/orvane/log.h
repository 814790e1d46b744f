// orvane/log.h: the logging interface, its formatter and the standard logger.
//
// Defines:
//   Arg       one printable value (integers, floating point, truth values,
//             text, and any record with a FormatValue overload such as
//             RunReq or LogReq, by reference or by pointer);
//   Sprintf   printf-style formatting with "%v", "%+v", "%s", "%d" and "%%";
//   Logger    the interface the runtime writes its lines through;
//   DefaultLogger, StdLog, StdFatal.
//
// The runtime writes two kinds of lines: formatted lines (a fixed format of
// the runtime and values, e.g. Info("任务参数:%v", {req})) and finished lines,
// which it always hands over as Info("%s", {text}) so that a "%" in them
// prints as "%". An application's Logger that formats with Sprintf therefore
// prints both correctly. With the LoggerWait option every line arrives
// finished, as "%s", from a log thread of the runtime's.
//
//   class MyLogger : public orvane::Logger {
//    public:
//     void Info(std::string_view format, std::initializer_list<orvane::Arg> a) override {
//       std::printf("%s\n", orvane::Sprintf(std::string("app - ") + std::string(format), a).c_str());
//     }
//     void Error(std::string_view format, std::initializer_list<orvane::Arg> a) override {
//       orvane::StdLog(orvane::Sprintf(format, a));
//     }
//   };
#ifndef ORVANE_LOG_H_
#define ORVANE_LOG_H_

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

// A type is printable when FormatValue(std::string& out, const T& v, bool plus)
// is found for it (by argument-dependent lookup). `plus` asks for field names.
template <class T>
concept Printable = requires(std::string& out, const T& v) { FormatValue(out, v, true); };

// One value for Sprintf. An Arg refers to the value it was made from and does
// not copy it: it must not outlive that value (use it within one call).
class Arg {
 public:
  Arg(bool v) : kind_(kBool), b_(v) {}
  Arg(signed char v) : kind_(kInt), i_(v) {}
  Arg(short v) : kind_(kInt), i_(v) {}
  Arg(int v) : kind_(kInt), i_(v) {}
  Arg(long v) : kind_(kInt), i_(v) {}
  Arg(long long v) : kind_(kInt), i_(v) {}
  Arg(unsigned char v) : kind_(kUint), u_(v) {}
  Arg(unsigned short v) : kind_(kUint), u_(v) {}
  Arg(unsigned int v) : kind_(kUint), u_(v) {}
  Arg(unsigned long v) : kind_(kUint), u_(v) {}
  Arg(unsigned long long v) : kind_(kUint), u_(v) {}
  Arg(double v) : kind_(kFloat), d_(v) {}
  Arg(const char* v) : kind_(v ? kText : kNil), s_(v ? v : "") {}
  Arg(std::string_view v) : kind_(kText), s_(v) {}
  Arg(const std::string& v) : kind_(kText), s_(v) {}
  Arg(std::nullptr_t) : kind_(kNil) {}

  // A record, printed as "&{...}".
  template <Printable T>
  Arg(const T& v) : kind_(kRecord), p_(&v), print_(&PrintAs<T>) {}
  // A record reference; an absent one prints as "<nil>".
  template <Printable T>
  Arg(const T* v) : kind_(v ? kRecord : kNil), p_(v), print_(&PrintAs<T>) {}

  // Appends the value as `verb` ('v', 's', 'd') prints it; `plus` for "%+v".
  void AppendTo(std::string& out, char verb, bool plus) const;

 private:
  enum Kind { kNil, kBool, kInt, kUint, kFloat, kText, kRecord };
  template <class T>
  static void PrintAs(std::string& out, const void* p, bool plus) {
    FormatValue(out, *static_cast<const T*>(p), plus);
  }

  Kind kind_;
  union {
    bool b_;
    long long i_;
    unsigned long long u_;
    double d_;
  };
  std::string_view s_;
  const void* p_ = nullptr;
  void (*print_)(std::string&, const void*, bool) = nullptr;
};

// Formats `format` with `args` in the printf manner:
//   %v  the value in its default form (records as "&{v1 v2 ...}", absent
//       records as "<nil>", text plainly, truth values as true/false);
//   %+v as %v, records with their field names ("&{Name:v1 ...}");
//   %s  text; %d integers; %% a single "%".
// A verb without a value gives "%!v(MISSING)", a value of the wrong kind
// "%!d(value)", an unknown verb "%!x(value)", and values left over
// "%!(EXTRA v1, v2)". Thread-safe.
std::string Sprintf(std::string_view format, std::span<const Arg> args);
inline std::string Sprintf(std::string_view format, std::initializer_list<Arg> args) {
  return Sprintf(format, std::span<const Arg>(args.begin(), args.size()));
}

// Where the runtime writes its lines. Implementations must accept calls from
// many threads at once (server, run and registration workers) and write each
// line at once, so lines of concurrent workers never mix. What a call throws
// costs its line, nothing else. A logger that may block should be given a
// bound with the LoggerWait option (see options.h).
class Logger {
 public:
  virtual ~Logger() = default;
  // One line at error level.
  virtual void Error(std::string_view format, std::initializer_list<Arg> a = {}) = 0;
  // One line at information level.
  virtual void Info(std::string_view format, std::initializer_list<Arg> a = {}) = 0;
};

// The runtime's default logger: Info writes the formatted text and a newline
// to standard output; Error hands it to StdLog. Stateless; shared.
std::shared_ptr<Logger> DefaultLogger();

// The standard logger: one line on standard error, "YYYY/MM/DD HH:MM:SS " in
// local time, the text, a newline (none is added when the text ends in one),
// written at once. Thread-safe.
void StdLog(std::string_view text);
// StdLog, then ends the process with exit status 1.
[[noreturn]] void StdFatal(std::string_view text);

// Writes `line` and a newline to standard output at once, after whatever
// the program left unflushed in stdout's stdio buffer, so that lines of
// concurrent threads never mix. Thread-safe.
void PrintLine(std::string_view line);

}  // namespace orvane

#endif  // ORVANE_LOG_H_
