-- Each request runs a new job: job ids are unique across threads.
local threads = 0
function setup(thread)
  thread:set("base", threads * 100000000)
  threads = threads + 1
end
local n = 0
function request()
  n = n + 1
  return wrk.format("POST", "/run", {["Content-Type"] = "application/json"},
    '{"jobId":' .. (base + n) .. ',"executorHandler":"trivial","executorParams":"a=1","logId":1}')
end
