// start_checks: settings that leave an executor open to others, told once
// as it starts serving (one Error line each). Each check gives OK, or
// kFailedPrecondition with the line as its message: a warning, not a
// refusal, as the executor serves all the same.
//
// Pure functions of the settings and of the file system; any thread.
#ifndef ORVANE_SRC_EXECUTOR_START_CHECKS_H_
#define ORVANE_SRC_EXECUTOR_START_CHECKS_H_

#include <string>
#include <vector>

#include "base/status.h"
#include "orvane/options.h"

namespace orvane::internal {

// Whether `ip` (ExecutorIp) serves loopback only: 127.0.0.0/8, ::1,
// ::ffff:127.x.y.z or "localhost". Empty (every interface) is not.
bool LoopbackOnly(const std::string& ip);

// Not OK for an executor without an access token that others may use:
//  - with TokenWarning, always, loopback included (a web page in a browser
//    on the host reaches loopback): "... any program, or any web page open
//    in a browser, that can reach that address can run its tasks", or for
//    an executor that keeps run logs beyond loopback the line below;
//  - without it, only one that keeps run logs (LogDir) on an address other
//    than loopback ("... can run its tasks and read its run logs"). The
//    demo program (every interface, no token, no LogDir, no TokenWarning)
//    thus keeps its console as it is.
Status CheckOpenExecutor(const Options& o);

// Not OK for a LogDir that other users can write to: writable by others,
// writable by a group other than this process's, or owned by another user
// (root aside). Such users can remove or replace run logs and the files
// beside them, whatever the executor does. OK when the folder does not
// exist yet (it is made with mode 0700).
Status CheckLogDir(const std::string& dir);

// The messages of both of the above that are not OK, in that order.
std::vector<std::string> StartWarnings(const Options& o);

}  // namespace orvane::internal

#endif  // ORVANE_SRC_EXECUTOR_START_CHECKS_H_
