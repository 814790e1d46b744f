#include "logs/run_log_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <ctime>
#include <utility>

#include "logs/line_index.h"
#include "orvane/file_log_handler.h"
#include "logs/run_log.h"

namespace orvane::internal {

namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

LogRes Failure(int64_t from, std::string msg) {
  LogRes res;
  res.Code = 500;
  res.Msg = std::move(msg);
  res.Content.FromLineNum = from;
  res.Content.ToLineNum = 0;
  res.Content.IsEnd = true;
  return res;
}

// `s` cut to at most `n` bytes, not inside a UTF-8 sequence when the text is
// UTF-8 at that point.
void CutAt(std::string& s, size_t n) {
  if (s.size() <= n) return;
  size_t cut = n;
  for (int back = 0; back < 3 && cut > 0 &&
                     (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  if (cut == 0) cut = n;
  s.resize(cut);
}

// True when the byte before `offset` is a line end.
bool LineEndsBefore(int fd, uint64_t offset) {
  char c = 0;
  ssize_t n;
  do {
    n = ::pread(fd, &c, 1, static_cast<off_t>(offset - 1));
  } while (n < 0 && errno == EINTR);
  return n == 1 && c == '\n';
}

// True when the file starts with `head`.
bool SameHead(int fd, const std::string& head) {
  char buf[128];
  if (head.size() > sizeof buf) return false;
  ssize_t n;
  do {
    n = ::pread(fd, buf, head.size(), 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(head.size()) && std::memcmp(buf, head.data(), head.size()) == 0;
}

// The page of the log opened at `opened` (-1 with errno set when it could
// not be opened).
LogRes ReadOpenedRunLog(int opened, int64_t from_line, std::optional<bool> is_growing,
                        PageBounds bounds);

}  // namespace

LogRes ReadRunLogPage(const std::string& path, int64_t from_line,
                      std::optional<bool> is_growing, PageBounds bounds) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  return ReadOpenedRunLog(fd, from_line, is_growing, bounds);
}

LogRes ReadRunLogPageBeneath(const std::string& dir, const std::string& name, int64_t from_line,
                             std::optional<bool> is_growing, PageBounds bounds) {
  const int fd = OpenBeneath(dir, name, O_RDONLY | O_NONBLOCK, /*make_dirs=*/false);
  return ReadOpenedRunLog(fd, from_line, is_growing, bounds);
}

namespace {

LogRes ReadOpenedRunLog(int opened, int64_t from_line, std::optional<bool> is_growing,
                        PageBounds bounds) {
  const int64_t from = from_line < 1 ? 1 : from_line;
  Fd file{opened};
  if (file.fd < 0) {
    int err = errno;
    return Failure(from, err == ENOENT ? "log not found" : std::string("log unreadable: ") +
                                                                std::strerror(err));
  }
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return Failure(from, "log unreadable");
  if (!S_ISREG(st.st_mode)) return Failure(from, "log unreadable: not a file");
  const RunLogFile known = RunLogFileOf(st.st_dev, st.st_ino);
  const bool growing = is_growing ? *is_growing : known.growing;
  LineIndex& index = *known.index;
  // Reading starts at the known line start closest before `from`; a file
  // shorter than what was counted, or without a line end before that start,
  // is not the file the index was made from.
  if (!known.growing && static_cast<uint64_t>(st.st_size) < index.counted()) index.Reset();
  LineIndex::Mark start = index.Seek(from);
  if (start.offset > 0 &&
      (!LineEndsBefore(file.fd, start.offset) || !SameHead(file.fd, index.Head()))) {
    index.Reset();
    start = {};
  }

  LogRes res;
  res.Code = 200;
  res.Content.FromLineNum = from;
  std::string& content = res.Content.LogContent;
  int64_t line = start.line;  // the number of the line being read
  int64_t given = 0;       // lines in content
  std::string cur;         // the line being read, when in range (at most max_bytes + 1)
  bool partial = false;    // bytes of line `line` were read, no '\n' yet
  uint64_t offset = start.offset;  // file offset of the next byte to read
  bool full = false;       // a line did not fit: the page ends before the log

  // Adds `cur` as line `line`; false when it does not fit.
  auto take = [&] {
    size_t extra = (given ? 1 : 0) + cur.size();
    if (given == bounds.max_lines) return false;
    if (content.size() + extra > bounds.max_bytes) {
      if (given) return false;
      CutAt(cur, bounds.max_bytes);  // a line longer than a page: given cut
    }
    if (given) content += '\n';
    content += cur;
    ++given;
    return true;
  };

  char buf[64 * 1024];
  while (!full) {
    ssize_t n = ::pread(file.fd, buf, sizeof buf, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure(from, std::string("log unreadable: ") + std::strerror(errno));
    if (n == 0) break;
    index.Learn(offset, std::string_view(buf, static_cast<size_t>(n)));
    const char* p = buf;
    const char* end = buf + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      const char* seg_end = nl ? nl : end;
      if (line >= from && cur.size() <= bounds.max_bytes) {
        cur.append(p, std::min<size_t>(seg_end - p, bounds.max_bytes + 1 - cur.size()));
      }
      partial = true;
      if (!nl) {
        p = end;
        break;
      }
      if (line >= from && !take()) {
        full = true;
        break;
      }
      cur.clear();
      partial = false;
      ++line;
      p = nl + 1;
    }
    offset += static_cast<uint64_t>(n);
  }

  // A last line without '\n' counts once no run writes to the log any more;
  // while one does, it may be half written.
  if (!full && partial && !growing && line >= from) {
    if (take()) {
      ++line;
      partial = false;
    } else {
      full = true;
    }
  }
  // Without a bound in the way the page reached the end of the file, which
  // is the end of the log once no run writes to it.
  if (given) {
    res.Content.ToLineNum = from + given - 1;
    res.Content.IsEnd = !growing && !full;
  } else {
    // Past the end: the number of the log's last line.
    res.Content.ToLineNum = line - 1 + (partial && !growing ? 1 : 0);
    res.Content.IsEnd = !growing;
  }
  return res;
}

}  // namespace

}  // namespace orvane::internal

namespace orvane {

LogHandler FileLogHandler(std::string dir) {
  return [dir = std::move(dir)](const LogReq& req) -> std::optional<LogRes> {
    try {
      return internal::ReadRunLogPageBeneath(
          dir, internal::RunLogName(req.LogID, req.LogDateTim, std::time(nullptr)),
          req.FromLineNum);
    } catch (const std::exception& e) {
      LogRes res;
      res.Code = 500;
      res.Msg = std::string("log unreadable: ") + e.what();
      res.Content.FromLineNum = req.FromLineNum;
      res.Content.IsEnd = true;
      return res;
    }
  };
}

}  // namespace orvane
