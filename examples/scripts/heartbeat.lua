-- Runs every five seconds. Globals live as long as the scheduler, so a
-- counter survives from one run to the next.
heartbeats = (heartbeats or 0) + 1

cron.log(string.format("%s beat #%d at %s", cron.name, heartbeats,
                       os.date("%H:%M:%S", cron.timestamp)))
