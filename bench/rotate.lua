-- wrk script for the soak: each thread POSTs the bodies TARN_BODY_1 ..
-- TARN_BODY_n in turn with the session token in TARN_TOKEN, and stops after
-- TARN_REQUESTS_PER_THREAD replies. Writes one JSON line of figures when done.
local bodies = {}
local token = os.getenv("TARN_TOKEN")
local limit = tonumber(os.getenv("TARN_REQUESTS_PER_THREAD"))
for i = 1, 32 do
  local b = os.getenv("TARN_BODY_" .. i)
  if b == nil then break end
  bodies[#bodies + 1] = b
end
local headers = {["Content-Type"] = "application/json", ["Authorization"] = "Bearer " .. token}
sent, answered, failed = 0, 0, 0  -- globals: done() reads `failed` per thread

function request()
  sent = sent + 1
  return wrk.format("POST", nil, headers, bodies[(sent % #bodies) + 1])
end

function response(status, headers, body)
  answered = answered + 1
  if status ~= 200 or not string.find(body, '"success":true', 1, true) then
    failed = failed + 1
  end
  if answered >= limit then wrk.thread:stop() end
end

local threads = {}
function setup(thread) threads[#threads + 1] = thread end

function done(summary, latency, requests)
  local failures = 0
  for _, t in ipairs(threads) do failures = failures + t:get("failed") end
  local e = summary.errors
  io.write(string.format(
    'RESULT {"requests":%d,"duration_us":%d,"p50_us":%.1f,"p99_us":%.1f,"failed":%d,' ..
    '"connect":%d,"read":%d,"write":%d,"status":%d,"timeout":%d}\n',
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    failures, e.connect, e.read, e.write, e.status, e.timeout))
end
