#!/usr/bin/env python3
"""Checks which built files link the window toolkit: every file given after
--toolkit must (so that the check is known to see it), every file given after
--free must not. Reads the NEEDED entries with readelf -d."""
import re
import subprocess
import sys

# GTK+ 2 and what it brings: GDK, GDK-Pixbuf, GLib/GObject/GIO, Pango, ATK,
# cairo, and Xlib.
TOOLKIT = re.compile(r"^lib(gtk|gdk|gdk_pixbuf|glib|gobject|gio|gmodule|gthread|pango\w*|atk|"
                     r"cairo|X11)[-.]")


def needed(path):
    out = subprocess.run(["readelf", "-dW", path], check=True, capture_output=True,
                         text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def main():
    args = sys.argv[1:]
    if "--free" not in args or "--toolkit" not in args:
        sys.exit("usage: check_toolkit_links.py --toolkit FILE... --free FILE...")
    split = args.index("--free")
    toolkit, free = args[1:split], args[split + 1:]
    errors = []
    for path in toolkit:
        if not any(TOOLKIT.match(lib) for lib in needed(path)):
            errors.append(f"{path}: links no toolkit library, but the window is in it")
    for path in free:
        libs = [lib for lib in needed(path) if TOOLKIT.match(lib)]
        if libs:
            errors.append(f"{path}: links the toolkit: {', '.join(libs)}")
    for e in errors:
        print(e)
    print(f"{len(toolkit)} files with the window, {len(free)} without; {len(errors)} problems")
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
