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

// Sockets still open (held by a descriptor) whose local end is `port`, other
// than listening ones: on a server's port, its connections. Read from the
// kernel's TCP tables, which list every socket of the network namespace.
inline std::size_t OpenConnectionsOn(uint16_t port) {
  std::size_t n = 0;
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
      const unsigned long local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
      // "0A" is listening; inode 0 is a socket no descriptor holds any more.
      if (local_port == port && state != "0A" && inode != "0") ++n;
    }
  }
  return n;
}

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_DESCRIPTORS_H_
