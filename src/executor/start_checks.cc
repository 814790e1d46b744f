/*
 * Turns risky settings into warning texts. StartWarnings runs two independent checks, one on the
 * token and listening address, the other on the log folder's owner and mode bits, and keeps the
 * messages of those that fail. The address check rests on LoopbackOnly, which judges the text
 * alone and looks up no name. Nothing is cached, so each call examines the folder afresh.
 */
#include "executor/start_checks.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace orvane::internal {

bool LoopbackOnly(const std::string& ip) {
  if (ip == "localhost") return true;
  std::string bare = ip;
  // inet_pton takes no brackets, so "[::1]" is tried as "::1". The size test comes first because
  // front() and back() need a non-empty string.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address keeps its IPv4 part in bytes 12 to 15, so byte 12 is the first octet.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  // Any other host name ends here and counts as not loopback, even if it would resolve to
  // 127.0.0.1.
  return false;
}

Status CheckOpenExecutor(const Options& o) {
  if (!o.AccessToken.empty()) return Status::Ok();
  const bool loopback = LoopbackOnly(o.ExecutorIp);
  const std::string where = (o.ExecutorIp.empty() ? "every interface" : o.ExecutorIp) +
                            ", port " + o.ExecutorPort;
  // Tested before TokenWarning, so turning that off does not silence this case.
  if (!o.LogDir.empty() && !loopback) {
    return Status::FailedPrecondition(
        "no access token is set and the executor listens on " + where +
        ": anyone who can reach that address can run its tasks and read its run logs "
        "(set AccessToken, or listen on 127.0.0.1)");
  }
  if (!o.TokenWarning) return Status::Ok();
  return Status::FailedPrecondition(
      "no access token is set and the executor listens on " + where +
      ": any program, or any web page open in a browser, that can reach that address can "
      "run its tasks (set AccessToken)");
}

Status CheckLogDir(const std::string& dir) {
  if (dir.empty()) return Status::Ok();
  struct stat st;
  // stat follows a symbolic link, so the target folder is judged. A path that can't be examined,
  // or is no folder, passes.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Status::Ok();
  const bool by_others = (st.st_mode & S_IWOTH) != 0;
  // Only the effective group is compared: a group-writable folder of one of the process's
  // supplementary groups is still reported.
  const bool by_group = (st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid();
  const bool foreign_owner = st.st_uid != ::geteuid() && st.st_uid != 0;
  if (!by_others && !by_group && !foreign_owner) return Status::Ok();
  char mode[8];
  // The mask drops the file type bits, so 040775 prints as "0775"; four octal digits and the
  // terminator fit the buffer.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return Status::FailedPrecondition(
      "log dir " + dir + " can be written by other users (mode " + mode + ", owner uid " +
      std::to_string(st.st_uid) + ", group gid " + std::to_string(st.st_gid) +
      "): they can remove or replace run logs; make it owned by this user, mode 0700");
}

std::vector<std::string> StartWarnings(const Options& o) {
  std::vector<std::string> out;
  for (const Status& check : {CheckOpenExecutor(o), CheckLogDir(o.LogDir)}) {
    if (!check.ok()) out.push_back(check.message());
  }
  return out;
}

}  // namespace orvane::internal
