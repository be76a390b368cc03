#!/usr/bin/env bash
# Compiles every file of src/ with Clang's thread-safety analysis and fails on
# any finding: each member marked GUARDED_BY and each REQUIRES in the headers
# is checked here, not only read. Syntax only: no objects, no second test
# build. Takes the include paths and definitions of the build in $1 (default
# build/) from the compile_commands.json that CMake writes there.
#
# Usage: scripts/thread_safety.sh [build-dir]
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$repo_root/build}
commands=$build_dir/compile_commands.json
[[ -f $commands ]] || { echo "thread-safety: no $commands; configure first" >&2; exit 2; }

exec python3 - "$commands" "$repo_root/src/" "${KR_CLANG:-clang++}" <<'PY'
import concurrent.futures, json, os, shlex, subprocess, sys

commands, src, clang = sys.argv[1:4]
jobs = {}
for entry in json.load(open(commands)):
    path = entry["file"]
    if not path.startswith(src) or path in jobs:
        continue
    args = entry.get("arguments") or shlex.split(entry["command"])
    flags, i = [], 0
    while i < len(args):
        arg = args[i]
        if arg in ("-I", "-D", "-isystem"):
            flags += args[i:i + 2]
            i += 2
            continue
        if arg.startswith(("-I", "-D", "-isystem")):
            flags.append(arg)
        i += 1
    jobs[path] = [clang, "-fsyntax-only", "-std=c++20", "-Wthread-safety",
                  "-Wthread-safety-beta", "-Werror", *flags, path]

def check(path):
    run = subprocess.run(jobs[path], capture_output=True, text=True)
    return path, run.returncode, run.stderr

failed = 0
with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
    for path, code, err in pool.map(check, sorted(jobs)):
        if code != 0:
            failed += 1
            sys.stderr.write(err)
print(f"thread-safety: {len(jobs)} files of src/ checked, {failed} with findings")
sys.exit(1 if failed or not jobs else 0)
PY
