#!/usr/bin/env python3
"""Crash states of an updater run, and the recovery from each.

Records every call by which a run of a realistic update (sweep.py's complete,
partial and failing updates) changes files (the tracerecord preload), builds
each state the file system may be left in by a power cut at each point of the
run, and runs the update again on it.

Persistence model, default "ext4" (ext4 as mounted by default: an ordered
metadata journal, delayed allocation, no fast commit):
  - Metadata operations (create, mkdir, rename, link, unlink, rmdir, chmod,
    truncate, fallocate) reach the disk in program order: after a crash, a
    prefix of them has persisted.
  - fsync or fdatasync of any file or directory, syncfs and sync commit the
    journal: every metadata operation before a completed one is durable.
  - File data is durable once fsync or fdatasync of that file, syncfs or sync
    completed after it was written (or it was written through O_DSYNC/O_SYNC).
    Data not yet durable may be lost or cut to any prefix of the file's writes
    since it was last durable (the last write kept may be torn: only its first
    half written), independently of the metadata: it may lag behind a rename
    or link that published it. It never leads the metadata of its own file: a
    write after a create, truncate or fallocate of the file that did not
    persist is lost too.
Model "weak": as "ext4", but the metadata operations after the last sync may
also persist without the ones before them in the same directory: any subset
persists, applied in program order, that keeps program order between
operations on different directories (a rename touches both of its own).

For every trace point (the crash comes before that operation) the states
explored are: every prefix of the metadata operations not yet durable, each
with all pending data kept and with all of it lost; with all of them
persisted, also the data of each file written since the last sync or the
previous point explored cut at each of its writes (whole and torn), the rest
kept, and a few random cuts of every file's pending data (a shorter prefix is
the newest state of an earlier point, where its own cuts were made). With
"weak", also each prefix with one of its operations missing, and random
subsets, each with all pending data kept and all lost. Where a point has more
cuts than --cuts, a sample is taken; random choices use a fixed seed. States
that leave the same tree are run once.

Each state is materialised from the old version and the update directory and
the application restarts the update, whatever update.status says (it may have
lost power before it read it): a run that had finished is recognised by its
outcome record and changes nothing. The status file the power cut left must
be absent or whole. Then the application directory must hold
exactly the old version with "failed: N" or exactly the new version with
"succeeded", with no backup, work file or journal left.

  crashsim.py --updater BIN --recorder LIB [--kind partial|complete] [--failing]
              [--model ext4|weak|both] [--stride K] [--limit N] [--ending] [--jobs N]
  crashsim.py ... --point K [--lose I,J,...] [--tear I,...] [--keep DIR]
              (one state: the line printed for each broken state)
  crashsim.py ... --backup-order
              (only the ordering rule below, on the recorded run: quick)

Backup-order rule: another file never takes the name of a file moved to its
backup unless a sync came between the two. Without that sync the weak model
may keep the new file and lose the move, and with it the original; the rule
tells that in a second, where the exploration that shows it takes minutes.

Prints, per model, the states explored, the distinct trees run and the broken
ones, one line per broken tree with the command that reproduces it, then
"N passed, M failed" (distinct trees); exits non-zero on any broken state.
"""
import argparse
import concurrent.futures
import hashlib
import os
import random
import re
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sweep  # noqa: E402  (the update writers and tree comparison)

META, DATA, SYNC = "meta", "data", "sync"


def unescape(s):
    """A recorded path (bytes above 0x7e escaped) as the os module names it."""
    raw = re.sub(r"%([0-9A-F]{2})", lambda m: chr(int(m.group(1), 16)), s)
    return os.fsdecode(raw.encode("latin-1"))


class TraceError(Exception):
    pass


class Op:
    """One operation of the trace that the model acts on."""
    __slots__ = ("kind", "desc", "dirents", "create", "inode", "content", "mode", "dirs",
                 "sync", "dsync", "length")

    def __init__(self, kind, desc):
        self.kind = kind
        self.desc = desc
        self.dirents = []      # (dir id, name, inode id or None)
        self.create = None     # (inode id, "file" | "dir" | "link", mode, link target)
        self.inode = None      # the inode whose content or mode changes
        self.content = None    # ("write", offset, data offset, length) | ("trunc", n) | ("falloc", off, n)
        self.mode = None
        self.dirs = frozenset()
        self.sync = None       # "all" or an inode id
        self.dsync = False
        self.length = 0


class Trace:
    """The run's operations resolved against a model of the two trees: names
    are directory entries of inodes, so a renamed file keeps its data."""

    def __init__(self, roots):
        """Takes the trees as they are before the run."""
        self.roots = roots                  # label -> absolute path
        self.kinds = {}                     # inode id -> "file" | "dir" | "link"
        self.modes = {}
        self.base = {}                      # inode id -> initial bytes or link target
        self.ents = {}                      # dir id -> {name: id}
        self.root_ids = {}
        self.ino = {}                       # st_ino -> live inode id
        self.next_id = 0
        for label, root in roots.items():
            self.root_ids[label] = self._scan(root)
        self.initial_ents = {d: dict(e) for d, e in self.ents.items()}
        self.initial_modes = dict(self.modes)
        self.ops = []
        self.data = b""

    def load(self, trace_path):
        """Reads the recorded calls (and the bytes written, beside them)."""
        with open(trace_path + ".data", "rb") as f:
            self.data = f.read()
        with open(trace_path, encoding="latin-1") as f:
            for n, line in enumerate(f, 1):
                try:
                    self._add(line.rstrip("\n").split(" "))
                except (KeyError, ValueError, IndexError) as e:
                    raise TraceError("trace line %d (%s): %r" % (n, line.strip(), e))

    def _new(self, kind, mode, ino=None, base=None):
        i = self.next_id
        self.next_id += 1
        self.kinds[i] = kind
        self.modes[i] = mode
        if base is not None:
            self.base[i] = base
        if kind == "dir":
            self.ents[i] = {}
        if ino is not None:
            self.ino[ino] = i
        return i

    def _scan(self, root):
        st = os.lstat(root)
        rid = self._new("dir", st.st_mode, st.st_ino)
        stack = [(root, rid)]
        while stack:
            path, did = stack.pop()
            for name in sorted(os.listdir(path)):
                p = os.path.join(path, name)
                st = os.lstat(p)
                if stat.S_ISDIR(st.st_mode):
                    i = self._new("dir", st.st_mode, st.st_ino)
                    stack.append((p, i))
                elif stat.S_ISLNK(st.st_mode):
                    i = self._new("link", st.st_mode, st.st_ino, os.readlink(p))
                else:
                    with open(p, "rb") as f:
                        i = self._new("file", st.st_mode, st.st_ino, f.read())
                self.ents[did][name] = i
        return rid

    def rel(self, path):
        """'app/x/y' for a path under a root, or None."""
        for label, root in self.roots.items():
            if path == root:
                return label
            if path.startswith(root + "/"):
                return label + path[len(root):]
        return None

    def lookup(self, path):
        """(dir id, name) of a path under a root, by the model's names now."""
        rel = self.rel(path)
        if rel is None or "/" not in rel:
            return None
        parts = os.path.normpath(rel).split("/")
        cur = self.root_ids[parts[0]]
        for comp in parts[1:-1]:
            cur = self.ents.get(cur, {}).get(comp)
            if cur is None or self.kinds[cur] != "dir":
                return None
        return cur, parts[-1]

    def _inode(self, ino):
        return self.ino[int(ino)]

    def _parent_dirs(self, path):
        loc = self.lookup(path.replace(" (deleted)", ""))
        return frozenset([loc[0]]) if loc else frozenset()

    def _add(self, f):
        call = f[1]
        a = f[2:]
        if call == "open":
            ino, mode, flags, path = int(a[0]), int(a[1], 8), int(a[2], 16), unescape(a[3])
            if flags & os.O_TMPFILE == os.O_TMPFILE:
                # A file without a name until a link gives it one.
                if self.rel(path.replace(" (deleted)", "")) is None:
                    return
                op = Op(META, "create unnamed %s" % self.rel(path))
                i = self._new("file", mode, ino, b"")
                op.create = (i, "file", mode, None)
                op.inode = i
                self.ops.append(op)
                return
            loc = self.lookup(path)
            if loc is None:
                return
            d, name = loc
            cur = self.ents[d].get(name)
            if cur is None:
                op = Op(META, "create %s" % self.rel(path))
                i = self._new("file", mode, ino, b"")
                op.create = (i, "file", mode, None)
                op.dirents = [(d, name, i)]
                op.inode = i
                op.dirs = frozenset([d])
                self.ents[d][name] = i
                self.ops.append(op)
            else:
                if self.ino.get(ino) != cur:
                    raise TraceError("open of %s: inode %d is not the model's" % (path, ino))
                if flags & os.O_TRUNC:
                    op = Op(META, "truncate %s to 0" % self.rel(path))
                    op.inode = cur
                    op.content = ("trunc", 0)
                    op.dirs = frozenset([d])
                    self.ops.append(op)
        elif call == "write":
            ino, off, n, doff, dsync, path = (int(a[0]), int(a[1]), int(a[2]), int(a[3]),
                                              a[4] == "1", unescape(a[5]))
            if self.rel(path.replace(" (deleted)", "")) is None:
                return
            op = Op(DATA, "write %s [%d+%d]" % (self.rel(path), off, n))
            op.inode = self._inode(ino)
            op.content = ("write", off, doff, n)
            op.dsync = dsync
            op.length = n
            self.ops.append(op)
        elif call in ("trunc", "falloc"):
            path = unescape(a[-1])
            if self.rel(path.replace(" (deleted)", "")) is None:
                return
            i = self._inode(a[0])
            if call == "trunc":
                op = Op(META, "truncate %s to %s" % (self.rel(path), a[1]))
                op.content = ("trunc", int(a[1]))
            else:
                keep = int(a[1]) & 1  # FALLOC_FL_KEEP_SIZE
                op = Op(META, "fallocate %s [%s+%s]" % (self.rel(path), a[2], a[3]))
                op.content = ("falloc", int(a[2]), 0 if keep else int(a[3]))
            op.inode = i
            op.dirs = self._parent_dirs(path)
            self.ops.append(op)
        elif call in ("rename", "link"):
            flags = int(a[0], 16) if call == "rename" else 0
            ino = int(a[-3])
            src, dst = unescape(a[-2]), unescape(a[-1])
            s, t = self.lookup(src), self.lookup(dst)
            if call == "link" and t and ino in self.ino:
                # The source may be a descriptor's name, /proc/self/fd/N.
                s = s or (t[0], None)
                moved = self.ino[ino]
            elif s is None or t is None:
                if s or t:
                    raise TraceError("%s across the watched trees: %s %s" % (call, src, dst))
                return
            else:
                moved = self.ents[s[0]][s[1]]
            op = Op(META, "%s %s -> %s" % (call, self.rel(src) or src, self.rel(dst)))
            if call == "rename" and flags & 2:  # RENAME_EXCHANGE
                other = self.ents[t[0]][t[1]]
                op.dirents = [(s[0], s[1], other), (t[0], t[1], moved)]
            elif call == "rename":
                op.dirents = [(s[0], s[1], None), (t[0], t[1], moved)]
            else:
                op.dirents = [(t[0], t[1], moved)]
            op.dirs = frozenset([s[0], t[0]])
            for d, name, i in op.dirents:
                if i is None:
                    del self.ents[d][name]
                else:
                    self.ents[d][name] = i
            self.ops.append(op)
        elif call in ("unlink", "rmdir"):
            path = unescape(a[0])
            loc = self.lookup(path)
            if loc is None:
                return
            d, name = loc
            if name not in self.ents[d]:
                raise TraceError("%s of %s, which the model does not have" % (call, path))
            op = Op(META, "%s %s" % (call, self.rel(path)))
            op.dirents = [(d, name, None)]
            op.dirs = frozenset([d])
            del self.ents[d][name]
            self.ops.append(op)
        elif call in ("mkdir", "symlink"):
            ino = int(a[0])
            path = unescape(a[2] if call == "mkdir" else a[1])
            loc = self.lookup(path)
            if loc is None:
                return
            d, name = loc
            if call == "mkdir":
                i = self._new("dir", int(a[1], 8), ino)
                op = Op(META, "mkdir %s" % self.rel(path))
                op.create = (i, "dir", int(a[1], 8), None)
            else:
                target = unescape(a[2])
                i = self._new("link", 0o120777, ino, target)
                op = Op(META, "symlink %s" % self.rel(path))
                op.create = (i, "link", 0o120777, target)
            op.dirents = [(d, name, i)]
            op.dirs = frozenset([d])
            self.ents[d][name] = i
            self.ops.append(op)
        elif call == "chmod":
            path = unescape(a[2])
            if self.rel(path.replace(" (deleted)", "")) is None:
                return
            i = self._inode(a[0])
            op = Op(META, "chmod %s %o" % (self.rel(path), int(a[1], 8) & 0o7777))
            op.inode = i
            op.mode = int(a[1], 8)
            op.dirs = self._parent_dirs(path)
            self.modes[i] = op.mode
            self.ops.append(op)
        elif call in ("fsync", "fdatasync"):
            path = unescape(a[1])
            if self.rel(path.replace(" (deleted)", "")) is None:
                return
            op = Op(SYNC, "%s %s" % (call, self.rel(path)))
            op.sync = self._inode(a[0])
            self.ops.append(op)
        elif call in ("syncfs", "sync"):
            op = Op(SYNC, call)
            op.sync = "all"
            self.ops.append(op)
        elif call == "close":
            pass
        else:
            raise TraceError("unknown call %r" % call)

    def signature(self):
        """What must agree between two recordings of the same run."""
        return [(op.kind, re.sub(r"\[.*\]", "", op.desc)) for op in self.ops]

    # --- crash states ------------------------------------------------------

    def replay(self, k, lost=frozenset(), torn=frozenset()):
        """The tree after ops[0:k] less the lost ones (torn writes halved):
        {relative path: ("dir", mode) | ("link", target) | ("file", mode, content key)}."""
        ents = {d: dict(e) for d, e in self.initial_ents.items()}
        modes = dict(self.initial_modes)
        content = {}
        for n in range(k):
            if n in lost:
                continue
            op = self.ops[n]
            if op.kind == SYNC:
                continue
            if op.create:
                i, kind, mode, _ = op.create
                modes[i] = mode
                if kind == "dir":
                    ents[i] = {}
                content[i] = ()
            for d, name, i in op.dirents:
                if i is None:
                    ents[d].pop(name, None)
                else:
                    ents[d][name] = i
            if op.mode is not None:
                modes[op.inode] = op.mode
            if op.content:
                key = (n, True) if n in torn else n
                content[op.inode] = content.get(op.inode, ()) + (key,)
        tree = {}
        for label, rid in self.root_ids.items():
            stack = [(label, rid)]
            seen = {rid}
            while stack:
                path, did = stack.pop()
                for name, i in ents.get(did, {}).items():
                    p = path + "/" + name
                    kind = self.kinds[i]
                    if kind == "dir":
                        tree[p] = ("dir", modes[i] & 0o7777)
                        if i not in seen:
                            seen.add(i)
                            stack.append((p, i))
                    elif kind == "link":
                        tree[p] = ("link", self.base[i])
                    else:
                        tree[p] = ("file", modes[i] & 0o7777, (i, content.get(i, ())))
        return tree

    def file_bytes(self, key):
        i, applied = key
        buf = bytearray(self.base.get(i, b""))
        for a in applied:
            n, torn = a if isinstance(a, tuple) else (a, False)
            c = self.ops[n].content
            if c[0] == "write":
                off, doff, length = c[1], c[2], c[3]
                if torn:
                    length //= 2
                if len(buf) < off:
                    buf.extend(bytes(off - len(buf)))
                buf[off:off + length] = self.data[doff:doff + length]
            elif c[0] == "trunc":
                del buf[c[1]:]
                buf.extend(bytes(c[1] - len(buf)))
            elif c[0] == "falloc" and c[2] and len(buf) < c[1] + c[2]:
                buf.extend(bytes(c[1] + c[2] - len(buf)))
        return bytes(buf)

    def final_tree(self):
        return self.replay(len(self.ops))


def difference(got, want):
    """The first path where two snapshots differ, and how."""
    for k in sorted(set(got) | set(want)):
        a, b = got.get(k), want.get(k)
        if a == b:
            continue
        if a is None or b is None:
            return "%s: %s" % (k, "missing" if a is None else "unexpected")
        if a[0] != b[0]:
            return "%s: a %s, not a %s" % (k, a[0], b[0])
        if a[0] == "link":
            return "%s: link to %r, not %r" % (k, a[1], b[1])
        if a[1] != b[1]:
            return "%s: mode %o, not %o" % (k, a[1], b[1])
        return "%s: %d bytes that differ from the %d expected" % (k, len(a[2]), len(b[2]))
    return None


def verify_replay(trace, roots):
    """The whole trace replayed must give the trees the run left."""
    want = {}
    for label, root in roots.items():
        for rel, node in sweep.snapshot(root).items():
            want[label + "/" + rel] = node
    got = {}
    for rel, node in trace.final_tree().items():
        got[rel] = ("file", node[1], trace.file_bytes(node[2])) if node[0] == "file" else node
    diff = difference(got, want)
    if diff:
        raise TraceError("the recorded calls do not account for the run's result: " + diff)


def tree_key(tree):
    h = hashlib.sha1()
    for p in sorted(tree):
        h.update(repr((p, tree[p])).encode("utf-8", "surrogateescape"))
    return h.hexdigest()


def materialise(trace, tree, roots):
    for label, root in roots.items():
        sweep.make_writable(root)
        for name in os.listdir(root):
            p = os.path.join(root, name)
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p)
            else:
                os.unlink(p)
    first = {}
    dirs = []
    for rel in sorted(tree, key=lambda r: r.count("/")):
        label, sub = rel.split("/", 1)
        p = os.path.join(roots[label], sub)
        node = tree[rel]
        if node[0] == "dir":
            os.mkdir(p, 0o755)
            dirs.append((p, node[1]))
        elif node[0] == "link":
            os.symlink(node[1], p)
        else:
            inode = node[2][0]
            if inode in first:
                os.link(first[inode], p)
                continue
            first[inode] = p
            with open(p, "wb") as f:
                f.write(trace.file_bytes(node[2]))
            os.chmod(p, node[1])
    for p, mode in reversed(dirs):
        os.chmod(p, mode)


# --- choosing the states -----------------------------------------------------


def closed_under_order(ops, pending, kept):
    """Adds to kept every pending operation that must persist before one
    kept: program order holds between operations on different directories."""
    kept = set(kept)
    changed = True
    while changed:
        changed = False
        for b in sorted(kept):
            for a in pending:
                if a >= b:
                    break
                if a not in kept and not (ops[a].dirs & ops[b].dirs):
                    kept.add(a)
                    changed = True
    return kept


def states_at(trace, k, pend_meta, pend_data, fresh, model, rng, cuts, samples):
    """Yields (lost, torn) for the crash before ops[k]."""
    ops = trace.ops
    metas = [frozenset(pend_meta[j:]) for j in range(len(pend_meta) + 1)]
    if model == "weak" and len(pend_meta) > 1:
        seen = set(metas)
        extra = []
        for j in range(2, len(pend_meta) + 1):
            prefix = pend_meta[:j]
            for x in prefix[:-1]:
                kept = set(prefix) - {x}
                if closed_under_order(ops, pend_meta, kept) == kept:
                    extra.append(frozenset(pend_meta) - kept)
        for _ in range(samples):
            kept = {a for a in pend_meta if rng.random() < 0.5}
            extra.append(frozenset(pend_meta) - closed_under_order(ops, pend_meta, kept))
        for m in extra:
            if m not in seen:
                seen.add(m)
                metas.append(m)
    latest = frozenset()  # every pending operation persisted
    for lost_meta in metas:
        # Data never leads the metadata of its own file.
        eligible = {}
        for i, writes in pend_data.items():
            ok = []
            for w in writes:
                blockers = [m for m in lost_meta
                            if ops[m].inode == i and m < w and (ops[m].content or ops[m].create)]
                if blockers:
                    break
                ok.append(w)
            eligible[i] = ok
        blocked = frozenset(w for i, ws in pend_data.items() for w in ws if w not in eligible[i])
        variants = [(), "none"]
        # Every shorter prefix is the newest state of an earlier point, which
        # had its own cuts: cut data finely only with everything persisted.
        if lost_meta == latest:
            per_file = []
            for i, ws in eligible.items():
                if i not in fresh:
                    continue
                for j in range(len(ws)):
                    per_file.append(((i, j, False),))
                    if ops[ws[j]].length > 1:
                        per_file.append(((i, j, True),))
            if len(per_file) > cuts:
                per_file = rng.sample(per_file, cuts)
            variants += per_file
            files = [i for i in eligible if eligible[i]]
            for _ in range(samples if files else 0):
                variants.append(tuple((i, rng.randint(0, len(eligible[i])), rng.random() < 0.3)
                                      for i in files))
        for v in variants:
            lost = set(lost_meta) | blocked
            torn = set()
            if v == "none":
                lost.update(w for ws in eligible.values() for w in ws)
            else:
                for i, j, t in v:
                    ws = eligible[i]
                    lost.update(ws[j:])
                    if t and j < len(ws):
                        lost.discard(ws[j])
                        torn.add(ws[j])
            yield frozenset(lost), frozenset(torn)


def explore(trace, model, points, cuts, samples, seed):
    """{tree key: (k, lost, torn)} for the first state of each tree, and the
    number of (point, state) pairs."""
    ops = trace.ops
    rng = random.Random(seed)
    pend_meta = []
    pend_data = {}
    since_point = set()  # files written since the last point explored
    since_sync = set()   # files written since the last sync of any kind
    found = {}
    explored = 0
    for k in range(len(ops) + 1):
        if k > 0:
            op = ops[k - 1]
            if op.kind == META:
                pend_meta.append(k - 1)
            elif op.kind == DATA:
                since_point.add(op.inode)
                since_sync.add(op.inode)
                if op.dsync:
                    pend_meta = []
                    pend_data.pop(op.inode, None)
                else:
                    pend_data.setdefault(op.inode, []).append(k - 1)
            else:
                pend_meta = []
                since_sync = set()
                if op.sync == "all":
                    pend_data = {}
                else:
                    pend_data.pop(op.sync, None)
        if k not in points:
            continue
        seen_here = set()
        states = states_at(trace, k, pend_meta, pend_data, since_point | since_sync, model, rng,
                           cuts, samples)
        since_point = set()
        for lost, torn in states:
            if (lost, torn) in seen_here:
                continue
            seen_here.add((lost, torn))
            explored += 1
            key = tree_key(trace.replay(k, lost, torn))
            found.setdefault(key, (k, lost, torn))
    return found, explored


# --- running ---------------------------------------------------------------


class Workspace:
    """One directory pair that a worker records in and materialises into: the
    application directory keeps its inode (the journal names it)."""

    def __init__(self, args, base, case):
        self.args = args
        self.case = case
        self.dir = tempfile.mkdtemp(prefix="w-", dir=base)
        self.roots = {"app": os.path.join(self.dir, "app"), "upd": os.path.join(self.dir, "upd")}
        shutil.copytree(case.old, self.roots["app"], symlinks=True)
        os.makedirs(self.roots["upd"])
        shutil.copy(case.archive, os.path.join(self.roots["upd"], "update.var"))
        self.trace = self.record()

    def env(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "LD_PRELOAD")}
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0"
        return env

    def run(self, env):
        p = subprocess.run([self.args.updater, self.roots["upd"], self.roots["app"]], env=env,
                           cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           timeout=120)
        return p.returncode

    def record(self):
        path = os.path.join(self.dir, "trace")
        trace = Trace(dict(self.roots))
        env = self.env()
        env.update(LD_PRELOAD=self.args.recorder, VESK_TRACE=path)
        rc = self.run(env)
        if rc != 0:
            raise TraceError("recording run exited with %d" % rc)
        trace.load(path)
        verify_replay(trace, self.roots)
        return trace

    def check(self, k, lost, torn):
        """None when the state recovers, else what is wrong."""
        trace = self.trace
        materialise(trace, trace.replay(k, lost, torn), self.roots)
        app, upd = self.roots["app"], self.roots["upd"]
        before = self.case.status(upd)
        # What an application reads after the power cut: no status, or a
        # whole one; never an empty or partial file.
        if before is not None and not re.fullmatch(rb"(succeeded|failed: [0-9]+)\n", before):
            return "update.status after the power cut is %r" % before
        self.run(self.env())
        status = self.case.status(upd)
        snap = sweep.snapshot(app)
        if status == b"succeeded\n":
            want = self.case.new_snap
        elif status is not None and status.startswith(b"failed: "):
            want = self.case.old_snap
        else:
            return "status after re-run %r" % status
        diff = difference(snap, want)
        if diff:
            diff += " (the %s version expected)" % ("new" if want is self.case.new_snap else "old")
        how = "re-run (status before it %r)" % before
        if diff:
            return "%s, status %r: %s" % (how, status, diff)
        left = sweep.leftovers(app, upd)
        if left:
            return "%s, status %r, left behind: %s" % (how, status, ", ".join(left[:4]))
        return None


_worker = None


def worker_init(args, base, signature):
    global _worker
    case = Case(args, base)
    _worker = Workspace(args, base, case)
    if _worker.trace.signature() != signature:
        raise TraceError("a second recording of the same update made other calls")


def worker_check(state):
    return state, _worker.check(*state)


class Case(sweep.Case):
    def __init__(self, args, work):
        self.src = tempfile.mkdtemp(prefix="src-", dir=work)
        super().__init__(args, self.src)


def backup_order_faults(trace):
    """Operations that give a name another file while the move of the file
    that had it to its backup may not yet be on disk (a move back of that
    same file is harmless)."""
    faults = []
    moved = {}  # (dir, name) -> (index of its unsynced move to the backup, inode)
    for n, op in enumerate(trace.ops):
        if op.kind == SYNC or (op.kind == DATA and op.dsync):
            moved = {}
            continue
        if op.kind != META:
            continue
        for d, name, i in op.dirents:
            if i is not None and (d, name) in moved and moved[(d, name)][1] != i:
                m = moved[(d, name)][0]
                faults.append("#%d %s before a sync after #%d %s"
                              % (n, op.desc, m, trace.ops[m].desc))
        if op.desc.startswith("rename ") and op.desc.endswith(".vesk-backup"):
            (d, name, _), (_, _, inode) = op.dirents[0], op.dirents[1]
            moved[(d, name)] = (n, inode)
    return faults


def check_backup_order(args, base):
    case = Case(args, base)
    ws = Workspace(args, base, case)
    faults = backup_order_faults(ws.trace)
    moves = sum(1 for op in ws.trace.ops
                if op.desc.startswith("rename ") and op.desc.endswith(".vesk-backup"))
    print("crashsim: %s update: %d moves to backups, %d new entries at a moved name before a "
          "sync" % (workload(args), moves, len(faults)))
    for f in faults[:args.show]:
        print("UNORDERED " + f)
    print("%d passed, %d failed" % (0 if faults else 1, 1 if faults else 0))
    return 1 if faults else 0


def describe(trace, k, lost, torn):
    parts = []
    for n in sorted(lost):
        parts.append("lost #%d %s" % (n, trace.ops[n].desc))
    for n in sorted(torn):
        parts.append("torn #%d %s" % (n, trace.ops[n].desc))
    at = "#%d %s" % (k, trace.ops[k].desc) if k < len(trace.ops) else "the end"
    return "crash before %s; %s" % (at, "; ".join(parts) or "nothing lost")


def command(args, model, k, lost, torn):
    cmd = ["python3", os.path.relpath(os.path.abspath(__file__)), "--updater", args.updater,
           "--recorder", args.recorder, "--kind", args.kind]
    if args.failing:
        cmd.append("--failing")
    cmd += ["--model", model, "--point", str(k)]
    if lost:
        cmd += ["--lose", ",".join(map(str, sorted(lost)))]
    if torn:
        cmd += ["--tear", ",".join(map(str, sorted(torn)))]
    return " ".join(cmd)


def workload(args):
    return ("failing " if args.failing else "") + args.kind


def one_state(args, base):
    case = Case(args, base)
    ws = Workspace(args, base, case)
    lost = frozenset(int(x) for x in args.lose.split(",") if x)
    torn = frozenset(int(x) for x in args.tear.split(",") if x)
    if args.point > len(ws.trace.ops) or any(n >= args.point for n in lost | torn):
        print("crashsim: the trace has %d operations; --lose and --tear must name ones before "
              "--point" % len(ws.trace.ops))
        return 2
    print("crashsim: %s update, %s" % (workload(args), describe(ws.trace, args.point, lost, torn)))
    if args.keep:
        materialise(ws.trace, ws.trace.replay(args.point, lost, torn), ws.roots)
        os.makedirs(args.keep)
        for label, root in ws.roots.items():
            shutil.copytree(root, os.path.join(args.keep, label), symlinks=True)
        print("crashsim: the crash state (application and update directory) copied to %s"
              % args.keep)
    problem = ws.check(args.point, lost, torn)
    print("crashsim: " + (problem or "recovers"))
    print("%d passed, %d failed" % (0 if problem else 1, 1 if problem else 0))
    return 1 if problem else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("\n\n", 1)[1])
    ap.add_argument("--updater", required=True)
    ap.add_argument("--recorder", required=True, help="the tracerecord preload library")
    ap.add_argument("--kind", choices=["partial", "complete"], default="partial")
    ap.add_argument("--failing", action="store_true",
                    help="the update ends with an action that fails")
    ap.add_argument("--model", choices=["ext4", "weak", "both"], default="ext4")
    ap.add_argument("--stride", type=int, default=1,
                    help="explore every STRIDE-th trace point only (a short run)")
    ap.add_argument("--offset", type=int, default=0, help="with --stride: which point of each")
    ap.add_argument("--limit", type=int, default=0,
                    help="run at most this many distinct trees per model, spread over the run")
    ap.add_argument("--cuts", type=int, default=24,
                    help="data cuts per point and metadata state before sampling")
    ap.add_argument("--samples", type=int, default=4,
                    help="random states per point and metadata state")
    ap.add_argument("--seed", type=int, default=19)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--show", type=int, default=30, help="broken states to print per model")
    ap.add_argument("--point", type=int, help="check one state: the crash before this operation")
    ap.add_argument("--lose", default="", help="with --point: operations that did not persist")
    ap.add_argument("--tear", default="", help="with --point: writes only half persisted")
    ap.add_argument("--keep", help="with --point: copy the crash state here, before the re-run")
    ap.add_argument("--ending", action="store_true",
                    help="also explore every point from the status write to the journal's "
                         "removal, whatever --stride and --limit say")
    ap.add_argument("--backup-order", action="store_true",
                    help="check only that no new entry takes a moved file's name before a sync")
    args = ap.parse_args()
    args.signed = False  # the sweeps' unsigned updates
    args.updater = os.path.abspath(args.updater)
    args.recorder = os.path.abspath(args.recorder)
    os.umask(0o022)
    base = tempfile.mkdtemp(prefix="crashsim-")
    try:
        if args.backup_order:
            return check_backup_order(args, base)
        if args.point is not None:
            return one_state(args, base)
        return explore_all(args, base)
    except TraceError as e:
        print("crashsim: %s" % e)
        return 2
    finally:
        sweep.make_writable(base, quiet=True)
        shutil.rmtree(base, ignore_errors=True)


def ending_points(trace):
    """Every trace point from the first write of update.status to the one
    after the journal's removal: where the run's result and its outcome
    record must stand in for the journal."""
    ops = trace.ops
    first = next((k for k, op in enumerate(ops) if "update.status" in op.desc), None)
    gone = [k for k, op in enumerate(ops) if op.desc.startswith("unlink ")
            and op.desc.endswith("/update.journal")]
    if first is None or not gone:
        raise TraceError("the recorded run writes no update.status or removes no journal")
    return set(range(first, gone[-1] + 2))


def explore_all(args, base):
    case = Case(args, base)
    ws = Workspace(args, base, case)
    trace = ws.trace
    n = len(trace.ops)
    points = set(range(args.offset % args.stride, n + 1, args.stride)) | {n}
    ending = ending_points(trace) if args.ending else set()
    points |= ending
    models = ["ext4", "weak"] if args.model == "both" else [args.model]
    counts = {kind: sum(1 for op in trace.ops if op.kind == kind) for kind in (META, DATA, SYNC)}
    print("crashsim: %s update: %d operations (%d metadata, %d data, %d syncs); %d trace points"
          % (workload(args), n, counts[META], counts[DATA], counts[SYNC], len(points)))
    results = {}
    total_pass = total_fail = 0
    for model in models:
        found, explored = explore(trace, model, points, args.cuts, args.samples, args.seed)
        if args.limit and len(found) > args.limit:
            # Spread over the run: every m-th state in the order of the points;
            # the ending's states all stay.
            order = sorted(found, key=lambda x: (found[x][0], sorted(found[x][1]),
                                                 sorted(found[x][2])))
            keep = {order[i * len(order) // args.limit] for i in range(args.limit)}
            keep |= {key for key in found if found[key][0] in ending}
            found = {key: found[key] for key in order if key in keep}
        todo = [key for key in found if key not in results]
        states = {key: found[key] for key in todo}
        if args.jobs <= 1:
            for key in todo:
                results[key] = ws.check(*states[key])
        else:
            by_state = {v: k for k, v in states.items()}
            try:
                with concurrent.futures.ProcessPoolExecutor(
                        args.jobs, initializer=worker_init,
                        initargs=(args, base, trace.signature())) as pool:
                    for state, problem in pool.map(worker_check, list(states.values()),
                                                   chunksize=4):
                        results[by_state[state]] = problem
            except concurrent.futures.process.BrokenProcessPool:
                raise TraceError("a worker could not record the update (see above)")
        broken = [key for key in found if results[key]]
        print("crashsim: model %s, %s update: %d crash states explored, %d distinct trees%s, "
              "%d broken" % (model, workload(args), explored, len(found),
                             " run" if args.limit else "", len(broken)))
        # The simplest states first: the fewest operations lost.
        broken.sort(key=lambda x: (len(found[x][1]) + len(found[x][2]), found[x][0]))
        for key in broken[:args.show]:
            k, lost, torn = found[key]
            print("BROKEN %s: %s" % (describe(trace, k, lost, torn), results[key]))
            print("  reproduce: " + command(args, model, k, lost, torn))
        if len(broken) > args.show:
            print("crashsim: %d more broken states not shown" % (len(broken) - args.show))
        by_problem = {}
        for key in broken:
            by_problem[results[key]] = by_problem.get(results[key], 0) + 1
        for problem, count in sorted(by_problem.items(), key=lambda x: -x[1]):
            print("crashsim: %d broken: %s" % (count, problem))
        total_pass += len(found) - len(broken)
        total_fail += len(broken)
    print("%d passed, %d failed" % (total_pass, total_fail))
    return 0 if total_fail == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
