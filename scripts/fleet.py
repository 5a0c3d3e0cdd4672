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
        command = [os.path.join(BIN, command[0])] + command[1:]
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
                        "-c log_min_duration_statement=200", "start"])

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
            [binary, "--no-color", "--ledger", target, "-l", "/dev/null",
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
            hosts[2].kill()
            print(f"killed host 2 (pid {hosts[2].pid}) at "
                  f"{time.time() - start + 3:.0f} s")
            time.sleep(args.seconds * 0.2 / args.kills)
            hosts[2] = Host(args.binary, folder, server.target, 2)
            print(f"restarted host 2 (pid {hosts[2].pid}) at "
                  f"{time.time() - start + 3:.0f} s")
            time.sleep(args.seconds * 0.4 / args.kills)
    end = int(time.time()) - 2
    for host in hosts:
        host.stop()
    bad = report_runs(server, folder, 3, args.jobs, start, end)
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind",
                        choices=["kill", "skew", "overlap", "outage", "stall"])
    parser.add_argument("--jobs", type=int, default=200)
    parser.add_argument("--seconds", type=float)
    parser.add_argument("--outage", type=float, default=20)
    parser.add_argument("--kills", type=int, default=1)
    parser.add_argument("--kill-offset", type=float, metavar="MS",
                        help="kill this many ms after a second begins")
    parser.add_argument("--stall", type=float, default=2.5)
    parser.add_argument("--keep", action="store_true",
                        help="keep the folder with the hosts' logs")
    parser.add_argument("--binary", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "tickwork"))
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    if args.seconds is None:
        args.seconds = {"kill": 300, "skew": 300, "stall": 40}.get(args.kind,
                                                                    120)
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
