// Raising this process's limit on open descriptors for tests that hold many
// connections (both ends of each live in the test process).
#ifndef ORVANE_TESTS_SUPPORT_DESCRIPTORS_H_
#define ORVANE_TESTS_SUPPORT_DESCRIPTORS_H_

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace orvane::testing {

// Raises the soft limit to `needed` when the hard limit allows. Returns the
// soft limit in force afterwards (0 when it cannot be read).
inline rlim_t RaiseDescriptorLimit(rlim_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < needed && limit.rlim_max >= needed) {
    limit.rlim_cur = needed;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// Calls `each(state, queues, inode)` for every socket of the kernel's TCP
// tables (all of the network namespace) whose local end is `port`. `state`
// is the kernel's hex code ("0A" listening), `queues` its "tx:rx" pair.
template <typename Each>
void ForSocketsOn(uint16_t port, Each each) {
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeouts >> inode;
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) each(state, queues, inode);
    }
  }
}

// Sockets still open (held by a descriptor) whose local end is `port`, other
// than listening ones: on a server's port, its connections.
inline std::size_t OpenConnectionsOn(uint16_t port) {
  std::size_t n = 0;
  ForSocketsOn(port, [&](const std::string& state, const std::string&, const std::string& inode) {
    // Inode 0 is a socket no descriptor holds any more.
    if (state != "0A" && inode != "0") ++n;
  });
  return n;
}

// Connections that wait in the backlog of the listening socket on `port`
// for the server to accept them (a listening socket's receive queue).
inline std::size_t AcceptBacklogOn(uint16_t port) {
  std::size_t n = 0;
  ForSocketsOn(port, [&](const std::string& state, const std::string& queues, const std::string&) {
    const std::size_t colon = queues.find(':');
    if (state == "0A" && colon != std::string::npos) {
      n += std::stoul(queues.substr(colon + 1), nullptr, 16);
    }
  });
  return n;
}

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_DESCRIPTORS_H_
