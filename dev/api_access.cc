#include "dev/api_access.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>

namespace orvane::dev {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsWildcard(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::";
}

// Compares without stopping at the first difference, so the time taken
// does not tell how much of a guessed token was right.
bool SameSecret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

// Whether a Host field names this admin.
bool HostIsOurs(const ApiAccess& access, std::string_view host_field) {
  const std::string field = Lower(host_field);
  const std::size_t colon = field.rfind(':');
  if (colon == std::string::npos || field.find(']', colon) != std::string::npos) {
    return false;  // no port: it would be 80, never ours by accident
  }
  const std::string host = field.substr(0, colon);
  if (field.substr(colon + 1) != std::to_string(access.port)) return false;
  if (IsWildcard(access.listen_host)) return true;
  return host == Lower(access.listen_host) || host == "localhost" || host == "127.0.0.1" ||
         host == "[::1]";
}

}  // namespace

std::string ListenHost(std::string_view listen) {
  const std::size_t colon = listen.rfind(':');
  return std::string(colon == std::string_view::npos ? listen : listen.substr(0, colon));
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = Lower(host);
  if (h == "localhost") return true;
  // Only an address written as numbers: "127.0.0.1.example.org" is a name,
  // and a name resolves to wherever its owner points it.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // ::ffff:127.x.y.z, the IPv4 loopback as an IPv6 socket sees it.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::optional<std::string> RefuseApiCall(const ApiAccess& access, std::string_view call,
                                         const internal::RouteRequest& request) {
  if (!HostIsOurs(access, request.host)) {
    return "the Host \"" + request.host.substr(0, 100) + "\" is not this admin's address";
  }
  if (!request.origin.empty()) {
    const std::string origin = Lower(request.origin);
    const std::string host = Lower(request.host);
    if (origin != "http://" + host && origin != "https://" + host) {
      return "calls from the page of another origin are refused";
    }
  }
  if (!IsLoopbackHost(access.listen_host)) {
    if (access.token.empty()) return "listening beyond loopback, this admin needs --token";
    if (!SameSecret(request.access_token, access.token)) return std::string(kTokenRefusal);
  }
  if (call == "run" || call == "kill") {
    if (request.method != "POST") return std::string(call) + " takes POST only";
    const std::string_view type = request.content_type;
    if (Lower(Trim(type.substr(0, type.find(';')))) != "application/json") {
      return std::string(call) + " takes Content-Type application/json only";
    }
  }
  return std::nullopt;
}

}  // namespace orvane::dev
