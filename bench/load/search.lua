-- wrk script for GET / (search): the URL on wrk's command line is the request; every
-- response must be 200, and every SAMPLE-th body must equal the expected JSON.
-- Script arguments: EXPECTED_FILE [SAMPLE] [WRONG_DIR]
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
local common = require("common")

setup = common.setup
done = common.done

function init(args)
  common.init_counters()
  local f = assert(io.open(args[1], "rb"))
  expected = f:read("*a")
  f:close()
  sample = tonumber(args[2]) or 1
  wrong_dir = args[3]
end

function response(status, headers, body)
  seen = seen + 1
  if status ~= 200 then
    bad_status = bad_status + 1
    return
  end
  if seen % sample ~= 0 then return end
  checked = checked + 1
  if body ~= expected then
    wrong = wrong + 1
    common.save_wrong(wrong_dir, "search body differs", body)
  end
end
