#!/usr/bin/env python3
"""Power loss at each file system call of the keychain's writes.

The data home (the keychain's folders, a backup's folder) lives on a small ext4 file system in
an image file, loop-mounted with a long commit interval, so that what no sync made durable is
still only in memory when a run dies. Each run is killed (strace, SIGKILL) at one of its file
system calls, and the image file is copied at that moment: the disk as a power cut would leave
it (what the file system had sent to the device, nothing it still held). The copy is mounted
(ext4 replays its own journal), and then:
  - `ferrowick-keychain check` tells the truth before anything touches the file: all well (a
    leftover journal that never changed the keychain is said to be harmless), or an unfinished
    write's journal, or no keychain where none had been made; never a damaged keychain;
  - the next run (ensure-key of a stored name) says "exists"; after it the folder holds the
    keychain alone (no journal of any kind; a restore's kept copy may stay; a temporary of a
    killed placement only until the next write, which is then made and must remove it),
    `PRAGMA integrity_check` says ok, and every item stored before is there byte for byte (the
    one a delete removes may be gone; after passwd, every key reads back with read-key);
  - a backup file, the copy a restore keeps, or the keychain a restore into an empty home
    placed, is absent or whole.
Runs: the first ensure-key, ensure-key of a new name, passwd, delete NAME, backup DEST, restore
SRC --replace and restore SRC into an empty home.

Needs root (loop devices and mounts, in a private mount namespace). Where no loop device can be
had, it says so and stops: a tmpfs loses everything at a power cut, so it is no model of one.
Short form: a sample of the kill points of each run; --long or STRESS_LONG=1: every point.
"""

import os
import random
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stresslib as s  # noqa: E402

SYSCALLS = ["write", "pwrite64", "fsync", "fdatasync", "openat", "rename", "renameat2", "linkat",
            "unlink", "unlinkat", "ftruncate"]
SHORT_POINTS = 10  # per run kind
IMAGE_BYTES = 32 << 20
# Only a sync (or this many seconds) commits the file system's journal: a run's unsynced
# changes are still in memory when it is killed.
MOUNT_OPTIONS = "loop,commit=600"
KEPT = re.compile(r"^login\.keychain-db\.replaced-[0-9TZ]+(-[0-9]+)?$")


def keychain_tool(binary):
    tool = os.path.join(os.path.dirname(binary), "ferrowick-keychain")
    return tool if os.access(tool, os.X_OK) else None


class Kind:
    def __init__(self, label, argv, tool=None, start="template", earlier=("a", "b")):
        self.label = label
        self.argv = argv
        self.tool = tool  # ferrowick-keychain, or None for Ferrowick
        self.start = start  # "template" (a keychain holding a and b) or "empty"
        self.earlier = list(earlier)  # items that must be there afterwards, unchanged
        self.rows_may_change = False  # passwd: compared by the keys read back instead
        self.backup = None  # the file a backup places


def run_in(home, argv, tool, strace_args=None, trace_to="/dev/null"):
    binary = tool or home.binary
    command = [binary] + argv
    if strace_args is not None:
        command = ["strace", "-qq", "-o", trace_to] + strace_args + command
    try:
        done = subprocess.run(command, env=home.environment(False), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120, cwd=home.dir)
    except subprocess.TimeoutExpired as expired:
        return (-999, expired.stdout or b"", expired.stderr or b"")
    return (done.returncode, done.stdout, done.stderr)


class Disk:
    """The data home on an ext4 image; `mount` a copy of an image there, `crash` copies the live
    image as it stands."""

    def __init__(self, home):
        self.home = home
        self.live = home.path("live.img")
        self.mounted = False

    def make(self, path):
        with open(path, "wb") as f:
            f.truncate(IMAGE_BYTES)
        # Everything initialised now: no lazy background writes of the file system's own later.
        subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                        path], check=True, capture_output=True)

    def mount(self, image):
        self.unmount()
        if image != self.live:
            shutil.copyfile(image, self.live)
        subprocess.run(["mount", "-o", MOUNT_OPTIONS, self.live, self.home.data], check=True)
        os.chmod(self.home.data, 0o700)
        self.mounted = True

    def crash(self, copy):
        # Read through the page cache: everything the loop device was given, nothing the file
        # system above it still held.
        shutil.copyfile(self.live, copy)

    def unmount(self):
        if self.mounted:
            subprocess.run(["umount", self.home.data], check=True)
            self.mounted = False


def loop_devices_usable():
    done = subprocess.run(["losetup", "-f"], capture_output=True, text=True)
    if done.returncode != 0:
        return "losetup -f: " + (done.stderr.strip() or "no free loop device")
    return None


def injection_points(home, kind):
    trace = home.path("count.trace")
    run_in(home, kind.argv, kind.tool, ["-e", "trace=" + ",".join(SYSCALLS + ["umask"])], trace)
    with open(trace, encoding="utf-8", errors="replace") as f:
        lines = [line for line in f if re.match(r"^[a-z0-9_]+\(", line)]
    os.unlink(trace)
    # From the program's main on (its first act is umask(077)): the loader's calls are not ours.
    start = next((i for i, line in enumerate(lines) if line.startswith("umask(")), len(lines))
    counts, points = {}, []
    for i, line in enumerate(lines):
        name = line.split("(", 1)[0]
        counts[name] = counts.get(name, 0) + 1
        if i >= start and name in SYSCALLS:
            points.append((name, counts[name]))
    return points


def journal_kind(path):
    """None, "cold" (empty or its first byte zero: SQLite ignores it) or "hot"."""
    try:
        with open(path, "rb") as f:
            first = f.read(1)
    except FileNotFoundError:
        return None
    return "cold" if first in (b"", b"\0") else "hot"


def whole(tally, path, before, what):
    verdict = s.integrity(path)
    ok = tally.check(verdict == "ok", "%s: integrity_check of %s says %r" % (what, path, verdict))
    rows = s.item_rows(path)
    return ok and tally.check(rows is not None and all(rows.get(n) == before.get(n) for n in before),
                              "%s: %s does not hold the earlier items" % (what, path))


def recover(tally, home, tool, kind, before, keys, figures, what):
    """The checks on the disk as the power cut left it."""
    journal = home.keychain + "-journal"
    found = journal_kind(journal)
    figures[found or "no journal"] = figures.get(found or "no journal", 0) + 1
    existed = os.path.exists(home.keychain)

    # check, before any run touches the file.
    status, out, err = run_in(home, ["check"], tool)
    if found == "cold":
        tally.check(b"journal: a leftover of a write that ended before it changed the keychain: "
                    b"harmless" in out, what + ": check did not call the leftover harmless: %r" % out)
    if status == 0:
        verdict = "all well"
    elif b"journal: present: an interrupted or running write" in out and found == "hot":
        verdict = "unfinished write"
    elif not existed and err == b"Keychain check found problems\n" and b"missing  [problem]\n" in out:
        verdict = "no keychain"
    else:
        verdict = "WRONG"
        tally.check(False, what + ": check said %r %r" % (out[-300:], err))
    figures[verdict] = figures.get(verdict, 0) + 1
    if not existed:
        tally.check(kind.start == "empty", what + ": the keychain is gone")
        if kind.start == "empty" and kind.tool is None:
            outcome = run_in(home, ["ensure-key", "first"], None)
            tally.check(outcome == s.CREATED, what + ": next run " + s.describe(outcome))
        return

    # The next run: it rolls back what must be, and removes what is left.
    name = "a" if kind.earlier else "first"
    outcome = run_in(home, ["ensure-key", name], None)
    allowed = (s.EXISTS,) if kind.earlier else (s.EXISTS, s.CREATED)
    tally.check(outcome in allowed, what + ": next run " + s.describe(outcome))
    entries = home.folder_entries()
    stray = [e for e in entries if e != "login.keychain-db" and not KEPT.match(e)]
    if stray and all(e.endswith(".tmp") for e in stray):
        # A killed placement's temporary nobody holds goes with the next write of the keychain.
        figures["temporary left"] = figures.get("temporary left", 0) + 1
        outcome = run_in(home, ["ensure-key", "after-the-cut"], None)
        tally.check(outcome == s.CREATED, what + ": the write after " + s.describe(outcome))
        entries = home.folder_entries()
        stray = [e for e in entries if e != "login.keychain-db" and not KEPT.match(e)]
    tally.check(not stray, what + ": left beside the keychain after the next runs: %r" % stray)
    for kept in (e for e in entries if KEPT.match(e)):
        whole(tally, os.path.join(home.folder, kept), before, what + " (kept copy)")
    verdict = s.integrity(home.keychain)
    tally.check(verdict == "ok", what + ": integrity_check says %r" % verdict)
    rows = s.item_rows(home.keychain) or {}
    for item in kind.earlier:
        if kind.rows_may_change:
            continue
        if not tally.check(rows.get(item) == before.get(item), what + ": item %s changed" % item):
            figures["lost"] = figures.get("lost", 0) + 1
    if kind.rows_may_change:
        for item in kind.earlier:
            key, outcome = home.read_key(item)
            if not tally.check(key == keys[item], what + ": key %s read back: %s"
                               % (item, s.describe(outcome))):
                figures["lost"] = figures.get("lost", 0) + 1


def main():
    s.in_private_mount_namespace(sys.argv)
    options = s.arguments(__doc__.splitlines()[0])
    tally = s.Tally()
    rng = random.Random(options.seed)
    tally.note("power-loss (%s form, seed %d)" % ("long" if options.long else "short", options.seed))
    unusable = loop_devices_usable()
    if unusable is not None:
        print("no loop device can be used here (%s): no power cut can be modelled" % unusable)
        print("0 passed, 0 failed")
        return
    tool = keychain_tool(options.binary)
    if tool is None:
        sys.exit("build ferrowick-keychain first: it is not beside " + options.binary)
    home = s.Home(options.binary, keep=options.keep)
    disk = Disk(home)
    try:
        empty = home.path("empty.img")
        disk.make(empty)
        disk.mount(empty)
        for name in ("a", "b"):
            outcome = home.run("ensure-key", name)
            if not tally.check(outcome == s.CREATED, "setup " + s.describe(outcome)):
                tally.finish()
        keys = {}
        for name in ("a", "b"):
            keys[name], outcome = home.read_key(name)
            if not tally.check(keys[name] is not None, "setup read " + s.describe(outcome)):
                tally.finish()
        before = s.item_rows(home.keychain)
        source = home.path("restore.keychain-db")
        shutil.copyfile(home.keychain, source)
        os.chmod(source, 0o600)
        disk.unmount()
        template = home.path("template.img")
        shutil.copyfile(disk.live, template)

        backup = os.path.join(home.data, "backup.keychain-db")
        kinds = [
            Kind("first ensure-key", ["ensure-key", "first"], start="empty", earlier=()),
            Kind("ensure-key", ["ensure-key", "new"]),
            Kind("passwd", ["passwd"], tool),
            Kind("delete", ["delete", "b"], tool, earlier=("a",)),
            Kind("backup", ["backup", backup], tool),
            Kind("restore", ["restore", source, "--replace"], tool),
            Kind("restore into an empty home", ["restore", source], tool, start="empty"),
        ]
        kinds[2].rows_may_change = True
        kinds[4].backup = backup
        totals = {}
        for kind in kinds:
            image = template if kind.start == "template" else empty
            disk.mount(image)
            points = injection_points(home, kind)
            plan = points if options.long or len(points) <= SHORT_POINTS else \
                sorted(rng.sample(points, SHORT_POINTS))
            figures = {}
            for name, n in plan:
                what = "%s, killed at %s #%d" % (kind.label, name, n)
                disk.mount(image)
                outcome = run_in(home, kind.argv, kind.tool,
                                 ["-e", "inject=%s:signal=SIGKILL:when=%d" % (name, n)])
                crashed = home.path("crashed.img")
                disk.crash(crashed)
                killed = outcome[0] in (-9, 137)
                figures["killed"] = figures.get("killed", 0) + killed
                disk.mount(crashed)
                os.unlink(crashed)
                if kind.backup is not None and os.path.exists(kind.backup):
                    figures["backup left"] = figures.get("backup left", 0) + 1
                    whole(tally, kind.backup, before, what + " (backup)")
                if kind.start == "empty" and kind.tool and os.path.exists(home.keychain):
                    figures["restored"] = figures.get("restored", 0) + 1
                    whole(tally, home.keychain, before, what + " (restored)")
                recover(tally, home, tool, kind, before, keys, figures, what)
            disk.unmount()
            summary = ", ".join("%s %d" % item for item in sorted(figures.items()))
            tally.note("%s: %d calls reached, %d power cuts (%s)"
                       % (kind.label, len(points), len(plan), summary))
            for key, value in figures.items():
                totals[key] = totals.get(key, 0) + value
            totals["trials"] = totals.get("trials", 0) + len(plan)
        tally.note("all runs: " + ", ".join("%s %d" % item for item in sorted(totals.items())))
    finally:
        try:
            disk.unmount()
        except subprocess.CalledProcessError:
            s.umount(home.data)
        home.close()
    tally.finish()


if __name__ == "__main__":
    main()
