-- Shared by the wrk scripts under bench/load/: per-thread counters and the summary line.
-- Each wrk thread has its own Lua state; setup() keeps the thread handles so that done()
-- can add up their counters. done() prints one line "LOAD_RESULT {json}" for
-- bench/bench_load.py to read.

local M = {}
local threads = {}

function M.setup(thread)
  thread:set("tid", #threads + 1)
  table.insert(threads, thread)
end

-- Counters live in globals so that thread:get() can read them from done().
function M.init_counters()
  seen, checked, wrong, bad_status, unrequested, wrong_saved = 0, 0, 0, 0, 0, false
end

-- Keeps the first wrong body of each thread (at most 4 KiB of it) for a look afterwards.
function M.save_wrong(dir, what, body)
  if wrong_saved or not dir or dir == "" then return end
  wrong_saved = true
  local f = io.open(string.format("%s/wrong-%d.txt", dir, tid), "wb")
  if f then
    f:write(what, "\n", string.sub(body or "", 1, 4096))
    f:close()
  end
end

function M.done(summary, latency, requests)
  local totals = {seen = 0, checked = 0, wrong = 0, bad_status = 0, unrequested = 0}
  for _, thread in ipairs(threads) do
    for key, _ in pairs(totals) do totals[key] = totals[key] + (tonumber(thread:get(key)) or 0) end
  end
  local e = summary.errors
  io.write(string.format(
    'LOAD_RESULT {"duration_us":%d,"requests":%d,"bytes":%d,' ..
    '"connect":%d,"read":%d,"write":%d,"status":%d,"timeout":%d,' ..
    '"p50_us":%d,"p90_us":%d,"p99_us":%d,"max_us":%d,"mean_us":%.1f,' ..
    '"seen":%d,"checked":%d,"wrong":%d,"bad_status":%d,"unrequested":%d}\n',
    summary.duration, summary.requests, summary.bytes,
    e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max, latency.mean,
    totals.seen, totals.checked, totals.wrong, totals.bad_status, totals.unrequested))
end

return M
