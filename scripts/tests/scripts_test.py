#!/usr/bin/env python3
"""Runs scripts/test in a copy of the scripts with stand-in cmake and ctest
programs that log their calls and fail on request, and checks which suites it
runs on each answer of the i386 probe, the line it prints, its summary and its
exit status; and the probe itself. With --demo, runs scripts/demo --no-build
on the release build of this tree, forced to the fallback and as the probe
decides."""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FALLBACK_LINE = ("the i386 suite was built and statically checked but not run; "
                 "the release suite runs in its place")

FAKE_CMAKE = """#!/bin/sh
echo "cmake $*" >>"$FAKE_LOG"
case " $* " in *" --build --preset "*)
  preset=$(echo "$*" | sed 's/.*--preset \\([^ ]*\\).*/\\1/')
  case " $FAKE_FAIL " in *" build:$preset "*) exit 1 ;; esac ;;
esac
exit 0
"""
FAKE_CTEST = """#!/bin/sh
echo "ctest $*" >>"$FAKE_LOG"
preset=$(echo "$*" | sed 's/.*--preset \\([^ ]*\\).*/\\1/')
case " $FAKE_FAIL " in *" ctest:$preset "*) exit 8 ;; esac
exit 0
"""

failures = []


def check(ok, what, detail=""):
    if not ok:
        failures.append(what)
        print(f"scripts_test: FAILED: {what}\n{detail}", flush=True)


def write(path, text, mode=0o755):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def make_tree(work):
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "scripts"))
    for name in ("test", "i386-probe"):
        shutil.copy2(os.path.join(ROOT, "scripts", name), os.path.join(tree, "scripts", name))
    write(os.path.join(tree, "scripts/install-deps"), "#!/bin/sh\nexit 0\n")
    fake = os.path.join(work, "fakebin")
    write(os.path.join(fake, "cmake"), FAKE_CMAKE)
    write(os.path.join(fake, "ctest"), FAKE_CTEST)
    return tree, fake


def build_archprobe(tree):
    """The i386 build's archprobe, compiled here; False without a 32-bit compiler."""
    out = os.path.join(tree, "build/i386/libexec/vesk/archprobe")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    r = subprocess.run(["cc", "-m32", "-o", out, os.path.join(ROOT, "cmake/host/archprobe.c")],
                       capture_output=True, text=True)
    return r.returncode == 0


def run_test_script(tree, fake, log, fail="", assume_no=True):
    env = dict(os.environ, PATH=fake + ":" + os.environ["PATH"], FAKE_LOG=log, FAKE_FAIL=fail,
               VESK_JOBS="2")
    env.pop("VESK_ASSUME_NO_I386", None)
    if assume_no:
        env["VESK_ASSUME_NO_I386"] = "1"
    if os.path.exists(log):
        os.unlink(log)
    r = subprocess.run([os.path.join(tree, "scripts/test")], capture_output=True, text=True,
                       env=env)
    calls = open(log).read().splitlines() if os.path.exists(log) else []
    ctest = [c for c in calls if c.startswith("ctest ")]
    return r, ctest


def ctest_runs(ctest):
    """(preset, label or None) of every ctest call."""
    runs = []
    for call in ctest:
        words = call.split()
        preset = words[words.index("--preset") + 1]
        label = words[words.index("-L") + 1] if "-L" in words else None
        runs.append((preset, label))
    return runs


def test_scripts_test(work):
    tree, fake = make_tree(work)
    log = os.path.join(work, "calls.log")
    have_probe = build_archprobe(tree)

    # Forced fallback: static i386 checks, the release suite in place of the
    # i386 suite, asan; one line saying so; exit status from the suites.
    cases = [
        ("", 0, [("i386", "static"), ("release", None), ("asan", None)]),
        ("ctest:release", 1, [("i386", "static"), ("release", None), ("asan", None)]),
        ("ctest:i386", 1, [("i386", "static"), ("release", None), ("asan", None)]),
        ("build:asan", 1, [("i386", "static"), ("release", None)]),
        ("build:release ctest:asan", 1, [("i386", "static"), ("asan", None)]),
    ]
    for fail, want_status, want_runs in cases:
        r, ctest = run_test_script(tree, fake, log, fail)
        what = f"forced fallback, failing {fail or 'nothing'}"
        out = r.stdout + r.stderr
        check(r.returncode == want_status, f"{what}: exit status {r.returncode}", out)
        check(ctest_runs(ctest) == want_runs, f"{what}: ran {ctest_runs(ctest)}", out)
        check("VESK_ASSUME_NO_I386=1: taking this kernel for one that does not run 32-bit x86 "
              "programs: " + FALLBACK_LINE in r.stdout, f"{what}: the fallback line", out)
        check("i386 suite: NOT RUN" in r.stdout, f"{what}: summary names the suite not run", out)
        for preset, label in want_runs:
            title = {("i386", "static"): "i386 static checks",
                     ("release", None): "release suite (in place of the i386 suite)",
                     ("asan", None): "asan suite"}[(preset, label)]
            failed = f"ctest:{preset}" in fail
            check(f"{title}: {'FAILED' if failed else 'passed'}" in r.stdout,
                  f"{what}: summary line of {title}", out)

    # As the probe answers on this host.
    if have_probe:
        probe = subprocess.run([os.path.join(tree, "scripts/i386-probe")], capture_output=True,
                               text=True, env={k: v for k, v in os.environ.items()
                                               if k != "VESK_ASSUME_NO_I386"})
        r, ctest = run_test_script(tree, fake, log, assume_no=False)
        out = r.stdout + r.stderr
        check(r.returncode == 0, f"probe's answer {probe.stdout.strip()}: exit status", out)
        if probe.returncode == 0:
            check(ctest_runs(ctest) == [("i386", None), ("release", "tools"), ("asan", None)],
                  f"i386 host: ran {ctest_runs(ctest)}", out)
            check(FALLBACK_LINE not in out, "i386 host: no fallback line", out)
        else:
            check(ctest_runs(ctest) == [("i386", "static"), ("release", None), ("asan", None)],
                  f"no-i386 host: ran {ctest_runs(ctest)}", out)
            reason = probe.stdout.strip()[len("no: "):]
            check(f"scripts/test: {reason}: {FALLBACK_LINE}\n" in r.stdout or
                  f"scripts/test: this kernel does not run 32-bit x86 programs itself: {reason}: "
                  f"{FALLBACK_LINE}\n" in r.stdout, "no-i386 host: the fallback line", out)

    # No probe program (a failed i386 build): the probe cannot tell, the run fails.
    shutil.rmtree(os.path.join(tree, "build"))
    r, ctest = run_test_script(tree, fake, log, "build:i386", assume_no=False)
    check(r.returncode == 1 and "could not tell" in r.stderr and
          "the i386 build failed and its suite was not run; the release suite runs in its place"
          in r.stdout and ctest_runs(ctest) == [("release", None), ("asan", None)],
          f"failed i386 build: status {r.returncode}, ran {ctest_runs(ctest)}", r.stdout + r.stderr)


def test_probe(work):
    probe = os.path.join(ROOT, "scripts/i386-probe")
    env = dict(os.environ, VESK_ASSUME_NO_I386="1")
    r = subprocess.run([probe, "/bin/sh"], capture_output=True, text=True, env=env)
    check(r.returncode == 1 and r.stdout == "no: VESK_ASSUME_NO_I386=1 is set\n",
          "probe: VESK_ASSUME_NO_I386=1 answers no", repr(r))
    env.pop("VESK_ASSUME_NO_I386")
    native = os.path.realpath(sys.executable)
    for program, message in ((native, "not a 32-bit x86 ELF program"),
                             (os.path.join(work, "missing"), "no such file")):
        r = subprocess.run([probe, program], capture_output=True, text=True, env=env)
        check(r.returncode == 2 and message in r.stderr, f"probe of {program}", repr(r))
    # A 32-bit program the kernel refuses is never handed to a shell instead.
    fake = os.path.join(work, "i386-shell-script")
    with open(fake, "wb") as f:
        f.write(b"\x7fELF\x01\x01\x01" + b"\0" * 11 + b"\x03\x00" + b"\0" * 40)
    os.chmod(fake, 0o755)
    r = subprocess.run([probe, fake], capture_output=True, text=True, env=env)
    check(r.returncode == 1 and r.stdout.startswith("no: "), "probe of a broken i386 file",
          repr(r))

    # An enabled binfmt_misc entry for i386 ELF programs means an emulator would
    # run them: "no" before anything runs. Entries for other machines, disabled
    # entries and a disabled binfmt_misc do not count.
    misc = os.path.join(work, "binfmt_misc")
    os.makedirs(misc)
    i386_magic = ("magic 7f454c4601010100000000000000000002000300\n"
                  "mask fffffffffffefe00fffffffffffffffffeffffff\n")
    arm_magic = ("magic 7f454c4601010100000000000000000002002800\n"
                 "mask ffffffffffffff00fffffffffffffffffeffffff\n")

    def entry(name, state, magic):
        with open(os.path.join(misc, name), "w") as f:
            f.write(f"{state}\ninterpreter /usr/libexec/qemu-binfmt/{name}\nflags: F\noffset 0\n"
                    + magic)

    cases = [("enabled", [("qemu-arm", "enabled", arm_magic), ("qemu-i386", "disabled", i386_magic)],
              None),
             ("disabled", [("qemu-i386", "enabled", i386_magic)], None),
             ("enabled", [("qemu-arm", "enabled", arm_magic), ("qemu-i386", "enabled", i386_magic)],
              "no: binfmt_misc entry qemu-i386 hands i386 programs to "
              "/usr/libexec/qemu-binfmt/qemu-i386, an emulator, not the kernel\n")]
    for status, entries, want in cases:
        for name in os.listdir(misc):
            os.unlink(os.path.join(misc, name))
        with open(os.path.join(misc, "status"), "w") as f:
            f.write(status + "\n")
        open(os.path.join(misc, "register"), "w").close()
        for e in entries:
            entry(*e)
        r = subprocess.run([probe, fake], capture_output=True, text=True,
                           env=dict(env, VESK_BINFMT_MISC=misc))
        what = f"probe with binfmt_misc {status}, entries {[e[:2] for e in entries]}"
        if want:
            check(r.returncode == 1 and r.stdout == want, what, repr(r))
        else:
            check("binfmt_misc" not in r.stdout, what, repr(r))


def test_demo(work):
    demo = os.path.join(ROOT, "scripts/demo")
    base = {k: v for k, v in os.environ.items() if k != "VESK_ASSUME_NO_I386"}
    native = os.path.join(ROOT, "build/release/bin/updater")
    i386 = os.path.join(ROOT, "build/i386/bin/updater")
    probe = subprocess.run([os.path.join(ROOT, "scripts/i386-probe")], capture_output=True,
                           text=True, env=base)
    for forced in (True, False):
        env = dict(base, TMPDIR=work)
        if forced:
            env["VESK_ASSUME_NO_I386"] = "1"
        r = subprocess.run([demo, "--no-build"], capture_output=True, text=True, env=env)
        want = i386 if probe.returncode == 0 and not forced else native
        what = f"demo ({'forced fallback' if forced else 'probe: ' + probe.stdout.strip()})"
        check(r.returncode == 0, f"{what}: exit status {r.returncode}", r.stdout + r.stderr)
        check(f"applied with:    {want}\n" in r.stdout, f"{what}: applied with {want}", r.stdout)
        check("result equals version 2: yes" in r.stdout, f"{what}: result", r.stdout)
        check("vesk-fetch exit: 0" in r.stdout, f"{what}: fetched and applied the shipped update",
              r.stdout)
        if want == native:
            check("the native updater of the release build" in r.stdout,
                  f"{what}: says it used the native updater", r.stdout)


def main():
    work = tempfile.mkdtemp(prefix="vesk-scripts-")
    try:
        if sys.argv[1:] == ["--demo"]:
            test_demo(work)
        else:
            test_probe(work)
            test_scripts_test(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("scripts_test:", "FAILED" if failures else "ok", f"({len(failures)} failures)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
