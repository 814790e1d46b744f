/*
 * Starts a child with posix_spawn from arrays built in the parent, its output sent to files, and
 * reports a failure as -1 with errno set. The arrays hold pointers into the spec and environ, so
 * both must stay unchanged until posix_spawn returns.
 */
#include "support/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace orvane::testing {
namespace {

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

pid_t Spawn(const SpawnSpec& spec) {
  if (spec.argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> args;
  for (const std::string& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    // An inherited "PATH=/bin" is left out when the spec has "PATH=/x", so the child doesn't see
    // both.
    for (const std::string& added : spec.env) replaced = replaced || NameOf(added) == NameOf(*e);
    if (!replaced) env.push_back(*e);
  }
  for (const std::string& added : spec.env) env.push_back(const_cast<char*>(added.c_str()));
  env.push_back(nullptr);

  posix_spawn_file_actions_t files;
  if (int error = ::posix_spawn_file_actions_init(&files); error != 0) {
    errno = error;
    return -1;
  }
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC;
  int error = ::posix_spawn_file_actions_addopen(&files, 1, spec.out.c_str(), kFlags, 0644);
  if (error == 0) {
    // File actions run in the order added: 2 duplicates the already opened 1, and the shared file
    // offset keeps the two streams from overwriting each other.
    error = spec.err.empty()
                ? ::posix_spawn_file_actions_adddup2(&files, 1, 2)
                : ::posix_spawn_file_actions_addopen(&files, 2, spec.err.c_str(), kFlags, 0644);
  }
  pid_t pid = -1;
  if (error == 0) error = ::posix_spawn(&pid, args[0], &files, nullptr, args.data(), env.data());
  ::posix_spawn_file_actions_destroy(&files);
  if (error != 0) {
    // The posix_spawn calls return their error number instead of setting errno.
    errno = error;
    return -1;
  }
  return pid;
}

}  // namespace orvane::testing
