#!/usr/bin/env python3
"""Installs the delivery, stand-ins and tools components of a build into a
temporary folder, as a vendor would, and checks them with readelf: exactly the
expected files, the build's ELF class and machine, no run path into the build
tree, only system libraries and stand-in sonames as NEEDED, the plug-ins'
single export, the glue archives' members, headers that compile and link
against the archives, and the CPack tarballs with the same contents. Runs
none of the build's programs unless they are native."""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile

DELIVERY = {
    "bin/updater", "bin/updater.ini", "bin/updater.png", "bin/vesk-fetch",
    "bin/flowprobe", "bin/mailwatch", "bin/attrdecode", "bin/buildtag",
    "lib/test.so", "lib/snaplabel.so",
    "lib/libvesk_glue.a", "lib/libvesk_registry.a",
    "include/TandrilGlue.h", "include/GenericClassInfo.h", "include/qxHashKeys.h",
    "include/qxProxyRelease.h", "include/qxTObserverArray_base.h", "include/regpaths.h",
}
DELIVERY_ELF = {"bin/updater", "bin/vesk-fetch", "bin/flowprobe", "bin/mailwatch", "bin/attrdecode",
                "bin/buildtag", "lib/test.so", "lib/snaplabel.so"}
STAND_IN_LIBS = {"libquire.so", "libcellar.so", "libostrel_support.so",
                 "libostrel_mailstore.so", "libdunlin.so", "libkiln.so"}
STAND_INS_REQUIRED = ({"stand-ins/lib/" + n for n in STAND_IN_LIBS} |
                      {"stand-ins/lib/libkiln_glue.a", "stand-ins/bin/dunlin-host",
                       "stand-ins/include/TandrilFunctions.h", "stand-ins/include/qxCore.h",
                       "stand-ins/include/dunlin/dunlin.h"})
TOOLS = {"bin/mkupdate", "bin/var", "bin/vbdiff", "bin/vbpatch", "bin/vesk-release",
         "libexec/vesk/updater", "libexec/vesk/i386-probe"}
TOOLS_ELF = TOOLS - {"libexec/vesk/i386-probe"}
GLUE_MEMBERS = ["handoff.o", "iterfix.o", "mixkeys.o", "rtbinder.o", "typemeta.o"]
REGISTRY_MEMBERS = ["regpaths.o", "regstate.o"]

errors = []


def fail(text):
    errors.append(text)
    print("check_install_trees: " + text, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def files_under(root):
    found = set()
    for base, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(base, name), root))
    return found


def elf_header(path):
    with open(path, "rb") as f:
        head = f.read(20)
    if head[:4] != b"\x7fELF":
        return None
    return {1: 32, 2: 64}.get(head[4]), int.from_bytes(head[18:20], "little")


def dynamic(path):
    """NEEDED names, RPATH/RUNPATH entries and SONAME from readelf -d."""
    needed, paths, soname = [], [], None
    for line in run(["readelf", "-dW", path]).splitlines():
        if "(NEEDED)" in line:
            needed.append(line.split("[", 1)[1].rstrip("]"))
        elif "(RPATH)" in line or "(RUNPATH)" in line:
            paths += line.split("[", 1)[1].rstrip("]").split(":")
        elif "(SONAME)" in line:
            soname = line.split("[", 1)[1].rstrip("]")
    return needed, paths, soname


def system_library(name, bits):
    triplet = "i386-linux-gnu" if bits == 32 else "x86_64-linux-gnu"
    dirs = [f"/lib/{triplet}", f"/usr/lib/{triplet}", "/lib", "/usr/lib"]
    dirs += ["/lib32", "/usr/lib32"] if bits == 32 else ["/lib64", "/usr/lib64"]
    for d in dirs:
        path = os.path.join(d, name)
        if os.path.isfile(path) and (elf_header(path) or (None,))[0] == bits:
            return path
    return None


def check_elf(root, rel, bits, build, allowed_sonames, allow_origin):
    path = os.path.join(root, rel)
    header = elf_header(path)
    want_machine = 3 if bits == 32 else 62
    if header != (bits, want_machine):
        fail(f"{rel}: ELF class/machine {header}, want ({bits}, {want_machine})")
        return
    needed, paths, _ = dynamic(path)
    for p in paths:
        if build in p or os.path.realpath(build) in p:
            fail(f"{rel}: run path {p} names the build tree")
        elif not (allow_origin and p.startswith("$ORIGIN")):
            fail(f"{rel}: unexpected run path {p}")
    for name in needed:
        if name in allowed_sonames:
            continue
        if system_library(name, bits) is None:
            fail(f"{rel}: NEEDED {name} is neither a system library nor a stand-in's soname")


def defined_dynamic_symbols(path):
    names = set()
    for line in run(["readelf", "--dyn-syms", "-W", path]).splitlines():
        f = line.split()
        if len(f) >= 8 and f[0].rstrip(":").isdigit() and f[6] != "UND" and \
                f[4] in ("GLOBAL", "WEAK") and f[3] != "NOTYPE":
            names.add(f[7].split("@")[0])
    return names


def archive_members(path):
    return sorted(run(["ar", "t", path]).split())


def check_archive_classes(path, bits, rel):
    classes = {line.split(":", 1)[1].strip() for line in run(["readelf", "-h", path]).splitlines()
               if line.strip().startswith("Class:")}
    if classes != {f"ELF{bits}"}:
        fail(f"{rel}: member classes {sorted(classes)}, want ELF{bits}")


GLUE_PROGRAM = r"""
#include "TandrilGlue.h"
#include "GenericClassInfo.h"
#include "qxHashKeys.h"
#include "qxProxyRelease.h"
#include "qxTObserverArray_base.h"
#include "regpaths.h"

int main(int argc, char** argv) {
  if (argc > 5) {
    TandrilGlueLoad(argv[1], nullptr);
    TandrilGlueUnload();
    TandrilGlueLoadKilnFunctions(nullptr);
    QX_ProxyRelease(nullptr, nullptr, false);
    vr_findGlobalRegName();
    return static_cast<int>(HashString(argv[0])) + (vr_findVerRegName() != nullptr);
  }
  return 0;
}
"""


def check_glue_headers(root, work, args):
    """A program that uses the glue builds from the delivered headers and
    archives, with the stand-in runtime's headers and glue library."""
    src = os.path.join(work, "uses_glue.cc")
    with open(src, "w") as f:
        f.write(GLUE_PROGRAM)
    out = os.path.join(work, "uses_glue")
    cmd = [args.cxx, *shlex.split(args.cxxflags), "-std=c++17",
           "-I", os.path.join(root, "include"), "-I", os.path.join(root, "stand-ins/include"),
           "-I", "/usr/include/nspr", src, "-o", out,
           os.path.join(root, "lib/libvesk_glue.a"), os.path.join(root, "lib/libvesk_registry.a"),
           os.path.join(root, "stand-ins/lib/libkiln_glue.a"),
           "-lplds4", "-lplc4", "-lnspr4", "-ldl", "-lpthread"]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        fail("a program using the delivered glue headers and archives does not build:\n"
             + " ".join(cmd) + "\n" + r.stderr[-3000:])
    elif elf_header(out) is None or elf_header(out)[0] != args.bits:
        fail(f"the glue program built as {elf_header(out)}, not ELF{args.bits}")


def install(args, component, prefix):
    subprocess.run([args.cmake, "--install", args.build, "--component", component,
                    "--prefix", prefix], check=True, capture_output=True, text=True)


def check_delivery(args, work):
    root = os.path.join(work, "i386")
    install(args, "delivery", root)
    got = files_under(root)
    for missing in sorted(DELIVERY - got):
        fail(f"delivery: {missing} is missing")
    for extra in sorted(got - DELIVERY):
        fail(f"delivery: {extra} is not a deliverable")

    install(args, "stand-ins", root)
    stand_ins = files_under(root) - got
    for rel in sorted(stand_ins):
        if not rel.startswith("stand-ins/"):
            fail(f"stand-ins: {rel} lies outside stand-ins/")
    for missing in sorted(STAND_INS_REQUIRED - stand_ins):
        fail(f"stand-ins: {missing} is missing")
    sonames = set()
    for name in STAND_IN_LIBS:
        path = os.path.join(root, "stand-ins/lib", name)
        if os.path.exists(path):
            sonames.add(dynamic(path)[2] or name)
            check_elf(root, "stand-ins/lib/" + name, args.bits, args.build, sonames | STAND_IN_LIBS,
                      allow_origin=True)

    for rel in sorted(DELIVERY_ELF & got):
        check_elf(root, rel, args.bits, args.build, sonames, allow_origin=False)
    for rel in ("lib/test.so", "lib/snaplabel.so"):
        if rel in got:
            exported = defined_dynamic_symbols(os.path.join(root, rel))
            if exported != {"dunlin_init_module"}:
                fail(f"{rel} exports {sorted(exported)}, want only dunlin_init_module")
    for rel, want in (("lib/libvesk_glue.a", GLUE_MEMBERS),
                      ("lib/libvesk_registry.a", REGISTRY_MEMBERS)):
        if rel in got:
            members = archive_members(os.path.join(root, rel))
            if members != want:
                fail(f"{rel}: members {members}, want {want}")
            check_archive_classes(os.path.join(root, rel), args.bits, rel)
    if {"lib/libvesk_glue.a", "stand-ins/lib/libkiln_glue.a"} <= got | stand_ins:
        check_glue_headers(root, work, args)

    # Native builds: a deliverable runs against the stand-ins alone, as the
    # README tells (never a 32-bit program here: this check stays static).
    if args.bits == 64 and "bin/buildtag" in got:
        env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(root, "stand-ins/lib"))
        r = subprocess.run([os.path.join(root, "bin/buildtag")], capture_output=True, text=True,
                           env=env)
        if r.returncode != 0 or "Dunlin" not in r.stdout:
            fail(f"bin/buildtag against the stand-ins: status {r.returncode}, "
                 f"output {r.stdout!r} {r.stderr[-500:]!r}")
    return got, stand_ins


def check_tools(args, work):
    root = os.path.join(work, "tools")
    install(args, "tools", root)
    got = files_under(root)
    for missing in sorted(TOOLS - got):
        fail(f"tools: {missing} is missing")
    for extra in sorted(got - TOOLS):
        fail(f"tools: {extra} does not belong to the vendor tools")
    for rel in sorted(TOOLS_ELF & got):
        check_elf(root, rel, args.bits, args.build, set(), allow_origin=False)
    if args.bits != 64 or not TOOLS <= got:
        return got
    # The installed mkupdate checks with the updater of its own tree, and says so.
    tree = os.path.join(work, "app")
    os.makedirs(os.path.join(tree, "bin"))
    with open(os.path.join(tree, "bin/hello.txt"), "w") as f:
        f.write("hello\n")
    r = subprocess.run([os.path.join(root, "bin/mkupdate"), "-q", "--to", tree,
                        "-o", os.path.join(work, "complete.var"), "--check"],
                       capture_output=True, text=True)
    want = "--check runs the native updater " + os.path.join(root, "libexec/vesk/updater")
    if r.returncode != 0 or want not in r.stderr:
        fail(f"installed mkupdate --check: status {r.returncode}, stderr {r.stderr!r}, "
             f"want {want!r}")
    return got


def check_packages(args, work, trees):
    out = os.path.join(work, "packages")
    subprocess.run([args.cpack, "--config", os.path.join(args.build, "CPackConfig.cmake"),
                    "-B", out], check=True, capture_output=True, text=True)
    made = sorted(n for n in os.listdir(out) if n.endswith(".tar.gz"))
    want = {f"vesk-{c}-{args.version}-{args.arch}.tar.gz": files for c, files in trees.items()}
    if made != sorted(want):
        fail(f"cpack made {made}, want {sorted(want)}")
        return
    # No top-level folder: the delivery and stand-ins tarballs unpack into one
    # dist/i386, the tools into dist/tools.
    for name, files in want.items():
        with tarfile.open(os.path.join(out, name)) as t:
            inside = {os.path.normpath(m.name) for m in t.getmembers() if not m.isdir()}
        if inside != files:
            fail(f"{name}: holds {sorted(inside ^ files)} unlike the installed tree")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--cmake", required=True)
    p.add_argument("--cpack", required=True)
    p.add_argument("--bits", type=int, required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--arch", required=True)
    p.add_argument("--cxx", required=True)
    p.add_argument("--cxxflags", default="")
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="vesk-install-")
    try:
        delivery, stand_ins = check_delivery(args, work)
        tools = check_tools(args, work)
        if args.bits == 32:
            trees = {"delivery": delivery, "stand-ins": stand_ins}
        else:
            trees = {"tools": tools}
        check_packages(args, work, trees)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("check_install_trees:", "FAILED" if errors else "ok", f"({len(errors)} problems)")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
