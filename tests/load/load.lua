-- wrk script: cycles through a list of request paths, counts every response
-- that is not 200 with Content-Type image/gif, and stops each thread after its
-- share of the requests.
--   wrk ... -s load.lua URL -- PATHS_FILE REQUESTS THREADS FINISHED_FILE
-- A thread that has its share appends a line to FINISHED_FILE, so the caller
-- can end wrk at once instead of waiting out its duration. The rate is timed
-- here, from the first request to the last thread's stop.
local ffi = require("ffi")
ffi.cdef [[
typedef struct { long tv_sec; long tv_nsec; } load_timespec;
int clock_gettime(int clock_id, load_timespec *ts);
]]
local CLOCK_MONOTONIC = 1

local function now()
    local ts = ffi.new("load_timespec")
    ffi.C.clock_gettime(CLOCK_MONOTONIC, ts)
    return tonumber(ts.tv_sec) + tonumber(ts.tv_nsec) * 1e-9
end

local threads = {}

function setup(thread)
    table.insert(threads, thread)
    thread:set("id", #threads)
end

function init(args)
    requests = {}
    for line in io.lines(args[1]) do
        table.insert(requests, wrk.format("GET", line))
    end
    share = math.ceil(tonumber(args[2]) / tonumber(args[3]))
    finished_file = args[4]
    -- Threads start at different places in the list.
    next_request = (id - 1) * 5 % #requests
    good, bad, started, stopped = 0, 0, 0, 0
end

function request()
    if started == 0 then
        started = now()
    end
    next_request = next_request % #requests + 1
    return requests[next_request]
end

local function is_gif(headers)
    for name, value in pairs(headers) do
        if name:lower() == "content-type" then
            return value == "image/gif"
        end
    end
    return false
end

function response(status, headers)
    if stopped ~= 0 then
        return
    end
    if status == 200 and is_gif(headers) then
        good = good + 1
    else
        bad = bad + 1
    end
    if good + bad >= share then
        stopped = now()
        local f = io.open(finished_file, "a")
        f:write(id, "\n")
        f:close()
        wrk.thread:stop()
    end
end

function done(summary)
    local total, bad_total, first, last = 0, 0, math.huge, 0
    for _, thread in ipairs(threads) do
        total = total + thread:get("good") + thread:get("bad")
        bad_total = bad_total + thread:get("bad")
        first = math.min(first, thread:get("started"))
        -- A thread without its share was ended by wrk's duration.
        local stop = thread:get("stopped")
        last = math.max(last, stop ~= 0 and stop or now())
    end
    local e = summary.errors
    local seconds = last - first
    print(string.format("completed %d bad %d socket_errors %d seconds %.2f rate %.0f",
        total, bad_total, e.connect + e.read + e.write + e.timeout, seconds, total / seconds))
end
