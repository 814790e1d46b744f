/*
 * Checks which addresses are picked from an interface list, using a hand-built list so that the
 * result does not depend on the machine, then compares the two live queries with each other.
 */
#include "orvane/ipv4.h"
#include "base/ipv4_select.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <deque>

namespace orvane {
namespace {

// Builds an interface list in getifaddrs form.
class IfList {
 public:
  IfList& V4(const char* ip, bool mask = true) {
    auto& sa = v4_.emplace_back();
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return Add(reinterpret_cast<sockaddr*>(&sa), mask);
  }
  IfList& V6(const char* ip) {
    auto& sa = v6_.emplace_back();
    sa.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &sa.sin6_addr);
    return Add(reinterpret_cast<sockaddr*>(&sa), true);
  }
  IfList& NoAddr() { return Add(nullptr, false); }
  const ifaddrs* head() {
    // Links are set only here, once the entries are complete; the last keeps the null ifa_next it
    // was created with.
    for (size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa_next = &entries_[i + 1];
    return entries_.empty() ? nullptr : &entries_.front();
  }

 private:
  IfList& Add(sockaddr* addr, bool mask) {
    auto& e = entries_.emplace_back();
    e.ifa_addr = addr;
    // Only the mask's presence matters here, so the address itself serves as one.
    e.ifa_netmask = mask ? addr : nullptr;
    return *this;
  }
  // Deques, because emplace_back leaves earlier elements in place and the entries hold pointers to
  // them.
  std::deque<sockaddr_in> v4_;
  std::deque<sockaddr_in6> v6_;
  std::deque<ifaddrs> entries_;
};

TEST(IPv4Test, SelectsNonLoopbackIPv4InOrder) {
  IfList l;
  l.V4("127.0.0.1")
      .V4("10.1.2.3")
      .V6("fe80::1")
      .V6("::1")
      .NoAddr()
      .V4("192.168.9.9", /*mask=*/false)
      .V6("::ffff:127.0.0.5")
      .V4("8.8.4.4")
      .V6("::ffff:172.16.0.1")
      .V4("10.1.2.3");  // listed twice, taken twice
  EXPECT_EQ(SelectIPv4s(l.head()),
            (std::vector<std::string>{"10.1.2.3", "8.8.4.4", "172.16.0.1", "10.1.2.3"}));
}

TEST(IPv4Test, EmptyListAndLocalIP) {
  EXPECT_TRUE(SelectIPv4s(nullptr).empty());
  IPv4List mine = LocalIPv4s();
  EXPECT_FALSE(mine.err);
  EXPECT_EQ(LocalIP(), mine.ips.empty() ? "" : mine.ips.front());
}

}  // namespace
}  // namespace orvane
