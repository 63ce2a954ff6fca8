#!/usr/bin/env python3
"""Which folder may include from which: fails on the first include that
crosses a line drawn here, and names the file and the line."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Folder, and the folders whose headers it must not include.
RULES = [
    ("stream", ["ui", "http", "xns", "channels"]),
    ("platform", ["plugin", "stream", "http", "xns", "channels", "ui", "host"]),
]
# Nothing of the relayer includes from the host program.
RULES += [(folder, ["host"]) for folder in ("plugin", "stream", "http", "xns", "channels", "ui")]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/')

# A folder's test seams (FOLDER/testing.h) are for its own code and the
# tests; no other folder of the relayer includes them.
SEAMS = re.compile(r'^\s*#\s*include\s*"([^"/]+)/testing\.h"')
SEAM_FOLDERS = ("platform", "plugin", "stream", "http", "xns", "channels", "ui")


def Violations(root):
    found = []
    for folder, banned in RULES:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".c"):
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if match and match.group(1) in banned:
                    found.append(f"{path.relative_to(root)}:{number}: {line.strip()}")
    for folder in SEAM_FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".c"):
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = SEAMS.match(line)
                if match and match.group(1) != folder:
                    found.append(f"{path.relative_to(root)}:{number}: {line.strip()}")
    return found


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT
    if not (root / "stream").is_dir():
        print(f"no stream/ folder below {root}")
        return 1
    found = Violations(root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
