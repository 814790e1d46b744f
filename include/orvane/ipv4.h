// orvane/ipv4.h: the host's own IPv4 addresses.
//
// LocalIPv4s lists, in the order the system gives them, every interface
// address that has a network mask, is not loopback (127.0.0.0/8, ::1) and has
// a 4-byte IPv4 form (IPv4, or IPv4 mapped into IPv6), as dotted decimal.
// Nothing else is filtered: private, link-local and public addresses alike,
// and an address listed twice is taken twice.
//
//   std::string ip = orvane::LocalIP();  // "" on a host without one
//
// Thread-safe.
#ifndef ORVANE_IPV4_H_
#define ORVANE_IPV4_H_

#include <string>
#include <system_error>
#include <vector>

namespace orvane {

struct IPv4List {
  std::vector<std::string> ips;
  std::error_code err;  // set when the interface list could not be read
};

IPv4List LocalIPv4s();
// The first entry of LocalIPv4s, or "" when there is none.
std::string LocalIP();

}  // namespace orvane

#endif  // ORVANE_IPV4_H_
