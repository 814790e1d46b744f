// The one builder of reply heads: every head the server sends, byte for byte
// (the date aside).
#include "http/http_reply.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace orvane::internal {
namespace {

// Rows set only the fields they are about; the first one shows the defaults: 200, HTTP/1.1, kept
// alive, plain text. Connection is written only when it departs from the version's own default, so
// 1.1 names close and 1.0 names keep-alive. The header order is part of the expectation.
TEST(ReplyHeadTest, Table) {
  struct Row {
    std::string name;
    // Designated initializers must follow the order in which ReplyHead declares its fields. The
    // length 12345678901 does not fit in 32 bits, so it also shows that the count is not narrowed.
    ReplyHead head;
    // An empty content_type drops that header, yet Content-Length: 0 is still written, which tells
    // a client on a kept connection that nothing follows the head.
    std::string wire;  // with "Date: D"
  } rows[] = {
      {"handler reply, 1.1 keep-alive", {.content_length = 2},
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 2\r\n\r\n"},
      {"1.1 close", {.keep_alive = false, .content_length = 0},
       "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n\r\n"},
      {"1.0 keep-alive", {.version = 10, .content_length = 12345678901},
       "HTTP/1.0 200 OK\r\nDate: D\r\nConnection: keep-alive\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 12345678901\r\n\r\n"},
      {"1.0 close", {.version = 10, .keep_alive = false, .content_length = 7},
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 7\r\n\r\n"},
      {"404",
       {.status = 404, .nosniff = true, .content_length = 19},
       "HTTP/1.1 404 Not Found\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n"},
      {"301 without a body",
       {.status = 301, .keep_alive = false, .content_type = "", .location = "/run?x=1"},
       "HTTP/1.1 301 Moved Permanently\r\nDate: D\r\nLocation: /run?x=1\r\n"
       "Connection: close\r\nContent-Length: 0\r\n\r\n"},
      {"301 with its HTML",
       {.status = 301, .content_type = "text/html; charset=utf-8", .location = "/a",
        .content_length = 36},
       "HTTP/1.1 301 Moved Permanently\r\nDate: D\r\nLocation: /a\r\n"
       "Content-Type: text/html; charset=utf-8\r\nContent-Length: 36\r\n\r\n"},
      {"431", {.status = 431, .keep_alive = false, .content_length = 35},
       "HTTP/1.1 431 Request Header Fields Too Large\r\nDate: D\r\nConnection: close\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 35\r\n\r\n"},
      {"400", {.status = 400, .keep_alive = false, .content_length = 15},
       "HTTP/1.1 400 Bad Request\r\nDate: D\r\nConnection: close\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n\r\n"},
  };
  // Checks the shape of the date only. The line breaks at both ends make it match a whole header
  // line, and the replacement below puts them back.
  const std::regex date("\r\nDate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                        "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string wire = SerializeHead(row.head);
    EXPECT_TRUE(std::regex_search(wire, date)) << wire;
    EXPECT_EQ(std::regex_replace(wire, date, "\r\nDate: D\r\n"), row.wire);
  }
}

TEST(HttpDateTest, IsTheCurrentSecond) {
  // Formats a known time the way HttpDate does, then checks the cached text
  // is one of the seconds around the call.
  auto format = [](std::time_t t) {
    // gmtime_r gives UTC, as the literal GMT in the format demands. The day and month names follow
    // the C locale, which is English unless the program changes it.
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text);
  };
  // The second may turn while HttpDate runs, so both clock readings bound the answer. With before
  // at 100 and after at 101, either second passes, but a cached text left over from 99 fails.
  const std::time_t before = std::time(nullptr);
  const std::string date = HttpDate();
  const std::time_t after = std::time(nullptr);
  bool matched = false;
  for (std::time_t t = before; t <= after; ++t) matched = matched || date == format(t);
  EXPECT_TRUE(matched) << date;
}

}  // namespace
}  // namespace orvane::internal
