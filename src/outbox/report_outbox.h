// Outbox: the reports of this process that wait for the admin, on disk under
// "<LogDir>/outbox/", so that a process killed at any moment loses none of
// them.
//
// Files. Each process makes "<name>.lock" (held with flock for as long as the
// Outbox lives; made and locked as "<name>.making", then renamed) and then
// "<name>.box", mode 0600, all opened without following links. A box is a
// sequence of records, appended:
//   head (24 bytes): "OVBX", type, 3 zero bytes, id (8, little-endian),
//                    payload length (4), CRC-32 of the 20 bytes before it
//   payload, then its CRC-32 (4)
// A "put" record's payload is the key's length (4), the key, the body; an
// "adopted" put (one taken over) has the key's length and key, the length
// of its origin (4) and the origin ("<box name>#<id>" where it was first
// kept), then the body; a "done" record has none and takes the put of the
// same id out. A damaged
// record costs itself: reading looks for the next head that checks out,
// from the byte after the damaged record's head (a length that came with a
// failed check is never trusted).
//
// Takeover. A box whose lock can be taken, or that has no lock, belongs to a
// process that is gone: Open reads its box, appends what is still in it to
// this process's box (one write and one fdatasync), then removes the dead
// box and lock (the directory fsynced). Each report taken keeps its origin:
// a takeover cut short after its write leaves two copies of a report with
// one origin, given once by the next takeover, while two reports that share
// key and body have different origins (their box and id) and both go. When
// the write fails (a full disk), the reports are handed to the caller all
// the same, read in place: the dead boxes stay (their locks held), a done
// of one of them is written to the box it is in, and the ones not done are
// copied and the dead files removed at the first write that finds room
// again. Boxes, locks and the spool are opened without following links and
// without blocking, and refused unless they are regular files. A "<name>.making" that can be
// locked is removed. An old single-file spool under LogDir is taken the
// same way. The reports taken over are handed to the caller, to be sent
// first.
//
// Compaction. A box is emptied when nothing is left in it; with something
// left (one report the admin never takes), dones alone would keep it growing
// with all the traffic that passes through. So once the bytes of entries
// done pass kCompactAfter and half the box, a Commit that took entries out
// writes the entries still in it to "<name>.compact" (mode 0600, made
// without following links), fdatasyncs it, renames it over the box and
// fsyncs the directory, under the file's mutex. A crash at any point leaves
// the old box or the new one whole under the box's name (a leftover
// ".compact" is removed by the takeover); a compaction that fails leaves
// the box as it was, and is tried again at the next Commit.
//
// Thread-safe: Append, Done and Commit may be called from any thread; each
// holds the file's mutex across its write and fdatasync.
#ifndef ORVANE_SRC_OUTBOX_REPORT_OUTBOX_H_
#define ORVANE_SRC_OUTBOX_REPORT_OUTBOX_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace orvane::internal {

struct OutboxEntry {
  uint64_t id = 0;   // in this process's box
  std::string key;   // the report's log id, as text
  std::string body;  // the "/api/callback" body
};

// What reading one box found: the entries still in it and one line per
// damaged stretch.
struct OutboxRead {
  std::vector<OutboxEntry> live;
  // Beside each of `live`: where it was first kept, for an adopted put;
  // empty for a put of the box's own.
  std::vector<std::string> origin;
  std::vector<std::string> damage;
};

// Reads box bytes (exposed for tests). Never throws on any input but
// out-of-memory.
OutboxRead ParseOutbox(const std::string& bytes, const std::string& name);

// Appends the whole of the file `path`, opened at `fd`, to *out. Fails on a
// read error, or with kResourceExhausted past the largest box read.
Status ReadOutboxFile(int fd, const std::string& path, std::string* out);

// Encodes a record ("put" when `body` is given, else "done").
std::string EncodeOutboxPut(uint64_t id, const std::string& key, const std::string& body);
std::string EncodeOutboxDone(uint64_t id);
std::string EncodeOutboxAdopted(uint64_t id, const std::string& key, const std::string& body,
                                const std::string& origin);
// The origin of the report at `index` in an old spool: its place and a
// checksum of its key and body (a spool written anew under the same name
// holds other reports).
std::string SpoolOrigin(size_t index, const std::string& key, const std::string& body);

class Outbox {
 public:
  // Opens the outbox under `log_dir` and takes over what gone processes left
  // (see above); `adopted` gets those reports, already in this box, and
  // `notes` one line for each thing worth an Error line (damage, a file
  // that could not be read or removed). This process's own files are made
  // with the first entry kept, not before.
  static std::unique_ptr<Outbox> Open(const std::string& log_dir,
                                      std::vector<OutboxEntry>* adopted,
                                      std::vector<std::string>* notes);
  // A box of this process under `log_dir` that takes nothing over (made
  // on disk with the first entry kept, as Open's).
  static std::unique_ptr<Outbox> Fresh(const std::string& log_dir);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // A fresh id for an entry.
  uint64_t NextId();
  // Writes `entries` in one write and one fdatasync. Without `left_out`:
  // on disk when this returns OK, else nothing of them counts as written
  // (a write that failed part-way is cut back to the last whole record).
  // With `left_out`, an entry that does not fit in the disk's room costs
  // only itself: the write is cut back to the last whole record and tried
  // again without it; its id goes to *left_out and a note names its key and
  // size (once per key). Then OK says the entries not listed are on disk;
  // when none went in, or a write failed for another reason than room, the
  // status says why and *left_out lists every entry not written.
  // With `held` (from Hold()), the caller took the file's mutex earlier:
  // a Done that comes after the Hold is written after these entries.
  Status Append(const std::vector<OutboxEntry>& entries,
                std::unique_lock<std::mutex>* held = nullptr,
                std::vector<uint64_t>* left_out = nullptr);
  std::unique_lock<std::mutex> Hold() { return std::unique_lock<std::mutex>(mu_); }
  // Takes the entry `id` out, durably; nothing to do when it was never
  // written. When no entry is left, the box is emptied.
  Status Done(uint64_t id);
  // Takes the entries `done` out and writes `puts`, all in one write and one
  // fdatasync. With `wrote`, it says whether the bytes went in (then the
  // dones count, even when the sync failed and the status says so).
  Status Commit(const std::vector<OutboxEntry>& puts, const std::vector<uint64_t>& done,
                bool* wrote = nullptr);
  // "<log_dir>/outbox/<name>.box"; "" until something was kept.
  std::string path() {
    std::scoped_lock lock(mu_);
    return box_path_.empty() ? dir_ : box_path_;
  }
  const std::string& dir() const { return dir_; }
  // Where a compaction that failed is told (once per spell of failures),
  // called with no lock held. REQUIRES: set before the box is shared.
  void SetNote(std::function<void(const std::string&)> note) { note_ = std::move(note); }
  // Called between making this box's lock file and locking it (tests force
  // another executor's start into that moment). REQUIRES: set before the
  // first Append.
  void TEST_BeforeLock(std::function<void()> hook) { before_lock_ = std::move(hook); }

  // Dead bytes past this (and past half the box) make a Commit compact it.
  static constexpr uint64_t kCompactAfter = uint64_t{1} << 20;
  // The ending of a lock file's name while it is being made (see MakeOwn);
  // takeovers pass it over, or remove it when they can lock it.
  static constexpr std::string_view kMaking = ".making";

 private:
  Outbox() = default;
  // Makes this process's lock and box, once. REQUIRES: mu_ held.
  Status MakeOwn();
  // The writes. REQUIRES: mu_ held, and MakeOwn done for the unsynced ones.
  // Writes all of `bytes` at the box's end, unsynced; on failure *went_in
  // says how much went in, *err the errno. size_ is left to the caller.
  Status WriteUnsynced(const std::string& bytes, size_t* went_in, int* err);
  // Cuts the box back to `to` bytes, synced; size_ follows what happened.
  void CutBack(uint64_t to);
  Status Sync();
  // All of `bytes`, synced, or (cut back) nothing; *wrote: they went in.
  Status WriteSynced(const std::string& bytes, bool* wrote);
  // As many of `records` as fit, the one a write stops in for want of room
  // left out (its index in *left_out); *written flags those that went in.
  Status WriteFitting(const std::vector<std::string>& records, std::vector<bool>* written,
                      std::vector<size_t>* left_out);
  // Append's body for records already encoded (puts or adopted puts).
  Status AppendRecords(const std::vector<OutboxEntry>& entries,
                       const std::vector<std::string>& records, std::vector<uint64_t>* left_out,
                       std::vector<std::string>* notes);
  // The boxes read in place (see "Takeover"). REQUIRES: mu_ held.
  // Copies the entries not done into this box and removes the dead files,
  // when a write found room and the last try is a while ago.
  void SettleInPlace(std::vector<std::string>* notes);
  // Takes `id` out of the in-place entries, its done written where it is.
  void DoneInPlace(uint64_t id);
  // REQUIRES: mu_ held.
  void AddLive(uint64_t id, uint64_t bytes);
  void DropLive(uint64_t id);
  // Compacts when the dead bytes call for it; `note` gets the first
  // failure of a spell.
  void MaybeCompact(std::string* note);
  Status Compact();

  std::string log_dir_;
  std::string dir_;
  std::string name_;  // "<pid>-<time>-<n>", once made
  std::string box_path_;
  std::string lock_path_;
  int lock_fd_ = -1;
  int box_fd_ = -1;
  std::mutex mu_;
  uint64_t next_id_ = 1;  // guarded by mu_
  // Guarded by mu_: puts written and not yet done, with their bytes.
  std::map<uint64_t, uint64_t> live_;
  uint64_t live_bytes_ = 0;      // guarded by mu_: their sum
  uint64_t size_ = 0;            // guarded by mu_: bytes in the box
  bool dir_unsynced_ = false;    // guarded by mu_: a rename not yet synced
  bool compact_failing_ = false; // guarded by mu_: told once per spell
  // Guarded by mu_: after a failed compaction, not tried again before the
  // box reaches this size (a box that cannot be rewritten is not read
  // whole at every Commit).
  uint64_t compact_retry_at_ = 0;
  // Guarded by mu_: the keys told as too large for the room (bounded).
  std::set<std::string> told_too_large_;
  static constexpr size_t kToldTooLarge = 1024;
  // Guarded by mu_: reports taken over and read in place, by this box's id.
  struct InPlace {
    OutboxEntry entry;   // under this box's id
    std::string origin;  // as it is to be written here
    std::string box;     // the name of the box it is in, "" for the spool
    uint64_t box_id = 0; // its id there
  };
  std::map<uint64_t, InPlace> in_place_;
  std::vector<std::string> in_place_files_;  // guarded by mu_: to remove once copied
  std::vector<int> in_place_locks_;          // guarded by mu_: the dead boxes' locks, held
  bool in_place_spool_ = false;              // guarded by mu_: the old spool is one of them
  // Guarded by mu_: no copy is tried before then (a disk that is still full
  // is not written a large copy at every Commit).
  std::chrono::steady_clock::time_point settle_after_{};
  std::function<void(const std::string&)> note_;
  std::function<void()> before_lock_;
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_OUTBOX_REPORT_OUTBOX_H_
