#!/usr/bin/env python3
"""Runs a fleet of tickwork processes on one PostgreSQL ledger and checks,
from the ledger and the logs, that each due run happened once.

  scripts/fleet.py kill   [--jobs 200] [--seconds 300] [--kills 1]
      3 hosts, N jobs due every second; one host SIGKILLed at 40 % of the
      run and started again at 60 % (with --kills K, K kills and restarts
      between 40 % and 100 %; --kill-offset MS kills that long after a
      second begins, inside the claims of a pass): doubles, gaps while a
      host was alive, the share of runs per host
  scripts/fleet.py skew   [--jobs 200] [--seconds 300]
      the same without the kill, one host's clock 2 s ahead (libfaketime)
  scripts/fleet.py overlap [--seconds 120]
      3 hosts, one job due every 2 s whose run takes 5 s: runs that overlap
      in time anywhere in the fleet, skips recorded and logged
  scripts/fleet.py outage [--jobs 200] [--seconds 120] [--outage 20]
      3 hosts; the database stopped at a third of the run for --outage
      seconds: doubles, runs per job due inside the outage, outage lines
  scripts/fleet.py stall [--jobs 200] [--seconds 40] [--stall 2.5]
      3 hosts; the database's processes frozen (SIGSTOP) at a third of the
      run for --stall seconds, as a disk that stalls its commits would:
      doubles and gaps, with every host late at once
  scripts/fleet.py burst [--jobs 60000] [--seconds 130]
      3 hosts, N jobs due at second 0 of every minute: for each :00 second,
      how many ran, how late the last one started, and doubles
  scripts/fleet.py ceiling [--jobs 20000] [--seconds 60] [--binary B]
      3 hosts, N every-second jobs: gaps, lateness, and the database's CPU
      per run (run it with an older binary and fewer jobs to compare)
  scripts/fleet.py backend [--jobs 2000] [--seconds 40]
      3 hosts; host 0's own server process stopped (SIGSTOP): when host 0
      stopped starting runs, its outage line, how long a SIGTERM then took
      to end it, runs it started after the SIGTERM; SIGCONT 5 s later,
      host 0 started again and the fleet's gaps outside the stop

Every case also prints the start lateness (start - due second, on the
starting host's clock), the latest seconds, and each host's share of the
runs. --cpus LIST runs the server and the hosts under taskset -c LIST;
--pg NAME=VALUE (repeatable) passes a setting to the server.

The server is Debian's postgresql-15, started in a temporary folder on a
Unix socket only (as the postgres user when run as root) and removed at the
end; it logs lock waits and statements slower than 200 ms (server.log, kept
with --keep). A "double" is a run started in a log without a claimed row of
its own, or two rows for one (job, due second). A "gap" is a (job, due
second) in the window that did not run: without any row, or skipped while
no run of the job was truly going (a skip behind a run whose host had died
is a gap too).
"""
import argparse
import collections
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BIN = "/usr/lib/postgresql/15/bin"
# Set by --cpus: the server and the hosts run on these cores only.
PIN = []
# Set by --pg: more settings of the server's.
SETTINGS = []
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


class Server:
    def __init__(self, folder):
        self.folder = folder
        self.data = os.path.join(folder, "data")
        self.root = os.geteuid() == 0
        if self.root:
            user = pwd.getpwnam("postgres")
            os.chown(folder, user.pw_uid, user.pw_gid)
        self.as_server(["initdb", "-D", self.data, "-A", "trust", "-U",
                        "postgres", "-E", "UTF8"])
        self.start()
        self.psql("postgres", "CREATE DATABASE fleet")
        self.target = f"host={folder} user=postgres dbname=fleet"

    def as_server(self, command):
        command = PIN + [os.path.join(BIN, command[0])] + command[1:]
        if self.root:
            command = ["/usr/sbin/runuser", "-u", "postgres", "--"] + command
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def start(self):
        self.as_server(["pg_ctl", "-D", self.data, "-l",
                        os.path.join(self.folder, "server.log"), "-w", "-o",
                        f"-c listen_addresses='' -k {self.folder} "
                        "-c max_connections=50 -c log_lock_waits=on "
                        "-c deadlock_timeout=100ms "
                        "-c log_min_duration_statement=200" +
                        "".join(f" -c {setting}" for setting in SETTINGS),
                        "start"])

    def stop(self, mode="fast"):
        self.as_server(["pg_ctl", "-D", self.data, "-m", mode, "-w", "stop"])

    def psql(self, database, sql):
        out = subprocess.run(
            [os.path.join(BIN, "psql"), "-h", self.folder, "-U", "postgres",
             "-d", database, "-At", "-F", "\t", "-c", sql],
            check=True, capture_output=True, text=True).stdout
        return [line.split("\t") for line in out.splitlines() if line]


class Host:
    def __init__(self, binary, folder, target, index, env=None):
        self.index = index
        self.console = os.path.join(folder, f"host{index}.txt")
        out = open(self.console, "a")
        self.process = subprocess.Popen(
            PIN + [binary, "--no-color", "--ledger", target, "-l", "/dev/null",
             "--log-level", "debug"],
            cwd=folder, stdout=out, stderr=subprocess.STDOUT,
            env=dict(os.environ, TZ="UTC", **(env or {})))
        out.close()
        self.pid = self.process.pid

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=120)


def lines_of(folder, index):
    with open(os.path.join(folder, f"host{index}.txt"), errors="replace") as f:
        return f.read().splitlines()


def count(lines, text):
    return sum(text in line for line in lines)


def write_jobs(folder, jobs):
    entries = ",\n".join(
        '{"name": "%s", "cron": "%s", "script": "%s"}' % job for job in jobs)
    with open(os.path.join(folder, "jobs.json"), "w") as f:
        f.write('{"jobs": [\n' + entries + "\n]}\n")


def every_second(folder, jobs):
    with open(os.path.join(folder, "job.lua"), "w") as f:
        f.write("")
    write_jobs(folder, [(f"job{i}", "* * * * * *", "job.lua")
                        for i in range(jobs)])


def rows(server):
    """(job, due, pid, start_ms, end_ms, outcome) of every scheduled row."""
    return [(job, int(due), int(pid), int(start), int(end) if end else None,
             outcome) for job, due, pid, start, end, outcome in server.psql(
                 "fleet", "SELECT job, due, pid, start_ms, "
                 "coalesce(end_ms::text, ''), coalesce(outcome, 'running') "
                 "FROM tickwork_runs WHERE NOT manual")]


def truly_running(runs_of_job, at_ms):
    """Whether a run of the job (one of `runs_of_job`) was going at `at_ms`:
    started before and ended after. A run without an end (lost, or still
    running at the end) was not going: its host died or stopped."""
    return any(r[3] <= at_ms and r[4] is not None and r[4] >= at_ms
               for r in runs_of_job)


def percentile(values, fraction):
    if not values:
        return 0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def report_lateness(records, first, last):
    late = [r[3] - r[1] * 1000 for r in records
            if first <= r[1] <= last and r[5] not in ("skipped",)]
    print(f"start lateness over {len(late)} runs: p50 "
          f"{percentile(late, 0.5)} ms, p99 {percentile(late, 0.99)} ms, "
          f"max {max(late) if late else 0} ms")
    by_second = collections.defaultdict(list)
    for r in records:
        if first <= r[1] <= last and r[5] != "skipped":
            by_second[r[1]].append(r[3] - r[1] * 1000)
    worst = sorted(by_second, key=lambda s: -max(by_second[s]))[:5]
    if worst:
        print("latest seconds (from the window's start: max ms, runs): " +
              ", ".join(f"{s - first}: {max(by_second[s])}, "
                        f"{len(by_second[s])}" for s in sorted(worst)))
    return percentile(late, 0.99)


def report_shares(records, pids_of_host, first, last):
    """Each host's share of the runs due in [first, last]."""
    host_of = {pid: h for h, pids in pids_of_host.items() for pid in pids}
    per_host = collections.Counter(
        host_of.get(r[2], -1) for r in records
        if first <= r[1] <= last and r[5] not in ("skipped",))
    total = sum(per_host.values()) or 1
    print(f"shares in due seconds {first}..{last}: " + ", ".join(
        f"host {h} {100 * n / total:.1f} %" for h, n in sorted(
            per_host.items())))
    return max(abs(n / total - 1 / len(pids_of_host))
               for n in per_host.values()) * len(pids_of_host)


def process_cpu_seconds(pids):
    """CPU time (user and system, with reaped children) of these processes."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            # utime, stime, cutime, cstime: fields 14-17 of the whole line.
            total += sum(int(v) for v in fields[11:15])
        except OSError:
            pass
    return total / ticks


def postgres_cpu_seconds(server):
    """CPU time of the server's processes so far (user and system)."""
    with open(os.path.join(server.data, "postmaster.pid")) as f:
        postmaster = f.readline().strip()
    pids = [postmaster] + subprocess.run(
        ["pgrep", "-P", postmaster], capture_output=True,
        text=True).stdout.split()
    return process_cpu_seconds(pids)


def report_runs(server, folder, hosts, jobs, first, last, alive=None):
    """Doubles, gaps in [first, last] (seconds where `alive` says no host was
    up are left out), skips and why, lost rows and the share per host."""
    records = rows(server)
    ran = [r for r in records if r[5] != "skipped"]
    keys = collections.Counter((r[0], r[1]) for r in records)
    doubles_by_key = sum(n - 1 for n in keys.values() if n > 1)
    started = sum(count(lines_of(folder, i), "Starting job '")
                  for i in range(hosts))
    # Every start in a log has a claimed row; a row may lack its start in
    # the log (the host died between the claim and the start).
    unclaimed = max(0, started - len(ran))
    window = [s for s in range(first, last + 1) if alive is None or alive(s)]
    in_window = set(window)
    missing = [(f"job{j}", s) for s in window for j in range(jobs)
               if (f"job{j}", s) not in keys]
    runs_by_job = collections.defaultdict(list)
    for r in ran:
        runs_by_job[r[0]].append(r)
    skips = [r for r in records if r[5] == "skipped" and r[1] in in_window]
    behind_run = [r for r in skips if truly_running(runs_by_job[r[0]], r[3])]
    behind_nothing = [r for r in skips
                      if not truly_running(runs_by_job[r[0]], r[3])]
    gaps = len(missing) + len(behind_nothing)
    lost = sum(1 for r in records if r[5] == "lost")
    running = sum(1 for r in records if r[5] == "running")
    per_pid = collections.Counter(r[2] for r in ran)
    print(f"rows {len(records)}, runs {len(ran)}, starts in the logs "
          f"{started}; doubles: {doubles_by_key} by (job, due), {unclaimed} "
          f"starts without a row; lost {lost}, still running {running}")
    print(f"(job, second) pairs in {len(window)} s: {len(window) * jobs}; "
          f"without a row {len(missing)}; skipped {len(skips)} "
          f"({len(behind_run)} behind a run truly going, "
          f"{len(behind_nothing)} behind none); gaps {gaps}")
    missing_seconds = sorted({s - first for _, s in missing})
    if missing_seconds:
        print(f"seconds without rows, from the window's start: "
              f"{missing_seconds[:20]}")
    for name, group in (("behind a run", behind_run),
                        ("behind none", behind_nothing)):
        if group:
            dues = [r[1] - first for r in group]
            print(f"skipped {name}: {len(group)}, due from {min(dues)} s to "
                  f"{max(dues)} s of the window, by pid "
                  f"{dict(collections.Counter(r[2] for r in group))}")
    total = sum(per_pid.values()) or 1
    print("share per process: " + ", ".join(
        f"pid {pid} {n} ({100 * n / total:.1f} %)"
        for pid, n in sorted(per_pid.items())))
    folds = [count(lines_of(folder, i), "folded into one")
             for i in range(hosts)]
    print(f"fold warnings per host log: {folds}")
    slow = server_log_lines(server, "duration: ")
    waits = server_log_lines(server, "still waiting for")
    print(f"server log: {slow} statements over 200 ms, {waits} lock waits "
          f"over 100 ms")
    return doubles_by_key + unclaimed + gaps


def server_log_lines(server, text):
    try:
        with open(os.path.join(server.folder, "server.log"),
                  errors="replace") as f:
            return sum(text in line for line in f)
    except OSError:
        return 0


def kill_case(args, folder, server, skew=False):
    every_second(folder, args.jobs)
    hosts = [Host(args.binary, folder, server.target, i,
                  {"LD_PRELOAD": FAKETIME, "FAKETIME": "+2s"}
                  if skew and i == 2 else None) for i in range(3)]
    start = int(time.time()) + 3
    pids_of_host = {i: [hosts[i].pid] for i in range(3)}
    kills = []
    if skew:
        time.sleep(args.seconds)
    else:
        # The first 40 % with all three; then each kill keeps host 2 down
        # for a third of its share of the rest.
        time.sleep(args.seconds * 0.4)
        for _ in range(args.kills):
            if args.kill_offset is not None:
                # Into the claims of a pass, which start on the second.
                now = time.time()
                time.sleep(int(now) + 1 + args.kill_offset / 1000 - now)
            killed_at = time.time()
            hosts[2].kill()
            kills.append((hosts[2].pid, killed_at))
            print(f"killed host 2 (pid {hosts[2].pid}) at "
                  f"{time.time() - start + 3:.0f} s")
            time.sleep(args.seconds * 0.2 / args.kills)
            hosts[2] = Host(args.binary, folder, server.target, 2)
            pids_of_host[2].append(hosts[2].pid)
            print(f"restarted host 2 (pid {hosts[2].pid}) at "
                  f"{time.time() - start + 3:.0f} s")
            time.sleep(args.seconds * 0.4 / args.kills)
    end = int(time.time()) - 2
    for host in hosts:
        host.stop()
    bad = report_runs(server, folder, 3, args.jobs, start, end)
    records = rows(server)
    p99 = report_lateness(records, start, end)
    first_kill = int(kills[0][1]) - 1 if kills else end
    spread = report_shares(records, pids_of_host, start, first_kill)
    print(f"largest share off a third: {100 * spread:.1f} % of a third")
    for pid, at in kills:
        # The jobs the killed host ran in its last whole second, and when
        # each first started elsewhere after the kill.
        last_second = int(at) - 1
        its = {r[0] for r in records if r[2] == pid and r[1] == last_second}
        firsts = {}
        for r in records:
            if (r[0] in its and r[2] != pid and r[5] != "skipped"
                    and r[3] >= at * 1000):
                firsts[r[0]] = min(firsts.get(r[0], r[3]), r[3])
        if its:
            worst = max(firsts.get(j, 10 ** 15) for j in its) - at * 1000
            print(f"kill of pid {pid}: its {len(its)} jobs ran elsewhere "
                  f"within {worst / 1000:.2f} s ({len(its) - len(firsts)} "
                  f"never)")
    if not skew:
        # The survivors logged no claim outage.
        outages = sum(count(lines_of(folder, i), "ledger cannot be reached")
                      for i in range(3))
        print(f"outage lines: {outages}")
    return bad


def overlap_case(args, folder, server):
    with open(os.path.join(folder, "slow.lua"), "w") as f:
        f.write('os.execute("sleep 5")\n')
    write_jobs(folder, [("slow", "*/2 * * * * *", "slow.lua")])
    hosts = [Host(args.binary, folder, server.target, i) for i in range(3)]
    time.sleep(args.seconds)
    for host in hosts:
        host.stop()
    records = sorted((r for r in rows(server) if r[5] != "skipped"),
                     key=lambda r: r[3])
    overlaps = sum(1 for a, b in zip(records, records[1:])
                   if a[4] is None or b[3] < a[4])
    skipped_rows = sum(1 for r in rows(server) if r[5] == "skipped")
    skip_lines = sum(count(lines_of(folder, i), "is still running; skipped")
                     for i in range(3))
    pids = collections.Counter(r[2] for r in records)
    print(f"runs {len(records)} on {len(pids)} processes, {overlaps} "
          f"overlapping pairs (by start and end in the ledger); skipped rows "
          f"{skipped_rows}, skip warnings in the logs {skip_lines}")
    return overlaps


def outage_case(args, folder, server):
    every_second(folder, args.jobs)
    hosts = [Host(args.binary, folder, server.target, i) for i in range(3)]
    start = int(time.time()) + 3
    time.sleep(args.seconds / 3)
    down = time.time()
    server.stop()
    time.sleep(args.outage)
    server.start()
    up = time.time()
    print(f"database down for {up - down:.1f} s")
    time.sleep(args.seconds * 2 / 3 - args.outage)
    end = int(time.time()) - 2
    for host in hosts:
        host.stop()
    # Due seconds inside the outage: each job's overdue runs come to one.
    inside = collections.Counter(
        r[0] for r in rows(server)
        if int(down) < r[1] <= int(up) and r[5] != "skipped")
    most = max(inside.values()) if inside else 0
    outages = [count(lines_of(folder, i), "ledger cannot be reached")
               for i in range(3)]
    again = [count(lines_of(folder, i), "Claiming runs again")
             for i in range(3)]
    print(f"runs due inside the outage: {sum(inside.values())} over "
          f"{len(inside)} jobs, at most {most} per job; outage lines per host "
          f"{outages}, recovery lines {again}")
    bad = report_runs(server, folder, 3, args.jobs, start, end,
                      alive=lambda s: not int(down) <= s <= int(up) + 40)
    return bad + (1 if most > 1 else 0)


def stall_case(args, folder, server):
    every_second(folder, args.jobs)
    hosts = [Host(args.binary, folder, server.target, i) for i in range(3)]
    start = int(time.time()) + 3
    time.sleep(args.seconds / 3)
    with open(os.path.join(server.data, "postmaster.pid")) as f:
        postmaster = int(f.readline())
    children = subprocess.run(["pgrep", "-P", str(postmaster)],
                              capture_output=True, text=True).stdout.split()
    frozen = [postmaster] + [int(pid) for pid in children]
    stopped = time.time()
    for pid in frozen:
        os.kill(pid, signal.SIGSTOP)
    time.sleep(args.stall)
    for pid in frozen:
        os.kill(pid, signal.SIGCONT)
    print(f"database frozen for {time.time() - stopped:.1f} s at "
          f"{stopped - start:.0f} s of the window")
    time.sleep(args.seconds * 2 / 3 - args.stall)
    end = int(time.time()) - 2
    for host in hosts:
        host.stop()
    return report_runs(server, folder, 3, args.jobs, start, end)


def burst_case(args, folder, server):
    with open(os.path.join(folder, "job.lua"), "w") as f:
        f.write("")
    write_jobs(folder, [(f"job{i}", "0 * * * * *", "job.lua")
                        for i in range(args.jobs)])
    hosts = [Host(args.binary, folder, server.target, i) for i in range(3)]
    began = time.time()
    time.sleep(args.seconds)
    for host in hosts:
        host.stop()
    records = rows(server)
    bad = 0
    for minute in sorted({r[1] for r in records}):
        # A host that came up within the minute may have caught it up.
        if minute < began + 5:
            continue
        of = [r for r in records if r[1] == minute and r[5] != "skipped"]
        keys = collections.Counter(r[0] for r in of)
        doubles = sum(n - 1 for n in keys.values() if n > 1)
        late = max(r[3] - minute * 1000 for r in of) if of else 0
        print(f"second {time.strftime('%H:%M:%S', time.gmtime(minute))}: "
              f"{len(keys)} of {args.jobs} jobs ran, {doubles} twice, the "
              f"last started {late} ms after the second; p99 "
              f"{percentile([r[3] - minute * 1000 for r in of], 0.99)} ms")
        bad += doubles + (args.jobs - len(keys)) + (1 if late > 2000 else 0)
    return bad


def ceiling_case(args, folder, server):
    every_second(folder, args.jobs)
    hosts = [Host(args.binary, folder, server.target, i) for i in range(3)]
    # Past the start: hosts up, jobs noted.
    time.sleep(8)
    start = int(time.time()) + 1
    cpu_before = postgres_cpu_seconds(server)
    hosts_before = process_cpu_seconds([h.pid for h in hosts])
    time.sleep(args.seconds)
    cpu_after = postgres_cpu_seconds(server)
    hosts_after = process_cpu_seconds([h.pid for h in hosts])
    end = int(time.time()) - 2
    for host in hosts:
        host.stop()
    bad = report_runs(server, folder, 3, args.jobs, start, end)
    records = rows(server)
    report_lateness(records, start, end)
    runs = sum(1 for r in records if start <= r[1] <= end
               and r[5] != "skipped")
    print(f"database CPU: {cpu_after - cpu_before:.1f} s over "
          f"{args.seconds:.0f} s, {1e6 * (cpu_after - cpu_before) / max(runs, 1):.1f} "
          f"us per run")
    print(f"hosts' CPU: {hosts_after - hosts_before:.1f} s over "
          f"{args.seconds:.0f} s, "
          f"{1e6 * (hosts_after - hosts_before) / max(runs, 1):.1f} us per run")
    return bad


def backend_case(args, folder, server):
    every_second(folder, args.jobs)
    hosts = [Host(args.binary, folder, server.target, i) for i in range(3)]
    start = int(time.time()) + 3
    time.sleep(args.seconds / 3)
    backend = int(server.psql(
        "fleet", f"SELECT backend_pid FROM tickwork_hosts WHERE pid = "
        f"{hosts[0].pid}")[0][0])
    stopped = time.time()
    os.kill(backend, signal.SIGSTOP)
    time.sleep(5)
    before_term = len(lines_of(folder, 0))
    term = time.time()
    hosts[0].process.send_signal(signal.SIGTERM)
    try:
        hosts[0].process.wait(timeout=60)
        took = time.time() - term
    except subprocess.TimeoutExpired:
        took = None
    os.kill(backend, signal.SIGCONT)
    resumed = time.time()
    lines = lines_of(folder, 0)
    after = count(lines[before_term:], "Starting job '")
    outage = [l for l in lines if "ledger cannot be reached" in l]
    print(f"host 0's backend {backend} stopped at {stopped - start:.1f} s; "
          f"SIGTERM after 5 s ended host 0 in "
          f"{'%.2f s' % took if took is not None else 'more than 60 s'} "
          f"(exit {hosts[0].process.returncode}); runs started after the "
          f"SIGTERM: {after}; outage lines: {len(outage)}")
    if outage:
        print("  " + outage[0][:160])
    records = rows(server)
    host0 = [r for r in records if r[2] == hosts[0].pid
             and r[5] != "skipped"]
    last_start = max((r[3] for r in host0), default=0) / 1000
    print(f"host 0's last run started {last_start - stopped:.2f} s after "
          f"the stop")
    # A host whose claim timed out gives its connection up and makes a new
    # one: it may start runs again before the old server process goes on.
    after_stop = sorted(r[3] / 1000 for r in host0 if r[3] / 1000 > stopped)
    before_pause = stopped
    for start_s in after_stop:
        if start_s - before_pause > 1.5:
            print(f"host 0 started nothing from {before_pause - stopped:.2f} "
                  f"s to {start_s - stopped:.2f} s after the stop (then on a "
                  f"new connection)")
            break
        before_pause = start_s
    hosts[0] = Host(args.binary, folder, server.target, 0)
    time.sleep(max(5.0, args.seconds * 2 / 3 - (time.time() - stopped)))
    end = int(time.time()) - 2
    for host in hosts:
        host.stop()
    records = rows(server)
    report_lateness(records, start, end)
    # The others take host 0's share once its heartbeat is stale (3 s).
    bad = report_runs(server, folder, 3, args.jobs, start, end,
                      alive=lambda s: not int(stopped) <= s <= int(stopped) + 5)
    return bad + after + (0 if took is not None and took < 30 else 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind",
                        choices=["kill", "skew", "overlap", "outage", "stall",
                                 "burst", "ceiling", "backend"])
    parser.add_argument("--jobs", type=int, default=200)
    parser.add_argument("--seconds", type=float)
    parser.add_argument("--outage", type=float, default=20)
    parser.add_argument("--kills", type=int, default=1)
    parser.add_argument("--kill-offset", type=float, metavar="MS",
                        help="kill this many ms after a second begins")
    parser.add_argument("--stall", type=float, default=2.5)
    parser.add_argument("--cpus", metavar="LIST",
                        help="run the server and the hosts on these cores "
                        "(taskset -c LIST)")
    parser.add_argument("--pg", action="append", default=[],
                        metavar="NAME=VALUE",
                        help="a setting of the server's (repeatable), e.g. "
                        "max_wal_size=8GB")
    parser.add_argument("--keep", action="store_true",
                        help="keep the folder with the hosts' logs")
    parser.add_argument("--binary", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "tickwork"))
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    if args.cpus:
        PIN.extend(["taskset", "-c", args.cpus])
    for setting in args.pg:
        name, _, value = setting.partition("=")
        if not name.replace("_", "").replace(".", "").isalnum() or not value:
            parser.error(f"--pg {setting}: expected NAME=VALUE")
        SETTINGS.append(f"{name}={value}")
    if args.seconds is None:
        args.seconds = {"kill": 300, "skew": 300, "stall": 40, "burst": 130,
                        "ceiling": 60, "backend": 40}.get(args.kind, 120)
    if not os.path.exists(os.path.join(BIN, "initdb")):
        print("postgresql-15 is not installed")
        return 2
    folder = tempfile.mkdtemp(prefix="tickwork-fleet-")
    server = None
    try:
        server = Server(folder)
        if args.kind == "kill":
            bad = kill_case(args, folder, server)
        elif args.kind == "skew":
            bad = kill_case(args, folder, server, skew=True)
        elif args.kind == "overlap":
            bad = overlap_case(args, folder, server)
        elif args.kind == "stall":
            bad = stall_case(args, folder, server)
        elif args.kind == "burst":
            bad = burst_case(args, folder, server)
        elif args.kind == "ceiling":
            bad = ceiling_case(args, folder, server)
        elif args.kind == "backend":
            bad = backend_case(args, folder, server)
        else:
            bad = outage_case(args, folder, server)
    finally:
        if server:
            try:
                server.stop("immediate")
            except subprocess.CalledProcessError:
                pass
        if args.keep:
            print(f"kept {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)
    print("ok" if bad == 0 else "FAILED")
    return 0 if bad == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
