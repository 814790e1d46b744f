// Blocking-free socket writes with a deadline, for the HTTP server. Kept
// apart from the server so that it can be tested over a socket pair.
//
// Asio's synchronous writes on a blocking socket have no time limit, and a
// client that stops reading would hold the writing thread forever (the
// handlers write while holding the executor lock). So each send is made
// non-blocking (MSG_DONTWAIT, which leaves the socket's own mode alone) and
// the wait for room is a poll() bounded by the time left.
#ifndef ORVANE_SRC_HTTP_SOCKET_IO_H_
#define ORVANE_SRC_HTTP_SOCKET_IO_H_

#include <chrono>
#include <string_view>

namespace orvane::internal {

// Hands `head` and then `body` to the kernel, giving up at `deadline`. Both
// parts go in one sendmsg, so that Nagle's algorithm never holds the body
// back behind the head. Returns true once every byte is with the kernel;
// false on timeout or a broken connection (some bytes may have gone).
// Thread-safe as far as the descriptor allows: one writer per socket.
bool SendBefore(int fd, std::string_view head, std::string_view body,
                std::chrono::steady_clock::time_point deadline);

// Marks `fd` close-on-exec, so that task processes started later do not
// inherit the server's sockets.
void SetCloseOnExec(int fd);

}  // namespace orvane::internal

#endif  // ORVANE_SRC_HTTP_SOCKET_IO_H_
