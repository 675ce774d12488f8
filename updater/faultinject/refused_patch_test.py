#!/usr/bin/env python3
"""Whole-program test: a file that does not match its patch (another CRC-32,
or another size) is refused without being touched, also where the journal
moves the originals of a group to their backups ahead of their actions.

  refused_patch_test.py --updater BIN --recorder LIB

The update is written by the independent writers of sweep.py; each run is
recorded by the tracerecord preload, whose trace shows every rename. The
refused file must keep its inode, bytes and ctime and never be renamed, the
whole application directory must be the old version, and no log line may
call a backup missing.
"""
import argparse
import bz2
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crashsim  # noqa: E402
import sweep  # noqa: E402

failures = []
checked = [0]

# Six patched files; the third does not match its patch.
NAMES = ["bin/f%d" % i for i in range(6)]
BAD = NAMES[2]


def expect(cond, what):
    checked[0] += 1
    if not cond:
        failures.append(what)
        print("FAIL " + what)


def build(base):
    old = os.path.join(base, "old")
    items = []
    lines = ['type "partial"']
    for i, rel in enumerate(NAMES):
        o = sweep.blob(50 + i, 40000)
        sweep.put(old, rel, o, 0o755)
        item = "patches/%d.vbdiff" % i
        items.append((item, bz2.compress(sweep.make_patch(o, sweep.mutate(o, 60 + i))), 0o644))
        lines.append('patch "%s" "%s"' % (item, rel))
    manifest = ("\n".join(lines) + "\n").encode()
    items.append(("updatev2.manifest", bz2.compress(manifest), 0o644))
    archive = os.path.join(base, "update.var")
    sweep.write_var(archive, items)
    return old, archive


def renames(trace_path, app):
    """(from, to) of every rename the run made, relative to the application."""
    out = []
    with open(trace_path, encoding="latin-1") as f:
        for line in f:
            parts = line.rstrip("\n").split(" ")
            if len(parts) >= 6 and parts[1] == "rename":
                a, b = (os.path.relpath(crashsim.unescape(p), app) for p in parts[4:6])
                out.append((a, b))
    return out


def creations(trace_path, app, rel):
    """Indexes (in trace order, counting renames and opens) of the new files at rel."""
    want = os.path.join(app, rel)
    out = []
    with open(trace_path, encoding="latin-1") as f:
        for i, line in enumerate(f):
            parts = line.rstrip("\n").split(" ")
            if len(parts) >= 6 and parts[1] == "open" and crashsim.unescape(parts[5]) == want:
                out.append(i)
    return out


def rename_lines(trace_path):
    with open(trace_path, encoding="latin-1") as f:
        return [i for i, line in enumerate(f) if line.split(" ")[1:2] == ["rename"]]


def one_case(args, work, old, archive, defect, readahead):
    name = "%s, VESK_READAHEAD_MB=%s" % (defect, readahead or "default")
    run = os.path.join(work, "run")
    if os.path.exists(run):
        shutil.rmtree(run)
    app = os.path.join(run, "app")
    upd = os.path.join(run, "upd")
    shutil.copytree(old, app)
    os.makedirs(upd)
    shutil.copy(archive, os.path.join(upd, "update.var"))
    bad = os.path.join(app, BAD)
    with open(bad, "r+b") as f:
        if defect == "crc":
            f.seek(1000)
            b = f.read(1)
            f.seek(1000)
            f.write(bytes([b[0] ^ 0x40]))
        else:
            f.seek(0, os.SEEK_END)
            f.write(b"\0")
    before = sweep.snapshot(app)
    st = os.stat(bad)
    with open(bad, "rb") as f:
        content = f.read()

    trace = os.path.join(run, "trace")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "LD_PRELOAD")}
    env.pop("VESK_READAHEAD_MB", None)
    if readahead is not None:
        env["VESK_READAHEAD_MB"] = readahead
    env.update(LD_PRELOAD=args.recorder, VESK_TRACE=trace,
               ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
    p = subprocess.run([args.updater, upd, app], env=env, cwd=run, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=120)
    expect(p.returncode == 0, "%s: updater exit 0: %s" % (name, p.stderr.decode(errors="replace")))
    with open(os.path.join(upd, "update.status"), "rb") as f:
        status = f.read()
    want = b"failed: 4\n" if defect == "crc" else b"failed: 8\n"
    expect(status == want, "%s: status %r, want %r" % (name, status, want))
    with open(os.path.join(upd, "update.log"), errors="replace") as f:
        log = f.read()

    # The refused file: untouched.
    now = os.stat(bad)
    with open(bad, "rb") as f:
        expect(f.read() == content, "%s: %s keeps its bytes" % (name, BAD))
    expect(now.st_ino == st.st_ino, "%s: %s keeps its inode" % (name, BAD))
    expect(now.st_ctime_ns == st.st_ctime_ns, "%s: %s keeps its ctime" % (name, BAD))
    expect(sweep.snapshot(app) == before, "%s: the application is the old version" % name)
    moves = renames(trace, app)
    touching = [m for m in moves if BAD in m or BAD + ".vesk-backup" in m]
    expect(not touching, "%s: no rename of %s: %s" % (name, BAD, touching))
    # The files before it did move to their backups, ahead of the first new
    # file: the refusal met a group whose originals move early.
    first_new = creations(trace, app, NAMES[0])
    backups = [i for i, (a, b) in zip(rename_lines(trace), moves)
               if (a, b) == (NAMES[1], NAMES[1] + ".vesk-backup")]
    expect(first_new and backups and backups[0] < first_new[0],
           "%s: %s moved to its backup before %s was written" % (name, NAMES[1], NAMES[0]))

    # The log: the refusal named, and no backup called missing that existed.
    check = "size" if defect == "size" else "crc"
    expect(re.search(r"EXECUTE PATCH %s\nLoadSourceFile: destination file %s .*\n"
                     r"LoadSourceFile failed\n" % (re.escape(BAD), check), log) is not None,
           "%s: the log names the refusal of %s" % (name, BAD))
    # No backup is called missing: not those made and moved back (before the
    # refused file), not those never made (the refused file and after).
    missing = re.findall(r".*backup file doesn't exist.*\n", log)
    expect(not missing, "%s: the log calls backups missing: %s" % (name, missing))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--updater", required=True)
    ap.add_argument("--recorder", required=True, help="the tracerecord preload library")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="refused-patch-")
    try:
        old, archive = build(os.path.join(work, "src"))
        # Without work ahead the early moves check the file themselves; with
        # it they use the workers' result (or read it, where not done yet).
        for defect in ["crc", "size"]:
            for readahead in ["0", None]:
                one_case(args, work, old, archive, defect, readahead)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d checks, %d failed" % (checked[0], len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
