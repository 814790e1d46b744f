// Spawn: starts a program of this project as a process of its own.
//
// Test binaries have threads (a stand-in admin, an executor's lanes) when
// they start a child. A child made by fork() that allocates before exec can
// wait forever on an allocator lock another thread held at the fork (the
// sanitizers' allocator has no fork handler), so the child runs none of our
// code: posix_spawn() opens its files and execs, and everything it needs
// (argument and environment arrays) is built beforehand in the parent.
#ifndef ORVANE_TESTS_SUPPORT_SPAWN_H_
#define ORVANE_TESTS_SUPPORT_SPAWN_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvane::testing {

struct SpawnSpec {
  std::vector<std::string> argv{};  // argv[0] is the program's path
  std::string out{};                // standard output's file, made or emptied
  std::string err{};                // standard error's file; "" for the same file as out
  // "NAME=value" entries added to this process's environment, or replacing
  // an entry of the same name.
  std::vector<std::string> env{};
};

// The child's pid, or -1 (with errno set) when it could not be started,
// its program included.
pid_t Spawn(const SpawnSpec& spec);

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_SPAWN_H_
