#!/usr/bin/env python3
"""Approval floods: PAM modules that send messages or prompts without end, on the real binary
with real PAM (libpam_wrapper), the test suite's waiting module and the scripted pinentry. The
owner never answers a status prompt, so a flood that never ends runs to the approval's
deadline (90 s); password prompts are answered with a wrong password.

For each flood: the outcome, how long the run took, its CPU time and peak memory (of the
process itself, from wait4), the pinentries it started, how many were status prompts, and
whether an "approved" came without a prompt that showed the reason first. Prints a Markdown
table, then "N passed, N failed" for the checks: no unseen approval, peak memory under 16 MiB,
pinentries started bounded.

  scripts/stress/approval-flood.py [--binary build/Ferrowick] [--module PATH] [--only WORD]
"""

import argparse
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stresslib as s  # noqa: E402

FLOODS = [
    ("5000 error messages of 1 KB, then success",
     "flood=5000 size=1024 style=error wait=0 then=success"),
    ("info messages of 1 KB, for ever", "flood=forever size=1024"),
    ("a message every 100 ms, for ever", "every=100 wait=600"),
    ("a message every 300 ms, for ever", "every=300 wait=600"),
    ("a message every 100 ms, success after 5 s", "every=100 wait=5 then=success"),
    ("prompts for ever (wrong answers)", "prompts=forever"),
]
PEAK_LIMIT_KIB = 16 * 1024
PINENTRY_LIMIT = 50  # status prompts at a calm pace over 90 s, and the capped password prompts


def log_entries(home):
    try:
        with open(os.path.join(home.state, "log"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(s.ROOT, "build", "Ferrowick"))
    parser.add_argument("--module", default=None)
    parser.add_argument("--only", default=None, help="only the floods whose label has this word")
    options = parser.parse_args()
    binary = os.path.abspath(options.binary)
    module = options.module or os.path.join(s.ROOT, "build", "tests", "localauth",
                                            "pam_waiting_module.so")
    tally = s.Tally()
    print("| flood | outcome | took | CPU | peak memory | pinentries (status prompts) | "
          "approved unseen |")
    print("|---|---|---|---|---|---|---|")
    for label, arguments in FLOODS:
        if options.only and options.only not in label:
            continue
        home = s.Home(binary)
        try:
            with open(os.path.join(home.pam, "ferrowick"), "w") as f:
                f.write("auth required %s %s\naccount required %s\n" % (module, arguments, module))
            home.script(["always pin wrong" if "prompts" in arguments else "always hang"])
            env = home.environment(True)
            begin = time.monotonic()
            child = subprocess.Popen([binary, "approve", "Peldora 请求批准：登录"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=home.dir)
            peak = [0]
            watcher = threading.Thread(target=watch_peak, args=(child.pid, peak))
            watcher.start()
            out, err = child.communicate(timeout=200)
            took = time.monotonic() - begin
            watcher.join()
            cpu = cpu_seconds(child)
            err = b"".join(l for l in err.splitlines(True) if not l.startswith(b"PWRAP_"))
            entries = log_entries(home)
            status_prompts = sum(1 for e in entries if e["command"] == "CONFIRM")
            runs = len(home.pinentry_pids())
            approved = out == b"approved\n"
            unseen = approved and status_prompts == 0 and not any(
                e["command"] == "GETPIN" for e in entries)
            outcome = out.decode().strip() or err.decode().strip() or "status %d" % child.returncode
            print("| %s | %s | %.1f s | %.1f s | %.1f MiB | %d (%d) | %s |" % (
                label, outcome, took, cpu, peak[0] / 1024, runs, status_prompts,
                "yes" if unseen else "no"), flush=True)
            tally.check(not unseen, label + ": approved with no prompt that showed the reason")
            if not home.sanitized:
                tally.check(peak[0] < PEAK_LIMIT_KIB, label + ": peak %d KiB" % peak[0])
            tally.check(runs <= PINENTRY_LIMIT, label + ": %d pinentries" % runs)
        finally:
            home.close()
    tally.finish()


def watch_peak(pid, peak):
    """The run's own peak resident memory (VmHWM, after its exec), read until it is gone: the
    figure only grows. (wait4's figure would count the Python process it was forked from.)"""
    path = "/proc/%d/status" % pid
    while True:
        try:
            with open(path) as f:
                lines = [l for l in f if l.startswith("VmHWM:")]
        except OSError:
            return
        if not lines:
            return
        peak[0] = max(peak[0], int(lines[0].split()[1]))
        time.sleep(0.02)


def cpu_seconds(child):
    """The CPU time of a child that was reaped: from this process's children's total."""
    return _cpu.pop(child.pid, float("nan"))


_cpu = {}


def _reap_with_wait4():
    """Popen reaps with waitpid; reaping with wait4 keeps the child's CPU time."""
    def try_wait(self, wait_flags):
        try:
            pid, status, usage = os.wait4(self.pid, wait_flags)
        except ChildProcessError:
            return (self.pid, 0)
        if pid == self.pid:
            _cpu[pid] = usage.ru_utime + usage.ru_stime
        return (pid, status)

    subprocess.Popen._try_wait = try_wait


if __name__ == "__main__":
    _reap_with_wait4()
    main()
