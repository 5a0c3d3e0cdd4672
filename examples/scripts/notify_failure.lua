-- An onFailure hook: tickwork runs it once when a job has failed for good
-- (after its retries) or passed its time limit, with cron.failure set:
--   job       the failed job's name
--   due       its due second (seconds since the epoch)
--   started   when its first attempt started (seconds, with a fraction)
--   outcome   "failed" or "timed out"
--   error     the first line of the error
--   attempts  how many attempts were made
--
-- It posts the failure as JSON to a webhook with curl. The command line is
-- fixed: the failure's texts come from the job (its error may hold anything
-- the job printed), so they go to curl on its standard input and never into
-- the command, where a quote or a ';' in them could change what it does.
--
-- Set TICKWORK_WEBHOOK_URL in the scheduler's environment; without it the
-- hook only logs.

local failure = cron.failure
if failure == nil then
  cron.warn("notify_failure.lua runs as an onFailure hook only")
  return
end

-- A JSON string: quotes, backslashes and control characters escaped.
local function jsonString(text)
  return '"' .. tostring(text):gsub('[%c"\\]', function(c)
    return string.format("\\u%04x", c:byte())
  end) .. '"'
end

local body = string.format(
  '{"job": %s, "due": %d, "outcome": %s, "error": %s, "attempts": %d}',
  jsonString(failure.job), failure.due, jsonString(failure.outcome),
  jsonString(failure.error), failure.attempts)

local url = os.getenv("TICKWORK_WEBHOOK_URL")
if url == nil or url == "" then
  cron.warn("no TICKWORK_WEBHOOK_URL; failure of " .. failure.job .. ": " ..
            failure.error)
  return
end
-- The URL is the operator's own setting, but it is quoted all the same, so
-- that no character in it is read by the shell.
local quotedUrl = "'" .. url:gsub("'", "'\\''") .. "'"

-- --data-binary @- reads the body from standard input.
local curl = assert(io.popen(
  "curl --fail --silent --show-error --max-time 10 " ..
  "-H 'Content-Type: application/json' --data-binary @- " .. quotedUrl, "w"))
curl:write(body)
local ok, how, code = curl:close()
if not ok then
  -- Failing here is logged at Warn and starts no further hook.
  error(string.format("webhook failed (%s %s)", tostring(how), tostring(code)))
end
cron.log("sent the failure of " .. failure.job .. " to the webhook")
