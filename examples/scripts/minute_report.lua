-- Runs at the start of every minute and shows the logging functions.
reports = (reports or 0) + 1

local used_kb = collectgarbage("count")
print("report", reports, string.format("Lua heap %.1f KiB", used_kb))

if reports % 3 == 0 then
  cron.warn("every third report is a warning, this is number", reports)
end
