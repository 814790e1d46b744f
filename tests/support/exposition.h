// Reading the metrics exposition in tests: one sample's value, and Debian's
// promtool as the judge of the format.
#ifndef ORVANE_TESTS_SUPPORT_EXPOSITION_H_
#define ORVANE_TESTS_SUPPORT_EXPOSITION_H_

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <sys/wait.h>
#include <unistd.h>

namespace orvane::testing {

// The value of the sample written exactly as `series` (name and labels as
// the exposition prints them, e.g. R"(x_total{a="b"})"); none when absent.
inline std::optional<double> SampleValue(const std::string& text, std::string_view series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return std::nullopt;
}

struct PromtoolResult {
  int exit_code = -1;
  std::string output;
};

// Runs "promtool check metrics" on `text` (promtool comes with Debian's
// prometheus package, which scripts/install-deps.sh installs). Exit code 0:
// the exposition parses and passes promtool's lint.
inline PromtoolResult PromtoolCheck(const std::string& text) {
  PromtoolResult result;
  char path[] = "/tmp/orvane-exposition-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return result;
  ::close(fd);
  std::ofstream(path, std::ios::binary) << text;
  const std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      result.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::unlink(path);
  if (result.exit_code == 127) {
    result.output += "(promtool is missing: install Debian's prometheus package)";
  }
  return result;
}

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_EXPOSITION_H_
