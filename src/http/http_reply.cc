/*
 * Turns a ReplyHead into the bytes that open a reply. SerializeHead appends field after field to
 * one string, taking the phrase from ReasonPhrase and the date from HttpDate. The only state kept
 * between calls is HttpDate's cache, one per thread, so no lock is needed. Values are copied as
 * they stand, so the caller must pass text free of stray line breaks.
 */
#include "http/http_reply.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "base/decimal.h"

namespace orvane::internal {

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}


const std::string& HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  // The initial -1 forces the first call on a thread to format. Testing for inequality also
  // rebuilds the text when the clock is set back.
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    // Day and month names come from the tables above, not from the locale, because the HTTP format
    // is fixed English.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                  tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached = text;
    cached_second = now;
  }
  return cached;
}

std::string SerializeHead(const ReplyHead& head) {
  std::string wire;
  wire.reserve(160 + head.location.size() + head.fields.size());
  wire += "HTTP/";
  // Version 11 is split into "1" and "1", giving "HTTP/1.1".
  AppendDecimal(wire, head.version / 10);
  wire += '.';
  AppendDecimal(wire, head.version % 10);
  wire += ' ';
  AppendDecimal(wire, static_cast<std::size_t>(head.status));
  wire += ' ';
  wire += ReasonPhrase(head.status);
  wire += "\r\nDate: ";
  wire += HttpDate();
  wire += "\r\n";
  if (!head.location.empty()) {
    wire += "Location: ";
    wire += head.location;
    wire += "\r\n";
  }
  if (head.version >= 11 && !head.keep_alive) wire += "Connection: close\r\n";
  if (head.version < 11 && head.keep_alive) wire += "Connection: keep-alive\r\n";
  if (!head.content_type.empty()) {
    wire += "Content-Type: ";
    wire += head.content_type;
    wire += "\r\n";
  }
  if (head.nosniff) wire += "X-Content-Type-Options: nosniff\r\n";
  // Copied verbatim: a last line without its own CRLF would run into Content-Length.
  wire += head.fields;
  wire += "Content-Length: ";
  AppendDecimal(wire, head.content_length);
  wire += "\r\n\r\n";
  return wire;
}

}  // namespace orvane::internal
