-- wrk script: sends one fixed request over and over and checks every
-- response against the expected body, byte for byte once the parts that
-- rightly change between two answers (the time of day, the client's port)
-- are masked. Ends with one line of figures for load.sh to judge.
--   wrk ... -s check.lua URL -- EXPECTED_FILE METHOD BODY_FILE|- [COOKIE]
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

local function read(path)
  local f = assert(io.open(path, "rb"))
  local s = f:read("*a")
  f:close()
  return s
end

local function mask(s)
  s = s:gsub("%a%a%a %a%a%a [ %d]%d %d%d:%d%d:%d%d %d%d%d%d", "DATE")
  return (s:gsub("REMOTE_PORT=%d+", "REMOTE_PORT="))
end

-- The request is spelt out, not made by wrk.format, so that its headers
-- come in the order curl sends them: the environment page lists them so.
function init(args)
  expected = mask(read(args[1]))
  local head = args[2] .. " " .. wrk.path .. " HTTP/1.1\r\n" ..
    "Host: " .. wrk.host .. ":" .. wrk.port .. "\r\n"
  if args[4] and args[4] ~= "" then
    head = head .. "Cookie: " .. args[4] .. "\r\n"
  end
  local body = ""
  if args[3] ~= "-" then
    body = read(args[3])
    head = head .. "Content-Length: " .. #body .. "\r\n" ..
      "Content-Type: application/x-www-form-urlencoded\r\n"
  end
  req = head .. "\r\n" .. body
  responses, differed, not_ok = 0, 0, 0
end

function request()
  return req
end

function response(status, headers, body)
  responses = responses + 1
  if status ~= 200 then not_ok = not_ok + 1 end
  if mask(body) ~= expected then differed = differed + 1 end
end

function done(summary, latency, requests)
  local checked, bad_body, bad_status = 0, 0, 0
  for _, t in ipairs(threads) do
    checked = checked + t:get("responses")
    bad_body = bad_body + t:get("differed")
    bad_status = bad_status + t:get("not_ok")
  end
  local e = summary.errors
  io.write(string.format(
    "result requests=%d checked=%d differed=%d not_200=%d connect=%d " ..
    "read=%d write=%d timeout=%d rps=%.0f p50_ms=%.2f p99_ms=%.2f\n",
    summary.requests, checked, bad_body, bad_status, e.connect, e.read,
    e.write, e.timeout, summary.requests / summary.duration * 1e6,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
