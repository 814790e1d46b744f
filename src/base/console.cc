#include "base/console.h"

#include <limits.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <unistd.h>

#include "base/fd_io.h"

namespace orvane::internal {

namespace {

// Short lines hold a stream's gate shared, long lines exclusively. Writers
// go first, so that a steady flow of short lines cannot keep a long one
// waiting.
class Gate {
 public:
  Gate() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  void LockShared() { pthread_rwlock_rdlock(&rw_); }
  void Lock() { pthread_rwlock_wrlock(&rw_); }
  void Unlock() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};

Gate& GateOf(FILE* stream) {
  // Leaked on purpose: detached workers may still print while the process
  // exits.
  static Gate* out = new Gate;
  static Gate* err = new Gate;
  return stream == stderr ? *err : *out;
}

// What the application printed through stdio and not yet flushed goes out
// first. Under the stream's lock, held only for this.
void FlushStdio(FILE* stream) {
  flockfile(stream);
  if (__fpending(stream) != 0) fflush_unlocked(stream);
  funlockfile(stream);
}

}  // namespace

void WriteLine(FILE* stream, std::string_view line) {
  if (line.size() > PIPE_BUF) {
    LongLine whole(stream);
    whole.Write(line);
    return;
  }
  // Never both locks at once here: an application thread that holds the
  // stream's lock may print a line, and a long line holds the stream's lock
  // while it waits for the gate.
  FlushStdio(stream);
  Gate& gate = GateOf(stream);
  gate.LockShared();
  // A failed write loses the rest of the line, as stdio would.
  (void)WriteFully(fileno(stream), line);
  gate.Unlock();
}

// The stream's lock first, then the gate: the order of an application
// thread that holds the stream's lock and prints a long line.
LongLine::LongLine(FILE* stream) : stream_(stream) {
  flockfile(stream_);
  GateOf(stream_).Lock();
}

LongLine::~LongLine() {
  fflush_unlocked(stream_);
  GateOf(stream_).Unlock();
  funlockfile(stream_);
}

void LongLine::Write(std::string_view piece) {
  fwrite_unlocked(piece.data(), 1, piece.size(), stream_);
}

}  // namespace orvane::internal
