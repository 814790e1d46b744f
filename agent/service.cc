/*
 * Formats log messages for the journal and sends state datagrams to the service manager, with the
 * environment deciding whether either applies. A caller asks StderrIsJournal first and takes a
 * JournalLogger when it holds; both log levels then meet in one function that prefixes and writes
 * the lines. Notification is independent of logging: each call opens its own socket, sends once
 * and closes it, so no state is kept between calls.
 */
#include "service.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orvane::agent {
namespace {

class Journal : public Logger {
 public:
  void Error(std::string_view format, std::initializer_list<Arg> a) override {
    Write("<3>", Sprintf(format, a));
  }
  void Info(std::string_view format, std::initializer_list<Arg> a) override {
    Write("<6>", Sprintf(format, a));
  }

 private:
  // Gathers the whole message before writing, so its lines go out together: "a\nb\n" at "<6>"
  // becomes "<6>a\n<6>b\n". One final newline is dropped first, or an empty prefixed line would
  // follow.
  static void Write(std::string_view priority, std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::string out;
    out.reserve(text.size() + 8);
    for (;;) {
      size_t end = text.find('\n');
      out.append(priority).append(text.substr(0, end)).push_back('\n');
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
    std::string_view rest = out;
    // A write may take only part of the buffer, so the loop goes on with what is left.
    while (!rest.empty()) {
      ssize_t n = ::write(2, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to tell it
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
};

}  // namespace

bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return false;
  struct stat st {};
  if (::fstat(2, &st) != 0) return false;
  unsigned long long dev = 0, ino = 0;
  char tail = 0;
  // The extra %c catches trailing text: "8:1234" yields 2 conversions and passes, "8:1234x" yields
  // 3 and is refused.
  if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
  return dev == static_cast<unsigned long long>(st.st_dev) &&
         ino == static_cast<unsigned long long>(st.st_ino);
}

std::shared_ptr<Logger> JournalLogger() { return std::make_shared<Journal>(); }

bool NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || (path[0] != '/' && path[0] != '@')) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  // An equal length is refused too, which leaves a path its terminating NUL from the zeroed
  // address.
  if (len >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract: no trailing NUL counts
  const socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), addr_len);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(state.size());
}

}  // namespace orvane::agent
