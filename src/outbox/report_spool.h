// The report spool: reports left undelivered at stop, kept in one file under
// the log directory until the next executor started with that directory
// sends them.
//
// File "<dir>/reports.spool", mode 0600: a head line "orvane-reports 1",
// then per report a line "<key> <body length>" and the body's bytes and a
// newline. It is written whole to a temporary name and renamed into place,
// so a reader sees all of a spool or none of it.
//
// Executors no longer write it (their reports wait in the outbox, see
// report_outbox.h); one left by an older executor is read at start, moved
// into the outbox and only then removed. Not synchronised.
#ifndef ORVANE_SRC_OUTBOX_REPORT_SPOOL_H_
#define ORVANE_SRC_OUTBOX_REPORT_SPOOL_H_

#include <string>
#include <vector>

#include "base/status.h"

namespace orvane::internal {

struct SpooledReport {
  std::string key;   // the report's log id, as text
  std::string body;  // the "/api/callback" body
};

// Opens `name` under `dir_fd` (or a path, with AT_FDCWD) with `flags`,
// never following a link nor blocking on a FIFO or a device: anything but a
// regular file is refused (kFailedPrecondition, naming `shown`). The
// descriptor comes back blocking unless `flags` asks otherwise.
Result<int> OpenRegularFile(int dir_fd, const std::string& name, const std::string& shown,
                            int flags);

// "<dir>/reports.spool".
std::string SpoolPath(const std::string& dir);

// Replaces the spool with `reports`. On failure nothing is left half
// written.
Status WriteSpool(const std::string& dir, const std::vector<SpooledReport>& reports);

// Reads the spool into *reports (replacing its contents) and leaves it in
// place. An absent spool gives none and OK; anything but a regular file
// there is refused (kFailedPrecondition, and never removed). A damaged one gives the reports
// before the damage and kDataLoss; one that cannot be read gives none and
// the errno's Status.
Status ReadSpool(const std::string& dir, std::vector<SpooledReport>* reports);

// Removes the spool and syncs its directory.
Status RemoveSpool(const std::string& dir);

// Reads the spool as ReadSpool does and removes it; the status is the
// read's, or the removal's when the read was OK.
Status TakeSpool(const std::string& dir, std::vector<SpooledReport>* reports);

}  // namespace orvane::internal

#endif  // ORVANE_SRC_OUTBOX_REPORT_SPOOL_H_
