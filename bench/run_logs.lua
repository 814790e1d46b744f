-- As run.lua, and each run has a log id of its own (as the admin sends
-- them), so an executor with LogDir writes a file per run.
local threads = 0
function setup(thread)
  thread:set("base", threads * 100000000)
  threads = threads + 1
end
local n = 0
function request()
  n = n + 1
  local id = base + n
  return wrk.format("POST", "/run", {["Content-Type"] = "application/json"},
    '{"jobId":' .. id .. ',"executorHandler":"trivial","executorParams":"a=1","logId":' .. id .. '}')
end
