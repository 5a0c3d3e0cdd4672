#!/usr/bin/env python3
"""Counts the lines of standard output and standard error that are not log
lines of the format, while the example jobs run in scheduler mode: with
--log-format json, lines that do not parse as one JSON object; with
--log-format journal, lines without a priority prefix ("<N>").

  scripts/measure_streams.py [--seconds 60] [--binary build/tickwork]

The jobs file and the scripts are the shipped examples (jobs.example.json),
copied into a temporary folder; the scheduler is stopped with SIGTERM.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
PRIORITY = re.compile(r"^<[0-7]>")


def not_json_object(line):
    try:
        return not isinstance(json.loads(line), dict)
    except ValueError:
        return True


def run(binary, log_format, seconds):
    with tempfile.TemporaryDirectory(prefix="tickwork-streams-") as directory:
        # Copies made with the umask's modes: the checkout's may be
        # group-writable, which tickwork refuses.
        shutil.copyfile(os.path.join(SOURCE, "jobs.example.json"),
                        os.path.join(directory, "jobs.json"))
        shutil.copytree(os.path.join(SOURCE, "examples"),
                        os.path.join(directory, "examples"),
                        copy_function=shutil.copyfile)
        out_path = os.path.join(directory, "out.txt")
        err_path = os.path.join(directory, "err.txt")
        with open(out_path, "w") as out, open(err_path, "w") as err:
            process = subprocess.Popen(
                [binary, "--log-format", log_format], cwd=directory,
                env=dict(os.environ, TZ="UTC"), stdout=out, stderr=err)
            time.sleep(seconds)
            process.send_signal(signal.SIGTERM)
            status = process.wait(timeout=60)
        bad = not_json_object if log_format == "json" else (
            lambda line: not PRIORITY.match(line))
        counts = {}
        for name, path in (("stdout", out_path), ("stderr", err_path)):
            with open(path, errors="replace") as f:
                lines = f.read().splitlines()
            counts[name] = (len(lines), sum(1 for line in lines if bad(line)))
        return status, counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--binary",
                        default=os.path.join(SOURCE, "build", "tickwork"))
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    for log_format in ("json", "journal"):
        status, counts = run(binary, log_format, args.seconds)
        total = sum(n for n, _ in counts.values())
        bad = sum(b for _, b in counts.values())
        kind = "not JSON" if log_format == "json" else "without a priority"
        print(f"{log_format}: exit {status}; {total} lines, {bad} {kind} "
              f"(stdout {counts['stdout'][1]} of {counts['stdout'][0]}, "
              f"stderr {counts['stderr'][1]} of {counts['stderr'][0]})")


if __name__ == "__main__":
    main()
