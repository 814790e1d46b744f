/*
 * Lists the host's non-loopback IPv4 addresses as dotted text, in the order the system reports the
 * interfaces. LocalIPv4s obtains and frees the interface list, SelectIPv4s only reads it, and
 * LocalIP keeps just the first result.
 */
#include "orvane/ipv4.h"
#include "base/ipv4_select.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace orvane {

namespace {

// The 4-byte form of an interface address, if it has one.
bool FourBytes(const sockaddr* sa, unsigned char out[4]) {
  if (sa->sa_family == AF_INET) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
    std::memcpy(out, a.s6_addr + 12, 4);
    return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> SelectIPv4s(const ifaddrs* list) {
  std::vector<std::string> ips;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs may report an entry without an address, and FourBytes dereferences its argument
    // unchecked.
    if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) continue;
    unsigned char b[4];
    if (!FourBytes(ifa->ifa_addr, b)) continue;  // ::1 and other IPv6 fall out here
    if (b[0] == 127) continue;                    // loopback, mapped or not
    ips.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                  std::to_string(b[2]) + "." + std::to_string(b[3]));
  }
  return ips;
}

IPv4List LocalIPv4s() {
  IPv4List result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    result.err = std::error_code(errno, std::system_category());
    return result;
  }
  result.ips = SelectIPv4s(list);
  ::freeifaddrs(list);
  return result;
}

// Returns an empty string both when the lookup fails and when no address qualifies; only
// LocalIPv4s tells the two apart.
std::string LocalIP() {
  IPv4List l = LocalIPv4s();
  return l.ips.empty() ? std::string() : l.ips.front();
}

}  // namespace orvane
