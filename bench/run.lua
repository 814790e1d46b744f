-- Each request runs a new job: job ids are unique across threads. The task
-- is ORVANE_BENCH_HANDLER ("trivial" when unset).
local handler = os.getenv("ORVANE_BENCH_HANDLER") or "trivial"
local threads = 0
function setup(thread)
  thread:set("base", threads * 100000000)
  threads = threads + 1
end
local n = 0
function request()
  n = n + 1
  return wrk.format("POST", "/run", {["Content-Type"] = "application/json"},
    '{"jobId":' .. (base + n) .. ',"executorHandler":"' .. handler .. '","executorParams":"a=1","logId":1}')
end
