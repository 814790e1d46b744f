// ReplyWriter: how a route handler sends its one reply body.
//
// The handlers write their reply before their last log line, so the writer
// starts sending at once, without waiting for the handler to return (a log
// handler that blocks must not hold the reply up); the server's lane
// finishes the write. Not thread-safe: one writer belongs to one request.
#ifndef ORVANE_SRC_HTTP_REPLY_WRITER_H_
#define ORVANE_SRC_HTTP_REPLY_WRITER_H_

#include <string>
#include <string_view>

namespace orvane::internal {

class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  // Sends `body` as the reply (status 200, text/plain). A failure to send is
  // not reported: the admin has gone or the write limit has passed.
  // REQUIRES: called at most once per request.
  virtual void Write(std::string_view body) = 0;
  // Sends `body` with another status and content type (the health and
  // metrics answers). REQUIRES: as Write; `content_type` is a valid field
  // value.
  virtual void WriteReply(int status, std::string_view content_type, std::string_view body) = 0;
  // Sends as WriteReply does, with `fields` (whole "Name: value\r\n" lines,
  // valid on the wire) added to the head: a page's framing policy.
  // REQUIRES: as Write.
  virtual void WriteReplyWithFields(int status, std::string_view content_type,
                                    std::string_view fields, std::string_view body) = 0;
  // Sends `body` with status 200 and another Content-Type (a page, JSON).
  void WriteTyped(std::string_view body, std::string_view content_type) {
    WriteReply(200, content_type, body);
  }
};

// Keeps the body, for handlers called without a socket.
class StringReplyWriter final : public ReplyWriter {
 public:
  void Write(std::string_view body) override {
    body_.assign(body);
    written_ = true;
  }
  void WriteReply(int status, std::string_view content_type, std::string_view body) override {
    Write(body);
    status_ = status;
    content_type_.assign(content_type);
  }
  void WriteReplyWithFields(int status, std::string_view content_type, std::string_view fields,
                            std::string_view body) override {
    WriteReply(status, content_type, body);
    fields_.assign(fields);
  }
  const std::string& body() const { return body_; }
  bool written() const { return written_; }
  int status() const { return status_; }
  // Empty after Write: the server's text label.
  const std::string& content_type() const { return content_type_; }
  const std::string& fields() const { return fields_; }

 private:
  std::string body_;
  bool written_ = false;
  int status_ = 200;
  std::string content_type_;
  std::string fields_;
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_HTTP_REPLY_WRITER_H_
