// agent/service.h: what the agent tells the service manager that started it.
//
// systemd reads a service's standard error into its journal when
// JOURNAL_STREAM names that stream; a line there may begin with "<N>", its
// priority, and needs no date of its own. A Type=notify service reports its
// state in datagrams to the socket named by NOTIFY_SOCKET ("/path", or
// "@name" for an abstract one). Both are written here by hand: a few lines
// each, and no library to install.
#ifndef ORVANE_AGENT_SERVICE_H_
#define ORVANE_AGENT_SERVICE_H_

#include <memory>
#include <string_view>

#include "orvane/log.h"

namespace orvane::agent {

// True when JOURNAL_STREAM names this process's standard error (its
// "device:inode"), so that a redirected stderr is not written in that form.
bool StderrIsJournal();

// A logger writing each line to standard error as "<6>text" (Info) or
// "<3>text" (Error), one write per call; a text with newlines becomes
// several prefixed lines. Thread-safe.
std::shared_ptr<Logger> JournalLogger();

// Sends `state` ("READY=1", "STOPPING=1", ...) to NOTIFY_SOCKET; false when
// it is not set or the datagram could not be sent. Thread-safe.
bool NotifyServiceManager(std::string_view state);

}  // namespace orvane::agent

#endif  // ORVANE_AGENT_SERVICE_H_
