// The head of every reply the HTTP server sends, built in one place, and the
// HTTP date it carries. No Boost here: a reply head is a few fields in a
// fixed order, and one goes out per request.
//
//   ReplyHead head;                      // 200, text/plain, HTTP/1.1, keep-alive
//   head.content_length = body.size();
//   std::string wire = SerializeHead(head);
#ifndef ORVANE_SRC_HTTP_HTTP_REPLY_H_
#define ORVANE_SRC_HTTP_HTTP_REPLY_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::internal {

inline constexpr char kTextPlain[] = "text/plain; charset=utf-8";

// What a reply head says. The views must outlive SerializeHead's call.
struct ReplyHead {
  int status = 200;
  unsigned version = 11;       // the request's: 10 for HTTP/1.0, 11 for 1.1
  bool keep_alive = true;      // whether the connection stays open after the reply
  std::string_view content_type = kTextPlain;  // empty: no Content-Type field
  std::string_view location{};                 // empty: no Location field
  bool nosniff = false;                        // "X-Content-Type-Options: nosniff"
  std::string_view fields{};  // more fields, whole "Name: value\r\n" lines
  std::size_t content_length = 0;
};

// The head as it goes on the wire, ending in the blank line. Fields in this
// order: Date, Location, Connection, Content-Type, X-Content-Type-Options,
// `fields`, Content-Length. Connection is written only where it differs from the
// version's default ("close" on 1.1, "keep-alive" on 1.0).
std::string SerializeHead(const ReplyHead& head);

// The reason phrase of the statuses the server sends ("OK", "Not Found").
std::string_view ReasonPhrase(int status);

// The current time as an HTTP date, "Mon, 02 Jan 2006 15:04:05 GMT". Each
// thread keeps the text of the current second, so that building it costs
// once a second per thread. The reference is valid on the calling thread
// until its next call.
const std::string& HttpDate();


}  // namespace orvane::internal

#endif  // ORVANE_SRC_HTTP_HTTP_REPLY_H_
