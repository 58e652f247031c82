#!/usr/bin/env python3
"""Every file of the build that includes Asio must see Asio configured the same way.

Asio settles its configuration (its ASIO_HAS_... feature macros and the like)
once per file, partly from what the standard library has declared by then, so
two files can disagree and still compile and link: one inline function then
has two bodies in one program (see source/connection/asio_config.h). This check
finds the files of compile_commands.json that can reach Asio (a scan of their
include lines through the build's own -I folders: cheap, and generous where
it cannot tell), preprocesses each with its own command, and compares, macro
by macro, what each ends up with for the macros Asio's configuration header
defines. Preprocessing only, for the files that can reach Asio: a fraction of
a build's cost, and whatever route a file takes to Asio, it is seen.

usage: asio_config_check.py BUILD/compile_commands.json ASIO_INCLUDE/asio/detail/config.hpp
"""

import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

GUARD = "ASIO_DETAIL_CONFIG_HPP"


def config_macro_names(config_header):
    with open(config_header, encoding="utf-8") as f:
        names = set(re.findall(r"^\s*#\s*define\s+(ASIO_\w+)", f.read(), re.MULTILINE))
    names.discard(GUARD)
    return names


INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def arguments(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def may_reach_asio(entry, memo):
    """True when the file, or a file it includes from the build's -I folders, includes <asio...>."""
    args = arguments(entry)
    dirs = [os.path.join(entry["directory"], a[2:]) for a in args if a.startswith("-I") and len(a) > 2]
    dirs += [os.path.join(entry["directory"], b) for a, b in zip(args, args[1:]) if a == "-I"]

    def reaches(path):
        path = os.path.realpath(path)
        if path in memo:
            return memo[path]
        memo[path] = False  # a cycle of includes adds nothing
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            return False
        found = False
        for kind, name in INCLUDE.findall(text):
            if name == "asio.hpp" or name.startswith("asio/"):
                found = True
                break
            here = [os.path.dirname(path)] if kind == '"' else []
            for folder in here + dirs:
                candidate = os.path.join(folder, name)
                if os.path.isfile(candidate):
                    if reaches(candidate):
                        found = True
                    break
            if found:
                break
        memo[path] = found
        return found

    return reaches(os.path.join(entry["directory"], entry["file"]))


def preprocess_command(entry):
    """The file's own compile command, made to print the macros defined at its end."""
    args = arguments(entry)
    out = []
    skip_next = False
    for arg in args:
        if skip_next:
            skip_next = False
        elif arg in ("-o", "-MF", "-MT", "-MQ"):
            skip_next = True
        elif arg in ("-c", "-MD", "-MMD"):
            pass
        else:
            out.append(arg)
    return out + ["-E", "-dM", "-o", "-"]


def macros_of(entry):
    run = subprocess.run(preprocess_command(entry), cwd=entry["directory"], capture_output=True, text=True)
    if run.returncode != 0:
        return entry["file"], None, run.stderr.strip()
    defined = {}
    for line in run.stdout.splitlines():
        if line.startswith("#define "):
            head = line[len("#define "):].split(" ", 1)[0]
            defined[head.split("(", 1)[0]] = line
    return entry["file"], defined, ""


def named(files, most=6):
    files = sorted(files)
    more = f" and {len(files) - most} more" if len(files) > most else ""
    return ", ".join(files[:most]) + more


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        entries = json.load(f)
    names = config_macro_names(sys.argv[2])
    if not names:
        print(f"no Asio configuration macros found in {sys.argv[2]}", file=sys.stderr)
        return 2

    # A file not generated yet (a build in progress) is in no program yet either.
    entries = [e for e in entries if os.path.isfile(os.path.join(e["directory"], e["file"]))]
    memo = {}  # the memo holds per -I folder set answers; the build's folders agree on the project's headers
    entries = [e for e in entries if may_reach_asio(e, memo)]

    seen = {}  # file -> {macro: its #define line, or absent}
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for file, defined, error in pool.map(macros_of, entries):
            if defined is None:
                failed.append(f"{file}: {error}")
            elif GUARD in defined:
                seen[file] = {name: line for name, line in defined.items() if name in names}

    if failed:
        print("cannot preprocess:\n  " + "\n  ".join(failed), file=sys.stderr)
        return 1
    if len(seen) < 2:
        print(f"only {len(seen)} file(s) include Asio: nothing to compare, so the check cannot run", file=sys.stderr)
        return 1

    disagreements = []
    for name in sorted(set().union(*seen.values())):
        variants = {}
        for file, defined in seen.items():
            variants.setdefault(defined.get(name, f"(no {name})"), []).append(file)
        if len(variants) > 1:
            text = "\n".join(f"    {definition}: {named(files)}" for definition, files in variants.items())
            disagreements.append(f"  {name}\n{text}")
    if disagreements:
        print("files of one build see Asio configured differently:\n" + "\n".join(disagreements), file=sys.stderr)
        return 1
    print(f"{len(seen)} files include Asio; all see the same {len(names)} configuration macros")
    return 0


if __name__ == "__main__":
    sys.exit(main())
