/*
 * Decides what becomes of a request from its head alone, and holds the text helpers this takes.
 * DecideRoute runs its checks in a fixed order and returns at the first that settles the matter:
 * caller rule, redirect to the clean path, route lookup, guard, declared body size. RefuseCaller
 * and Redirect supply the replies' details. Nothing here keeps state between calls; the decision's
 * handler points into the config, which must therefore outlive it.
 */
#include "http/http_route.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace orvane::internal {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// Nearly every path is clean already: say so without taking it apart.
bool IsClean(std::string_view path) {
  // A trailing slash passes, since the loop ends before an empty last segment: "/a/" checks only
  // "a". "/a//b" fails on the empty segment in the middle.
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t pos = 1; pos < path.size();) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment.empty() || segment == "." || segment == "..") return false;
    pos = end + 1;
  }
  return true;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether a Host field names this server on loopback: see CallerRule.
bool HostIsOurs(std::string_view field, const ListenFacts& listen) {
  // Owns the lowered text that the views `name` and `port` point into, so it must live as long as
  // they do.
  const std::string host = Lower(field);
  std::string_view name = host;
  std::string_view port;
  bool has_port = false;
  // A bracketed IPv6 address has colons of its own, so the port is looked for only after the
  // bracket: "[::1]:8080" gives name "[::1]" and port "8080".
  if (!name.empty() && name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    name = name.substr(0, close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      has_port = true;
    }
  } else if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    port = name.substr(colon + 1);
    name = name.substr(0, colon);
    has_port = true;
  }
  // Ports are compared as text, so "08080" does not match 8080. A field without a colon skips this
  // test, while "localhost:" has an empty port and fails it.
  if (has_port && port != std::to_string(listen.port)) return false;
  return name == listen.host || name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

// A permanent redirect to `location`; GET and HEAD also get a small HTML
// body naming it, other methods an empty one.
OwnReply Redirect(std::string location, std::string_view method) {
  OwnReply reply;
  reply.status = 301;
  // Clears the text/plain default, so that a redirect without a body carries no Content-Type.
  reply.content_type = {};
  reply.location = SafeLocation(location);
  if (method == "GET" || method == "HEAD") {
    reply.content_type = "text/html; charset=utf-8";
    // SafeLocation leaves quotes, "&" and "<" alone, so the target still needs escaping before it
    // goes into the attribute.
    reply.body = "<a href=\"" + HtmlEscape(reply.location) + "\">Moved Permanently</a>.\n\n";
  }
  return reply;
}

}  // namespace

std::string_view PathOf(std::string_view target) {
  target = target.substr(0, target.find('?'));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (StartsWithNoCase(target, scheme)) {
      const std::string_view rest = target.substr(scheme.size());
      const std::size_t slash = rest.find('/');
      return slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
  }
  return target;
}

std::string CleanPath(std::string_view path) {
  if (IsClean(path)) return std::string(path);
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  // Runs once more when `pos` equals the size; that last segment is empty and is ignored. For
  // "/a/../b//c/" the list goes a, nothing, b, then b and c, and the result is "/b/c/".
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = end + 1;
  }
  std::string cleaned;
  for (std::string_view segment : segments) {
    cleaned += '/';
    cleaned += segment;
  }
  if (cleaned.empty()) return "/";
  // Only the input's last character counts: "/a/b/.." becomes "/a", without a slash.
  if (!path.empty() && path.back() == '/') cleaned += '/';
  return cleaned;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string SafeLocation(std::string_view location) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(location.size());
  for (char c : location) {
    const auto byte = static_cast<unsigned char>(c);
    // "%" itself passes through, so sequences already encoded are not encoded twice. A backslash,
    // 0x5C, becomes "%5C".
    if (byte <= 0x20 || byte >= 0x7f || c == '\\') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  if (out.size() >= 2 && out[0] == '/' && out[1] == '/') out.replace(1, 1, "%2F");
  return out;
}

std::optional<std::string> RefuseCaller(const CallerRule& rule, const ListenFacts& listen,
                                        const RouteRequest& head) {
  // A request without an Origin passes this part. One that has it must match an allowed origin in
  // full, letter case aside; an empty list refuses them all.
  if (!head.origin.empty()) {
    const std::string origin = Lower(head.origin);
    const bool allowed =
        std::any_of(rule.allowed_origins.begin(), rule.allowed_origins.end(),
                    [&](const std::string& a) { return Lower(a) == origin; });
    // The cut at 100 characters bounds how much of the client's text reaches the reply and the
    // log.
    if (!allowed) return "Origin \"" + head.origin.substr(0, 100) + "\" is not allowed";
  }
  if (listen.loopback && !head.host.empty() && !HostIsOurs(head.host, listen)) {
    return "Host \"" + head.host.substr(0, 100) + "\" is not this server's on loopback";
  }
  return std::nullopt;
}

RouteDecision DecideRoute(const HttpServerConfig& config, const RouteRequest& head,
                          const HeadFacts& facts, const ListenFacts& listen) {
  RouteDecision decision;
  // After a reply of our own a declared body is left unread, so the
  // connection cannot carry another request.
  decision.keep_alive = facts.keep_alive && !facts.body_declared;
  const std::string_view path = PathOf(head.target);

  // Callers a browser sent are refused before anything else is done.
  if (!config.callers.applies_to || config.callers.applies_to(path)) {
    if (std::optional<std::string> why = RefuseCaller(config.callers, listen, head)) {
      decision.reply.status = 403;
      decision.reply.nosniff = true;
      // Built before `why` is moved from on the next line.
      decision.reply.body = "403 Forbidden: " + *why + "\n";
      decision.refusal = std::move(*why);
      return decision;
    }
  }

  // Unclean paths are redirected, the query kept.
  if (config.clean_paths && !IsClean(path)) {
    std::string location = CleanPath(path);
    // A redirect to the same path would send the client round in a loop.
    if (location != path) {
      // The query is taken from the raw target, as `path` has lost it: "/a//b?x=1" goes to
      // "/a/b?x=1".
      const std::size_t query = head.target.find('?');
      if (query != std::string::npos) location += std::string_view(head.target).substr(query);
      decision.reply = Redirect(std::move(location), head.method);
      return decision;
    }
  }

  // Exact match (the query plays no part), else the fallback, else 404.
  const auto route = config.routes.find(std::string(path));
  if (route != config.routes.end()) {
    decision.handler = &route->second;
  } else if (config.fallback) {
    decision.handler = &config.fallback;
  } else {
    decision.reply.status = 404;
    decision.reply.nosniff = true;
    decision.reply.body = kNotFoundBody;
    return decision;
  }

  // The guard sees the head alone.
  if (config.guard) {
    if (std::optional<std::string> refusal = config.guard(head)) {
      // The lookup has already set the handler, so it is taken back. The action is still kReply,
      // and the guard's text goes out with the default status 200.
      decision.handler = nullptr;
      decision.reply.body = std::move(*refusal);
      return decision;
    }
  }

  // A chunked body has no declared length, counts as 0 and passes here. A length equal to max_body
  // passes too.
  if (facts.content_length.value_or(0) > config.max_body) {
    decision.action = RouteDecision::kCallTooLarge;
    decision.keep_alive = false;
    return decision;
  }
  decision.action = RouteDecision::kCall;
  // The body will be read on this way, so a declared one no longer rules out another request; the
  // client's wish alone decides.
  decision.keep_alive = facts.keep_alive;
  return decision;
}

}  // namespace orvane::internal
