#!/usr/bin/env python3
"""Fault and kill sweeps over a realistic update, run against the built updater.

The update (old tree, new tree, archive, patches) is written here by code of its
own, independent of the project's tools: a VAR writer, bzip2 from Python and a
small VBDIFF10 generator.

  sweep.py faults --updater BIN --preload LIB [--kind partial|complete] [--failing]
           [--signed] [--every-errno] [--limit N] [--stride K [--offset I]]
  sweep.py kills  --updater BIN --preload LIB [--kind partial|complete] [--failing]
           [--rekill M,...] [--limit N] [--stride K [--offset I]] [--last N]

faults: fails the N-th file operation of the worker (ENOSPC, EIO, EACCES in
turn, or each of them with --every-errno) for every N; afterwards the status
must be "failed: <code>" with the application directory exactly the old
version, or, for a fault that cannot change the outcome, "succeeded" with
exactly the new version; and no backup and no work file may be left (nothing
in the update directory but update.var, the log, the status, the outcome
record and the extracted manifest).
kills: SIGKILLs the updater at the K-th mutating file operation, runs the same
update again, and requires the outcome of a run that was never killed: for a
valid update "succeeded" with exactly the new version (a run killed before its
commit point is undone and applied anew, one killed after it is finished, one
killed after it ended is recognised as applied), for a --failing one
"failed: 6" with exactly the old version; with no backup and no work file (nor
a journal) left. With --rekill M,... the run after the kill is killed as well,
at its M-th mutating operation (while it recovers, or after it has ended),
before the final run.
With --signed, a copy of the updater runs with a public key beside it and the
update comes signed (key and signature made by the minisign program), so the
signature check's reads are among the operations swept.
Prints one summary line "N passed, M failed" and exits non-zero on any failure.
"""
import argparse
import bz2
import os
import random
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile

ERRNOS = ["ENOSPC", "EIO", "EACCES"]

# --- independent writers for the two file formats ---------------------------


def _crc_table():
    table = []
    for i in range(256):
        c = i << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) if c & 0x80000000 else (c << 1)
        table.append(c & 0xFFFFFFFF)
    return table


_CRC = _crc_table()


def crc32_bzip2(data):
    reg = 0xFFFFFFFF
    for b in data:
        reg = ((reg << 8) & 0xFFFFFFFF) ^ _CRC[(reg >> 24) ^ b]
    return reg ^ 0xFFFFFFFF


def make_patch(old, new):
    """VBDIFF10: bytes-wise diff over the common length, the rest as extra."""
    n = min(len(old), len(new))
    diff = bytes((new[i] - old[i]) & 0xFF for i in range(n))
    extra = new[n:]
    control = struct.pack(">IIi", n, len(extra), 0)
    header = b"VBDIFF10" + struct.pack(">IIIIII", len(old), crc32_bzip2(old), len(new),
                                       len(control), len(diff), len(extra))
    return header + control + diff + extra


def write_var(path, items):
    """items: list of (name, stored bytes, mode)."""
    data = bytearray()
    index = bytearray()
    pos = 8
    for name, payload, mode in items:
        index += struct.pack(">III", pos, len(payload), mode & 0o777) + name.encode() + b"\0"
        data += payload
        pos += len(payload)
    with open(path, "wb") as f:
        f.write(b"VAR1" + struct.pack(">I", pos) + bytes(data))
        f.write(struct.pack(">I", len(index)) + bytes(index))


# --- the sample application in two versions --------------------------------


def blob(seed, size):
    rnd = random.Random(seed)
    return bytes(rnd.getrandbits(8) for _ in range(size))


def mutate(data, seed, edits=40):
    rnd = random.Random(seed)
    out = bytearray(data)
    for _ in range(edits):
        i = rnd.randrange(len(out))
        out[i] = (out[i] + rnd.randrange(1, 255)) & 0xFF
    return bytes(out)


def put(root, rel, content, mode=0o644):
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(content)
    os.chmod(p, mode)


# Appended with --failing: an item the archive lacks, so that the update fails
# at its very last action and every change is undone in the Finish pass.
FAILING_LINE = 'add "zz/not-in-archive.bin"'


def build_versions(base, failing=False):
    """Returns (old_dir, new_dir, archive items, manifest lines) of a partial update."""
    old = os.path.join(base, "old")
    new = os.path.join(base, "new")
    items = []
    lines = ['type "partial"']

    app = blob(1, 24000)
    helper = blob(2, 9000)
    libfoo = blob(3, 30000)
    libbar = blob(4, 12000)
    common = {
        "lib/libbar.so": (libbar, 0o644),         # patch-if with an absent probe
        "data/keep1.txt": (b"unchanged one\n", 0o644),
        "data/keep2.txt": (b"unchanged two\n", 0o600),
        "cache/foreign.bin": (b"not ours\n", 0o644),
    }
    for rel, (c, m) in common.items():
        put(old, rel, c, m)
        put(new, rel, c, m)

    # Patched files.
    patched = [("bin/app", app, mutate(app, 11) + b"tail", 0o755),
               ("lib/libfoo.so", libfoo, mutate(libfoo, 12)[:-100], 0o644)]
    for i, (rel, o, n, m) in enumerate(patched):
        put(old, rel, o, m)
        put(new, rel, n, m)
        item = "patches/%d.vbdiff" % i
        items.append((item, bz2.compress(make_patch(o, n)), 0o644))
        lines.append('patch "%s" "%s"' % (item, rel))
    put(old, "bin/helper", helper, 0o755)
    newhelper = mutate(helper, 13)
    put(new, "bin/helper", newhelper, 0o755)
    items.append(("patches/helper.vbdiff", bz2.compress(make_patch(helper, newhelper)), 0o644))
    lines.append('patch-if "bin/app" "patches/helper.vbdiff" "bin/helper"')
    items.append(("patches/bar.vbdiff", bz2.compress(make_patch(libbar, mutate(libbar, 14))), 0o644))
    lines.append('patch-if "no/such/probe" "patches/bar.vbdiff" "lib/libbar.so"')

    # Replaced files, one of them read-only.
    for i in range(8):
        rel = "data/file%d.txt" % i
        put(old, rel, b"old %d\n" % i * (i + 1), 0o644)
        put(new, rel, b"new %d\n" % i * (i + 3), 0o640 if i % 2 else 0o644)
        lines.append('add "%s"' % rel)
    put(old, "docs/readme.txt", b"old readme\n", 0o444)
    put(new, "docs/readme.txt", b"new readme\n", 0o444)
    lines.append('add "docs/readme.txt"')
    # New files in new directories.
    for i in range(5):
        rel = "share/icons/icon%d.png" % i
        put(new, rel, blob(100 + i, 700), 0o644)
        lines.append('add "%s"' % rel)
    put(new, "newdir/deep/er/tool", blob(7, 3000), 0o755)
    lines.append('add "newdir/deep/er/tool"')
    put(new, "share/extra.txt", b"extra\n", 0o644)
    lines.append('add-if "bin/app" "share/extra.txt"')
    lines.append('add-if "absent.txt" "share/never.txt"')
    items.append(("share/never.txt", bz2.compress(b"never\n"), 0o644))
    # Removed files and directories.
    for i in range(4):
        put(old, "obsolete/old%d.txt" % i, b"obsolete %d\n" % i, 0o644)
        lines.append('remove "obsolete/old%d.txt"' % i)
    lines.append('rmdir "obsolete/"')
    lines.append('remove "data/gone.txt"')
    put(old, "data/gone.txt", b"gone\n", 0o644)
    lines.append('remove "data/never-there.txt"')
    put(old, "cache/stale.tmp", b"stale\n", 0o644)
    lines.append('remove "cache/stale.tmp"')
    lines.append('rmdir "cache/"')          # keeps cache/foreign.bin
    for rel in ["plugins/p1/a.so", "plugins/p1/b.so", "plugins/p1/p2/c.so",
                "plugins/p1/p2/p3/d.so", "plugins/e.cfg", "plugins/p4/f.txt"]:
        put(old, rel, blob(sum(rel.encode()), 500), 0o644)
    # A link to a file outside the removed tree: moved to its backup like a
    # file, whatever order the walk takes.
    os.symlink("../data/keep1.txt", os.path.join(old, "plugins/link-to-keep"))
    lines.append('rmrfdir "plugins/"')

    # Symbolic links: one left alone, one retargeted, a new one in a new
    # directory, a file that becomes a link, a link that becomes a file, a
    # removed one.
    def link(root, target, rel):
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        os.symlink(target, p)
    for root in (old, new):
        link(root, "helper", "bin/helper-alias")
    link(old, "libfoo.so", "lib/libfoo.so.1")
    link(new, "libbar.so", "lib/libfoo.so.1")
    lines.append('add-link "libbar.so" "lib/libfoo.so.1"')
    link(new, "../../bin/app", "sbin/deep/app")
    lines.append('add-link "../../bin/app" "sbin/deep/app"')
    put(old, "data/file-to-link.txt", b"a file before\n", 0o644)
    link(new, "keep1.txt", "data/file-to-link.txt")
    lines.append('add-link "keep1.txt" "data/file-to-link.txt"')
    link(old, "keep2.txt", "data/link-to-file")
    put(new, "data/link-to-file", b"a file now\n", 0o640)
    lines.append('add "data/link-to-file"')
    link(old, "app", "bin/app-alias")
    lines.append('remove "bin/app-alias"')

    for rel, m in [(r, os.stat(os.path.join(new, r)).st_mode) for r in walk_files(new)]:
        if any(l.split(" ", 1)[0] in ("add", "add-if") and ('"%s"' % rel) in l for l in lines):
            with open(os.path.join(new, rel), "rb") as f:
                items.append((rel, bz2.compress(f.read()), m & 0o777))
    if failing:
        lines.append(FAILING_LINE)
    manifest = ("\n".join(lines) + "\n").encode()
    items.insert(0, ("updatev2.manifest", bz2.compress(manifest), 0o644))
    return old, new, items


def build_complete(base, failing=False):
    """A complete update: precomplete of the old version removes it all."""
    old = os.path.join(base, "old")
    new = os.path.join(base, "new")
    pre = []
    for i in range(12):
        put(old, "app/part%d.bin" % i, blob(200 + i, 900), 0o755 if i % 3 == 0 else 0o644)
        pre.append('remove "app/part%d.bin"' % i)
    for i in range(6):
        put(old, "res/sub%d/r.txt" % (i % 2), b"res %d\n" % i, 0o644)
    for i in range(2):
        pre.append('remove "res/sub%d/r.txt"' % i)
        pre.append('rmdir "res/sub%d/"' % i)
    # Links of the old version, removed as links by the precomplete list.
    os.symlink("part0.bin", os.path.join(old, "app/libx.so.1"))
    os.symlink("part3.bin", os.path.join(old, "app/old-alias"))
    pre.append('remove "app/libx.so.1"')
    pre.append('remove "app/old-alias"')
    pre.append('rmdir "res/"')
    pre.append('rmdir "app/"')
    put(old, "precomplete", ("\n".join(pre) + "\n").encode(), 0o644)
    lines = ['type "complete"']
    items = []
    newfiles = {"precomplete": (b'remove "app2/x"\nrmdir "app2/"\n', 0o644)}
    for i in range(10):
        newfiles["app2/part%d.bin" % i] = (blob(300 + i, 800), 0o755 if i % 2 else 0o644)
    for i in range(8):
        newfiles["app/part%d.bin" % i] = (blob(400 + i, 700), 0o644)  # re-added after removal
    newfiles["res/sub0/r.txt"] = (b"new res\n", 0o600)
    for rel, (c, m) in sorted(newfiles.items()):
        put(new, rel, c, m)
        lines.append('add "%s"' % rel)
        items.append((rel, bz2.compress(c), m))
    # Links of the new version: one made again with a new target, a new one
    # into another directory.
    for target, rel in [("part1.bin", "app/libx.so.1"), ("../app2/part3.bin", "app/tool"),
                        ("part2.bin", "app2/alias")]:
        os.symlink(target, os.path.join(new, rel))
        lines.append('add-link "%s" "%s"' % (target, rel))
    if failing:
        lines.append(FAILING_LINE)
    manifest = ("\n".join(lines) + "\n").encode()
    items.insert(0, ("updatev2.manifest", bz2.compress(manifest), 0o644))
    return old, new, items


# --- running and comparing ----------------------------------------------------


def walk_files(root):
    out = []
    for d, dirs, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            if not os.path.islink(p):
                out.append(os.path.relpath(p, root))
    return sorted(out)


def make_writable(root, quiet=False):
    """Opens every folder under root to its owner again (a run may leave some
    unwritable), so that the tree can be removed."""
    for d, dirs, _ in os.walk(root):
        for x in dirs:
            try:
                os.chmod(os.path.join(d, x), 0o755)
            except OSError:
                if not quiet:
                    raise


def snapshot(root):
    snap = {}
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(d, name)
            rel = os.path.relpath(p, root)
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                snap[rel] = ("link", os.readlink(p))
            elif stat.S_ISDIR(st.st_mode):
                snap[rel] = ("dir", st.st_mode & 0o7777)
            else:
                with open(p, "rb") as f:
                    snap[rel] = ("file", st.st_mode & 0o7777, f.read())
    return snap


def first_difference(a, b):
    for k in sorted(set(a) | set(b)):
        if a.get(k) != b.get(k):
            ka = a.get(k, ("absent",))[0:2]
            kb = b.get(k, ("absent",))[0:2]
            return "%s: %r vs %r" % (k, ka, kb)
    return None


# What a finished run may leave in the update directory: its input, its two
# reports, the record of its outcome and the extracted manifest. Anything
# else (a numbered patch work file, a journal, a temporary copy of the status
# or the outcome) is a leftover.
UPDATE_DIR_FILES = {"update.var", "update.var.minisig", "update.log", "update.status",
                    "update.outcome", "update.manifest"}


def leftovers(app, upd):
    bad = [os.path.relpath(os.path.join(d, f), app)
           for d, _, files in os.walk(app) for f in files if f.endswith(".vesk-backup")]
    bad += ["<upd>/" + f for f in os.listdir(upd) if f not in UPDATE_DIR_FILES]
    return bad


class Case:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        gen = build_complete if args.kind == "complete" else build_versions
        self.old, self.new, items = gen(os.path.join(work, "src"), args.failing)
        self.archive = os.path.join(work, "update.var")
        write_var(self.archive, items)
        self.updater = args.updater
        self.signature = None
        if args.signed:
            # The updater finds its key beside its own program file.
            bindir = os.path.join(work, "bin")
            os.makedirs(bindir)
            self.updater = os.path.join(bindir, "updater")
            shutil.copy(args.updater, self.updater)
            key = os.path.join(work, "vendor.key")
            subprocess.run(["minisign", "-G", "-W", "-p", self.updater + ".pub", "-s", key],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.signature = self.archive + ".minisig"
            subprocess.run(["minisign", "-S", "-s", key, "-m", self.archive, "-x",
                            self.signature], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        self.old_snap = snapshot(self.old)
        self.new_snap = snapshot(self.new)

    def fresh(self):
        run = os.path.join(self.work, "run")
        if os.path.exists(run):
            make_writable(run)
            shutil.rmtree(run)
        os.makedirs(run)
        app = os.path.join(run, "app")
        upd = os.path.join(run, "upd")
        shutil.copytree(self.old, app, symlinks=True)
        os.makedirs(upd)
        shutil.copy(self.archive, os.path.join(upd, "update.var"))
        if self.signature:
            shutil.copy(self.signature, os.path.join(upd, "update.var.minisig"))
        return app, upd

    def run(self, app, upd, mode=None, at=0, err="EIO"):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "LD_PRELOAD")}
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0"
        if mode:
            env.update(LD_PRELOAD=self.args.preload, VESK_FAULT_MODE=mode,
                       VESK_FAULT_AT=str(at), VESK_FAULT_ERRNO=err,
                       VESK_FAULT_LOG=os.path.join(self.work, "counts"))
        p = subprocess.run([self.updater, upd, app], env=env, cwd=self.work,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        return p.returncode

    def status(self, upd):
        try:
            with open(os.path.join(upd, "update.status"), "rb") as f:
                return f.read()
        except OSError:
            return None

    def counts(self):
        """(operations, mutating operations, the operation hit or "-")."""
        with open(os.path.join(self.work, "counts")) as f:
            ops, mutating, desc = f.read().rstrip("\n").split(" ", 2)
        return int(ops), int(mutating), desc

    def hit(self):
        try:
            return self.counts()[2]
        except (OSError, ValueError):
            return "?"


JOURNAL = "update.journal"


def judge_rerun(args, case, st, snap, finished):
    """The final state after a kill (or two) and a re-run: a problem or None.
    Wherever the kill came, also after the run had finished (status written,
    journal gone), the re-run must end as a run never killed."""
    if args.failing:
        want_st, want_snap = b"failed: 6\n", case.old_snap
    else:
        want_st, want_snap = b"succeeded\n", case.new_snap
    diff = first_difference(snap, want_snap)
    if st == want_st and not diff:
        return None
    where = "after its run had finished" if finished else "before its run had finished"
    return ("killed %s, re-run ended with status %r (want %r)%s" %
            (where, st, want_st, ", tree: " + diff if diff else ""))


def sweep(args):
    os.umask(0o022)
    work = tempfile.mkdtemp(prefix="sweep-")
    try:
        case = Case(args, work)
        app, upd = case.fresh()
        case.run(app, upd, "count")
        ops, mutating, _ = case.counts()
        st = case.status(upd)
        want_st, want_snap = ((b"failed: 6\n", case.old_snap) if args.failing
                              else (b"succeeded\n", case.new_snap))
        diff = first_difference(snapshot(app), want_snap)
        if st != want_st or diff or leftovers(app, upd):
            print("sweep: the update itself does not apply cleanly: status %r, %s, leftovers %s"
                  % (st, diff, leftovers(app, upd)))
            return 1
        total = ops if args.mode == "faults" else mutating
        points = list(range(1 + (args.offset % args.stride), total + 1, args.stride))
        if args.last:
            points = [n for n in points if n > total - args.last]
        if args.limit:
            points = points[:args.limit]
        if args.mode == "kills" and args.rekill:
            # Each kill point again with the recovering run killed as well.
            again = [int(m) for m in args.rekill.split(",")]
            points = [(n, m) for n in points for m in again]
        if args.mode == "faults" and args.every_errno:
            points = [(n, e) for n in points for e in ERRNOS]
        print("sweep: %s %s update: %d file operations, %d mutating; trying %d points"
              % (args.mode, args.kind, ops, mutating, len(points)))
        passed = failed = absorbed = 0
        classes = {}
        absorbed_by = {}
        for n in points:
            n, m = n if isinstance(n, tuple) else (n, None)
            err = m if args.mode == "faults" and m else ERRNOS[n % len(ERRNOS)]
            app, upd = case.fresh()
            problem = None
            if args.mode == "faults":
                case.run(app, upd, "fail", n, err)
                st = case.status(upd)
                snap = snapshot(app)
                if st == b"succeeded\n":
                    # A fault that cannot change the outcome (a failed chmod of
                    # a file that is writable anyway, say) may be absorbed, but
                    # only with exactly the new version in place.
                    if snap != case.new_snap:
                        problem = "succeeded, but: " + first_difference(snap, case.new_snap)
                    else:
                        absorbed += 1
                        call = case.hit().split(" ", 1)[0]
                        absorbed_by[call] = absorbed_by.get(call, 0) + 1
                elif st is None or not st.startswith(b"failed: "):
                    problem = "status %r" % st
                elif snap != case.old_snap:
                    problem = "not the old version: " + first_difference(snap, case.old_snap)
                label = "fail #%d %s at %s" % (n, err, case.hit())
            else:
                rc = case.run(app, upd, "kill", n)
                hit = case.hit()
                if rc != -signal.SIGKILL:
                    problem = "updater was not killed (exit %d)" % rc
                # Killed once its run was over: status written, journal gone.
                finished = (case.status(upd) is not None and
                            not os.path.exists(os.path.join(upd, JOURNAL)))
                if m is not None:
                    # The run that recovers may itself be killed, or finish
                    # before its m-th mutating operation; either way the
                    # next run must end as a run never killed.
                    killed = case.run(app, upd, "kill", m) == -signal.SIGKILL
                    hit += ", then #%d at %s" % (m, case.hit() if killed else "- (finished)")
                case.run(app, upd)
                st = case.status(upd)
                snap = snapshot(app)
                if not problem:
                    problem = judge_rerun(args, case, st, snap, finished)
                label = "kill #%d at %s" % (n, hit)
            left = leftovers(app, upd)
            if left and not problem:
                problem = "left behind: %s" % ", ".join(left[:4])
            if problem:
                failed += 1
                call = label.split(" at ", 1)[1].split(" ", 1)[0]
                classes[call] = classes.get(call, 0) + 1
                if failed <= args.show:
                    print("FAIL %s: %s" % (label, problem))
            else:
                passed += 1
        if args.mode == "faults":
            print("sweep: %d faults reported as failures, %d absorbed with the new version intact"
                  % (passed - absorbed, absorbed))
            if absorbed_by:
                print("sweep: absorbed by operation: " +
                      ", ".join("%s %d" % kv for kv in sorted(absorbed_by.items())))
        if classes:
            print("sweep: failures by operation: " +
                  ", ".join("%s %d" % kv for kv in sorted(classes.items())))
        print("%d passed, %d failed" % (passed, failed))
        return 0 if failed == 0 else 1
    finally:
        make_writable(work, quiet=True)
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("mode", choices=["faults", "kills"])
    ap.add_argument("--updater", required=True)
    ap.add_argument("--preload", required=True)
    ap.add_argument("--kind", choices=["partial", "complete"], default="partial")
    ap.add_argument("--failing", action="store_true",
                    help="the update ends with an action that fails: every point must "
                         "leave the old version")
    ap.add_argument("--signed", action="store_true",
                    help="run the updater with a public key beside it, on a signed update")
    ap.add_argument("--limit", type=int, default=0, help="try at most this many points")
    ap.add_argument("--stride", type=int, default=1,
                    help="try every STRIDE-th point only (a short sweep)")
    ap.add_argument("--every-errno", action="store_true",
                    help="faults: fail each point with each of %s (else one, in turn)"
                         % ", ".join(ERRNOS))
    ap.add_argument("--rekill", default="",
                    help="kills: comma-separated M; the run after each kill is killed "
                         "at its M-th mutating operation too, then run once more")
    ap.add_argument("--offset", type=int, default=0,
                    help="with --stride: which point of each stride to try")
    ap.add_argument("--last", type=int, default=0,
                    help="try only points among the last N (the Finish pass and the end "
                         "of the run)")
    ap.add_argument("--show", type=int, default=20, help="failures to print")
    return sweep(ap.parse_args())


if __name__ == "__main__":
    sys.exit(main())
