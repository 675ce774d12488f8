#!/usr/bin/env python3
"""Checks the glue and registry archives: one member per module, named after
it; every function the glue defines hidden; the C names unmangled; and nothing
of the glue exported from a shared object that links all of it."""
import subprocess
import sys


def members(archive):
    return subprocess.run(["ar", "t", archive], check=True, capture_output=True,
                          text=True).stdout.split()


def defined_symbols(archive):
    """(member, name, binding, visibility) of every defined global symbol."""
    out = subprocess.run(["readelf", "-sW", archive], check=True, capture_output=True,
                         text=True).stdout
    member, found = None, []
    for line in out.splitlines():
        if line.startswith("File: "):
            member = line.split("(")[-1].rstrip(")")
            continue
        f = line.split()
        if len(f) < 8 or not f[0].rstrip(":").isdigit():
            continue
        _, _, _, typ, bind, vis, ndx, name = f[:8]
        if ndx == "UND" or bind not in ("GLOBAL", "WEAK") or typ not in ("FUNC", "OBJECT"):
            continue
        found.append((member, name, bind, vis))
    return found


def main():
    glue, registry = sys.argv[1], sys.argv[2]
    errors = []
    want = ["rtbinder.o", "handoff.o", "mixkeys.o", "typemeta.o", "iterfix.o"]
    if sorted(members(glue)) != sorted(want):
        errors.append(f"glue members {members(glue)}, want {want}")
    syms = defined_symbols(glue)
    names = {n for _, n, _, _ in syms}
    for member, name, bind, vis in syms:
        # Weak definitions are inline functions and template code the
        # compiler emitted; only the modules' own functions must be hidden.
        if bind == "GLOBAL" and vis != "HIDDEN":
            errors.append(f"{member}: {name} is {vis}, not hidden")
    for name in ["TandrilGlueLoadKilnFunctions"]:
        if name not in names:
            errors.append(f"{name} is not defined under its plain name")
    expected_mangled = {
        "rtbinder.o": ["TandrilGlueLoad", "TandrilGlueUnload", "ReadDependentCB", "preload",
                       "AppendDependentLib"],
        "handoff.o": ["QX_ProxyRelease", "qxProxyReleaseEvent"],
        "mixkeys.o": ["HashString", "qxIDHashKey", "PL_DHashStubEnumRemove"],
        "typemeta.o": ["GenericClassInfo"],
        "iterfix.o": ["qxTObserverArray_base", "AdjustIterators", "ClearIterators"],
    }
    for member, words in expected_mangled.items():
        own = [n for m, n, _, _ in syms if m == member]
        for word in words:
            if not any(word in n for n in own):
                errors.append(f"{member} defines nothing for {word}")

    if sorted(members(registry)) != ["regpaths.o", "regstate.o"]:
        errors.append(f"registry members {members(registry)}")
    rnames = {(m, n) for m, n, _, _ in defined_symbols(registry)}
    for name in ["vr_findVerRegName", "vr_findGlobalRegName", "TheRegistry", "Flist"]:
        if ("regpaths.o", name) not in rnames:
            errors.append(f"regpaths.o does not define {name} under its plain name")

    probe = sys.argv[3]
    dyn = subprocess.run(["readelf", "--dyn-syms", "-W", probe], check=True,
                         capture_output=True, text=True).stdout
    exported = [line.split()[7] for line in dyn.splitlines()
                if len(line.split()) >= 8 and line.split()[6] != "UND"]
    if "glue_export_probe_touch" not in exported:
        errors.append("the probe's own function is not exported")
    glue_words = ["Tandril", "QX_ProxyRelease", "qxProxyReleaseEvent", "HashString",
                  "qxIDHashKey", "PL_DHashStubEnumRemove", "GenericClassInfo",
                  "qxTObserverArray", "ReadDependentCB", "AppendDependentLib", "preload"]
    for name in exported:
        if any(word in name for word in glue_words):
            errors.append(f"{probe} exports {name}")

    for e in errors:
        print("check_archive_symbols:", e)
    print("check_archive_symbols:", "FAILED" if errors else "ok", len(syms), "glue symbols")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
