#!/usr/bin/env python3
"""Measures what an idle scheduler costs: voluntary context switches and CPU
time over a stretch in which no job is due, on the built binary.

  scripts/measure_idle.py [--jobs 1] [--seconds 60] [--binary build/tickwork]

The jobs are due once a year (at New Year), so none is due in the window.
"""
import argparse
import os
import signal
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--binary", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "tickwork"))
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    with tempfile.TemporaryDirectory(prefix="tickwork-idle-") as directory:
        with open(os.path.join(directory, "job.lua"), "w") as f:
            f.write("")
        entries = ",\n".join(
            '{"name": "job%d", "cron": "0 0 0 1 1 *", "script": "job.lua"}' % i
            for i in range(args.jobs))
        with open(os.path.join(directory, "jobs.json"), "w") as f:
            f.write('{"jobs": [\n' + entries + "\n]}\n")
        log = os.path.join(directory, "run.log")
        process = subprocess.Popen(
            [args.binary, "--no-color", "-l", log, "--log-level", "warn"],
            cwd=directory, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        deadline = time.time() + 120
        while time.time() < deadline:
            if os.path.exists(log) and "Scheduler started" in open(log).read():
                break
            time.sleep(0.2)
        time.sleep(1)
        switches = status_field(process.pid, "voluntary_ctxt_switches")
        cpu = cpu_seconds(process.pid)
        time.sleep(args.seconds)
        switches = status_field(process.pid, "voluntary_ctxt_switches") - switches
        cpu = cpu_seconds(process.pid) - cpu
        process.send_signal(signal.SIGINT)
        process.wait(timeout=60)
    print(f"{args.jobs} job(s) not due, {args.seconds} s: {switches} voluntary "
          f"context switches, {cpu * 1000:.1f} ms of CPU "
          f"({cpu * 1000 / args.seconds:.3f} ms per second)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
