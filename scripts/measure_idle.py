#!/usr/bin/env python3
"""Measures what an idle scheduler costs: voluntary context switches and CPU
time over a stretch in which no job is due, on the built binary. The jobs
file is watched (unless --no-watch) and the logger's service is wired, as in
any scheduler run.

  scripts/measure_idle.py [--jobs 1] [--seconds 60] [--binary build/tickwork]
                          [--no-watch] [--notify] [--watchdog-usec USEC]

The jobs are due once a year (at New Year), so none is due in the window.
--notify listens on a datagram socket of its own as NOTIFY_SOCKET and counts
what arrives in the window; --watchdog-usec also sets WATCHDOG_USEC (it
implies --notify) and reports the WATCHDOG=1 pings: how many, how many a
second, and the shortest and longest gap between two.
"""
import argparse
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    # schedstat counts nanoseconds on the CPU; stat's ticks are too coarse.
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


def receive_until(sock, deadline, on_message):
    """Hands every datagram that arrives before `deadline` to on_message."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        ready, _, _ = select.select([sock], [], [], left)
        if ready:
            on_message(sock.recv(4096).decode(), time.monotonic())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--binary", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "tickwork"))
    parser.add_argument("--no-watch", action="store_true")
    parser.add_argument("--notify", action="store_true")
    parser.add_argument("--watchdog-usec", type=int)
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    notify = args.notify or args.watchdog_usec is not None
    with tempfile.TemporaryDirectory(prefix="tickwork-idle-") as directory:
        with open(os.path.join(directory, "job.lua"), "w") as f:
            f.write("")
        entries = ",\n".join(
            '{"name": "job%d", "cron": "0 0 0 1 1 *", "script": "job.lua"}' % i
            for i in range(args.jobs))
        with open(os.path.join(directory, "jobs.json"), "w") as f:
            f.write('{"jobs": [\n' + entries + "\n]}\n")
        log = os.path.join(directory, "run.log")
        command = [args.binary, "--no-color", "-l", log, "--log-level", "warn"]
        if args.no_watch:
            command.append("--no-watch")
        env = dict(os.environ)
        for name in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"):
            env.pop(name, None)
        sock = None
        if notify:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            sock.bind(os.path.join(directory, "notify.sock"))
            env["NOTIFY_SOCKET"] = os.path.join(directory, "notify.sock")
            if args.watchdog_usec is not None:
                env["WATCHDOG_USEC"] = str(args.watchdog_usec)
        process = subprocess.Popen(
            command, cwd=directory, env=env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        deadline = time.time() + 120
        while time.time() < deadline:
            if os.path.exists(log) and "Scheduler started" in open(log).read():
                break
            time.sleep(0.2)
        # With a ledger the start notes every job after "Scheduler started";
        # the window begins once the process has settled.
        settled = cpu_seconds(process.pid)
        while time.time() < deadline:
            time.sleep(0.5)
            now = cpu_seconds(process.pid)
            if now == settled:
                break
            settled = now
        messages = []
        if sock is not None:
            # Whatever start-up sent (READY=1) is not the window's.
            receive_until(sock, time.monotonic() + 1, lambda m, t: None)
        else:
            time.sleep(1)
        switches = status_field(process.pid, "voluntary_ctxt_switches")
        cpu = cpu_seconds(process.pid)
        if sock is not None:
            receive_until(sock, time.monotonic() + args.seconds,
                          lambda m, t: messages.append((m, t)))
        else:
            time.sleep(args.seconds)
        switches = status_field(process.pid, "voluntary_ctxt_switches") - switches
        cpu = cpu_seconds(process.pid) - cpu
        process.send_signal(signal.SIGINT)
        process.wait(timeout=60)
        if sock is not None:
            sock.close()
    print(f"start-up: {settled * 1000:.0f} ms of CPU before the window")
    watched = "not watched" if args.no_watch else "watched"
    print(f"{args.jobs} job(s) not due, jobs file {watched}, {args.seconds} s: "
          f"{switches} voluntary context switches, {cpu * 1000:.1f} ms of CPU "
          f"({cpu * 1000 / args.seconds:.3f} ms per second)")
    if sock is not None:
        pings = [t for m, t in messages if m == "WATCHDOG=1"]
        others = [m for m, t in messages if m != "WATCHDOG=1"]
        print(f"notify socket: {len(messages)} message(s) in the window, "
              f"{len(others)} other than WATCHDOG=1")
        if args.watchdog_usec is not None:
            gaps = [b - a for a, b in zip(pings, pings[1:])]
            line = (f"WATCHDOG_USEC={args.watchdog_usec}: {len(pings)} "
                    f"WATCHDOG=1 in {args.seconds} s "
                    f"({len(pings) / args.seconds:.2f} per second)")
            if gaps:
                line += (f", gaps {min(gaps) * 1000:.1f} to "
                         f"{max(gaps) * 1000:.1f} ms")
            print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
