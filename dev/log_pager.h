// FetchLog: reads a run's log from its executor's "/log", page by page.
//
// The first query asks from `from`; each next one from the last page's
// "toLineNum" + 1, until a page says "isEnd", a page brings nothing new
// ("toLineNum" below the line asked for: an executor whose log handler
// answers the same text whatever is asked), or `max_pages` pages have been
// read (a handler that never ends its log), or the text joined so far has
// reached `max_bytes` (the answer must stay well below the bound on a reply
// that its reader, `orvane-dev log` or the page, takes: kMaxReplyBytes). The
// pages' texts are joined in order, a line break between two when the first
// does not end in one.
//
// Blocking (one POST per page); thread-safe as AdminClient is.
#ifndef ORVANE_DEV_LOG_PAGER_H_
#define ORVANE_DEV_LOG_PAGER_H_

#include <cstddef>
#include <cstdint>

#include "admin/admin_client.h"
#include "orvane/dto.h"

namespace orvane::dev {

// Bytes of log text after which FetchLog stops asking for more pages. An
// executor's page is at most 1 MiB, so the joined text stays within 2 MiB.
inline constexpr std::size_t kLogAnswerBytes = std::size_t{1} << 20;

// The answer, in the executor's own shape:
//  - Code 200: Content.FromLineNum is `from`, Content.ToLineNum the last line
//    read (from - 1 when none), Content.LogContent the joined texts and
//    Content.IsEnd whether the log is complete. The next call should ask
//    from ToLineNum + 1.
//  - any other Code: the executor could not be asked, answered something
//    that is not a log answer (Msg says what), or answered with that code
//    itself (its Msg then); Content holds what the pages before gave.
LogRes FetchLog(const internal::AdminClient& executor, int64_t log_id, int64_t log_date_time,
                int64_t from, int max_pages = 64, std::size_t max_bytes = kLogAnswerBytes);

}  // namespace orvane::dev

#endif  // ORVANE_DEV_LOG_PAGER_H_
