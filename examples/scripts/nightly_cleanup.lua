-- Disabled in the example: enable it to have it run at 02:30 every night,
-- or try it now with: tickwork -c jobs.example.json --run nightly-cleanup
local removed = 0
for _, name in ipairs({ "logs/tickwork.log.9" }) do
  if os.remove(name) then removed = removed + 1 end
end
cron.log("cleanup done, removed " .. removed .. " file(s)")
