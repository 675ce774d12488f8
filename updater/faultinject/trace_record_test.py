#!/usr/bin/env python3
"""Tests of the recorder (tracerecord) and of the crash states crashsim.py
builds from a trace.

  trace_record_test.py --probe BIN --recorder LIB
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crashsim  # noqa: E402

failures = []
checked = [0]


def expect(cond, what):
    checked[0] += 1
    if not cond:
        failures.append(what)
        print("FAIL " + what)


def put(root, rel, data):
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)


def test_recorder(args, work):
    """Every kind of call, from two threads: the replayed trace must give the
    tree the probe left, and name each call."""
    app = os.path.join(work, "probe")
    for rel in ["old.txt", "gone.txt", "drop.txt", "sub/one", "with space.txt"]:
        put(app, rel, b"old content of %s\n" % rel.encode())
    put(app, "appended.txt", b"start")
    trace = crashsim.Trace({"app": app})
    path = os.path.join(work, "probe.trace")
    env = dict(os.environ, LD_PRELOAD=args.recorder, VESK_TRACE=path,
               ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
    p = subprocess.run([args.probe, app], env=env, stderr=subprocess.PIPE)
    expect(p.returncode == 0, "probe ran: %s" % p.stderr.decode(errors="replace"))
    try:
        trace.load(path)
        crashsim.verify_replay(trace, {"app": app})
    except crashsim.TraceError as e:
        expect(False, "replay of the probe's trace: %s" % e)
    descs = [op.desc for op in trace.ops]
    for want in ["mkdir app/t", "create app/t/log.tmp", "create app/raw.bin",
                 "write app/raw.bin [0+3]", "write app/raw.bin [3+5]", "write app/raw.bin [1+2]",
                 "fallocate app/raw.bin [0+64]", "truncate app/raw.bin to 20", "fsync app/raw.bin",
                 "truncate app/old.txt to 0", "write app/old.txt [0+15]", "write app/old.txt [0+5]",
                 "write app/appended.txt [5+1]", "rename app/gone.txt -> app/t/moved.txt",
                 "link app/t/moved.txt -> app/hard.txt", "symlink app/sym", "unlink app/sub/one",
                 "rmdir app/sub", "chmod app/raw.bin 604", "mkdir app/made", "unlink app/drop.txt",
                 "rename app/hard.txt -> app/made/hard.txt", "syncfs",
                 "fdatasync app/t/log.tmp", "rename app/t/log.tmp -> app/t/log",
                 "rename app/with space.txt -> app/t/\u00e9t\u00e9 100%\n.txt"]:
        expect(want in descs, "recorded: %s" % want)
    if os.path.exists(os.path.join(app, "t/named")):
        expect(any(d.startswith("create unnamed app/t/") for d in descs) and
               any(d.startswith("link /proc/self/fd/") and d.endswith("-> app/t/named")
                   for d in descs), "an unnamed file linked in by its descriptor")
    expect(sum(d.startswith("write app/t/log.tmp") for d in descs) == 200,
           "every write of the second thread recorded")


# A small run: a.txt truncated and rewritten, b written and published by a
# rename, a sync of a.txt, then three creations in two directories.
INODE_B, INODE_D, INODE_C1, INODE_X = 900001, 900002, 900003, 900004


def small_trace(work):
    app = os.path.join(work, "small")
    put(app, "a.txt", b"old content of a\n")
    ino_a = os.lstat(os.path.join(app, "a.txt")).st_ino
    data = b"new-a" + b"bbbb"
    lines = [
        "1 open %d 100644 241 APP/a.txt" % ino_a,            # 0 truncate a.txt
        "1 write %d 0 5 0 0 APP/a.txt" % ino_a,              # 1
        "1 open %d 100644 241 APP/b.tmp" % INODE_B,          # 2 create b.tmp
        "1 write %d 0 4 5 0 APP/b.tmp" % INODE_B,            # 3
        "1 rename 0 %d APP/b.tmp APP/b" % INODE_B,           # 4
        "1 fdatasync %d APP/a.txt" % ino_a,                  # 5
        "1 mkdir %d 40755 APP/d" % INODE_D,                  # 6
        "1 open %d 100644 241 APP/c1" % INODE_C1,            # 7
        "1 open %d 100644 241 APP/d/x" % INODE_X,            # 8
    ]
    path = os.path.join(work, "small.trace")
    with open(path, "w") as f:
        f.write("\n".join(lines).replace("APP", app) + "\n")
    with open(path + ".data", "wb") as f:
        f.write(data)
    trace = crashsim.Trace({"app": app})
    trace.load(path)
    return trace


def trees_at(trace, model, k):
    found, _ = crashsim.explore(trace, model, {k}, cuts=100, samples=20, seed=1)
    out = []
    for _, lost, torn in found.values():
        tree = trace.replay(k, lost, torn)
        out.append({p: (trace.file_bytes(n[2]) if n[0] == "file" else n[0])
                    for p, n in tree.items()})
    return out


def test_model(work):
    trace = small_trace(work)
    before_sync = trees_at(trace, "ext4", 5)
    a_states = {t["app/a.txt"] for t in before_sync}
    expect(a_states == {b"old content of a\n", b"", b"new-a", b"ne"},
           "a.txt before its sync: old, truncated, rewritten or torn, got %r" % a_states)
    expect(any(t.get("app/b") == b"" for t in before_sync),
           "b's data may lag behind the rename that published it")
    expect(all("app/b" not in t or t["app/a.txt"] != b"old content of a\n" for t in before_sync),
           "metadata persists in program order: no rename of b without a.txt's truncation")
    expect(not any(t["app/a.txt"] == b"new-atent of a\n" for t in before_sync),
           "data never leads its own file's truncation")

    after_sync = trees_at(trace, "ext4", 9)
    expect(all(t["app/a.txt"] == b"new-a" and "app/b" in t for t in after_sync),
           "a sync makes that file's data and all earlier metadata durable")
    expect(any(t["app/b"] == b"" for t in after_sync),
           "b's data is not durable by a sync of another file")
    expect(not any("app/c1" in t and "app/d" not in t for t in after_sync),
           "ext4: no creation persists before an earlier one")

    weak = trees_at(trace, "weak", 9)
    expect(any("app/c1" in t and "app/d" not in t for t in weak),
           "weak: a later operation in the same directory may persist alone")
    expect(not any("app/d/x" in t and "app/c1" not in t for t in weak),
           "weak: program order holds between different directories")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--probe", required=True)
    ap.add_argument("--recorder", required=True)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="trace-record-test-")
    try:
        test_recorder(args, work)
        test_model(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (checked[0] - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
