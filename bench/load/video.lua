-- wrk script for GET /video with a random closed byte range per request.
-- The video file is made of 8-byte words, word i being string.format("%07x\n", i), so
-- the bytes at any offset are known here without reading the file.
-- Each response must be 206 with a Content-Range that this thread asked for and not yet
-- got back; every SAMPLE-th body must have the range's length and the file's bytes at
-- both ends.
-- Script arguments: FILE_SIZE MAX_RANGE_BYTES [SAMPLE] [WRONG_DIR]
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
local common = require("common")

setup = common.setup
done = common.done

local edge = 32  -- bytes compared at each end of a body

function init(args)
  common.init_counters()
  size = tonumber(args[1])
  max_len = math.min(tonumber(args[2]), size)
  sample = tonumber(args[3]) or 1
  wrong_dir = args[4]
  math.randomseed(os.time() * 1000 + tid)
  outstanding = {}  -- "start-last" -> requests in flight with that range
end

-- The file's bytes [offset, offset + count).
local function content(offset, count)
  local first = math.floor(offset / 8)
  local last = math.floor((offset + count - 1) / 8)
  local words = {}
  for w = first, last do words[#words + 1] = string.format("%07x\n", w) end
  local skip = offset - first * 8
  return string.sub(table.concat(words), skip + 1, skip + count)
end

function request()
  local len = math.random(1, max_len)
  local start = math.random(0, size - len)
  local key = start .. "-" .. (start + len - 1)
  outstanding[key] = (outstanding[key] or 0) + 1
  return wrk.format(nil, nil, {["Range"] = "bytes=" .. key})
end

function response(status, headers, body)
  seen = seen + 1
  if status ~= 206 then
    bad_status = bad_status + 1
    return
  end
  local range = headers["Content-Range"] or headers["content-range"] or ""
  local s, e = range:match("^bytes (%d+)%-(%d+)/%d+$")
  local key = s and (s .. "-" .. e)
  if key and outstanding[key] then
    outstanding[key] = outstanding[key] > 1 and outstanding[key] - 1 or nil
  else
    unrequested = unrequested + 1
    wrong = wrong + 1
    common.save_wrong(wrong_dir, "Content-Range not asked for: " .. range, body)
    return
  end
  if seen % sample ~= 0 then return end
  checked = checked + 1
  local start, last = tonumber(s), tonumber(e)
  local len = last - start + 1
  local n = math.min(edge, len)
  if #body ~= len then
    wrong = wrong + 1
    common.save_wrong(wrong_dir, string.format("range %s: %d bytes, %d expected", key, #body, len), body)
  elseif string.sub(body, 1, n) ~= content(start, n) or string.sub(body, -n) ~= content(last - n + 1, n) then
    wrong = wrong + 1
    common.save_wrong(wrong_dir, "range " .. key .. ": bytes differ from the file", body)
  end
end
