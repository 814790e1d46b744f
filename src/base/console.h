// Whole lines on standard output and standard error, from any thread.
//
// A line is never interleaved with another line written here, and it comes
// after whatever the application had left in the stream's stdio buffer (so
// lines of an application that prints through stdio or std::cout keep their
// order with ours).
//
// Why not the stream's own lock around the write: every run prints several
// lines from the serving thread, its worker and the report sender at nearly
// the same moment, and a lock held through a write system call made them
// queue on it and sleep (the futex waits and wake-ups of that lock were
// about 6% of an executor's time under load). A line the kernel writes whole
// in one call (at most PIPE_BUF bytes: whole on files, pipes, sockets and
// terminals alike) needs no lock held across the call; only a longer line,
// which the kernel may split, keeps every other line out until it is done.
//
// Thread-safe. Blocking: a write waits while the stream's file, pipe or
// terminal does.
#ifndef ORVANE_SRC_BASE_CONSOLE_H_
#define ORVANE_SRC_BASE_CONSOLE_H_

#include <cstdio>
#include <string_view>

namespace orvane::internal {

// Writes `line`, which ends in '\n', to `stream` (stdout or stderr): one
// write system call when the line is short enough to stay whole in it.
// A failed write loses the rest of the line, as stdio would.
void WriteLine(FILE* stream, std::string_view line);

// A line written in pieces, for lines too long to build in memory first:
// while one lives, no other line starts on its stream. Write the pieces
// and the final '\n'; the destructor flushes them.
class LongLine {
 public:
  explicit LongLine(FILE* stream);
  ~LongLine();
  LongLine(const LongLine&) = delete;
  LongLine& operator=(const LongLine&) = delete;

  void Write(std::string_view piece);

 private:
  FILE* stream_;
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_BASE_CONSOLE_H_
