// The selection behind orvane::LocalIPv4s, over a given interface list
// (getifaddrs form), so that tests can feed it lists of their own. Not part
// of the public header: applications call LocalIPv4s or LocalIP.
#ifndef ORVANE_SRC_BASE_IPV4_SELECT_H_
#define ORVANE_SRC_BASE_IPV4_SELECT_H_

#include <string>
#include <vector>

struct ifaddrs;

namespace orvane {

std::vector<std::string> SelectIPv4s(const ifaddrs* list);

}  // namespace orvane

#endif  // ORVANE_SRC_BASE_IPV4_SELECT_H_
