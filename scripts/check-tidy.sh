#!/usr/bin/env bash
# Runs clang-tidy with the root .clang-tidy (and the .clang-tidy files below it) over the tracked
# .cpp files of the folders listed below, with the compile commands of a build tree that has been
# built; fails on any finding, and prints them.
#   scripts/check-tidy.sh [build-dir]     default: build/ci
#   ZOAI_JOBS=N scripts/check-tidy.sh     N files at once (default: scripts/jobs.sh)
#   ZOAI_TIDY_FOLDERS="engine tests/engine" scripts/check-tidy.sh   other folders than the list
#
# A file that was found clean is not checked again while nothing it is built from changes: its
# compile command, its own text and every header the build's dependency log names for it, the
# .clang-tidy files and clang-tidy itself. The record is kept by content, with the paths of the
# source and build trees taken out, so another clone or build tree on the same machine (CI's fresh
# clone) finds what this one found clean; only the system headers are told by size and time.
#   ZOAI_TIDY_CACHE=<dir>   where the record is kept (default: ~/.cache/zoaichatclient/tidy-clean)
# Files that the build tree does not compile (the fuzz targets outside a clang fuzz tree, the
# examples' and the package consumer's main files) are left out and counted.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build/ci}" && pwd)"
jobs="$("$here/scripts/jobs.sh")"

# The folders checked: their .cpp files, and the headers under them that those files include.
folders=(
  common env security push http engine api host pushsdk tools examples bench fuzz
  tests/api tests/cli tests/e2e tests/engine tests/examples tests/host tests/hostile tests/http
  tests/logging tests/longconn tests/package tests/pushsdk tests/refservice_http
  tests/refservice_upstream tests/security tests/support
)
if [ -n "${ZOAI_TIDY_FOLDERS:-}" ]; then
  read -r -a folders <<<"$ZOAI_TIDY_FOLDERS"
fi

command -v clang-tidy >/dev/null || {
  echo "tidy: clang-tidy is not installed (scripts/deps.sh test)" >&2
  exit 2
}
[ -f "$build/compile_commands.json" ] || { echo "tidy: no $build/compile_commands.json" >&2; exit 2; }

cd "$here"
# Headers count only under the checked folders of this tree, never under a build tree.
escaped="$(printf '%s' "$here" | sed 's/[][\.*^$+?(){}|]/\\&/g')"
header_filter="^$escaped/($(IFS='|'; echo "${folders[*]}"))/.*\.h$"

list="$(mktemp)"
trap 'rm -f "$list"' EXIT
git ls-files -z -- "${folders[@]/%//*.cpp}" >"$list"
python3 - "$here" "$build" "$jobs" "$header_filter" "$list" <<'EOF'
import concurrent.futures, hashlib, json, os, shlex, subprocess, sys, time

root, build, jobs, header_filter = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
start = time.monotonic()
tracked = [f for f in open(sys.argv[5]).read().split("\0") if f]

commands = {}
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    commands.setdefault(os.path.relpath(path, root), entry)
files = [f for f in tracked if f in commands]
skipped = len(tracked) - len(files)

# Every header each object was built from, from Ninja's dependency log.
deps = {}
try:
    log = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True,
                         check=True).stdout
    current = None
    for line in log.splitlines():
        if line and not line.startswith(" "):
            current = line.split(":", 1)[0] if "(VALID)" in line else None
            if current:
                deps[current] = []
        elif current and line.strip():
            deps[current].append(line.strip())
except (OSError, subprocess.CalledProcessError):
    pass

version = subprocess.run(["clang-tidy", "--version"], capture_output=True, text=True).stdout
configs = subprocess.run(["git", "ls-files", "-z", "*.clang-tidy", ".clang-tidy"],
                         capture_output=True, text=True, cwd=root).stdout.split("\0")
def normalized(text):
    return text.replace(build, "<build>").replace(root, "<root>")

common = hashlib.sha256((version + normalized(header_filter)).encode())
for config in sorted(c for c in configs if c):
    with open(os.path.join(root, config), "rb") as f:
        common.update(config.encode() + b"\0" + f.read())

# What a file is built from: its text when it is ours (sources, generated code in the build tree),
# its size and time when it is a system header.
stamps = {}
def stamp(path):
    if path not in stamps:
        full = os.path.normpath(path if os.path.isabs(path) else os.path.join(build, path))
        name = normalized(full)
        try:
            if full.startswith(root + os.sep) or full.startswith(build + os.sep):
                with open(full, "rb") as f:
                    stamps[path] = f"{name}:{hashlib.sha256(f.read()).hexdigest()}"
            else:
                st = os.stat(full)
                stamps[path] = f"{name}:{st.st_size}:{st.st_mtime_ns}"
        except OSError:
            stamps[path] = f"{name}:missing"
    return stamps[path]

def key(f):
    entry = commands[f]
    args = shlex.split(entry["command"])
    if "-o" not in args:
        return None
    output = args[args.index("-o") + 1]
    if output not in deps:
        return None
    h = common.copy()
    h.update(normalized(entry["command"]).encode())
    h.update(stamp(os.path.join(root, f)).encode())
    for dep in deps[output]:
        h.update(stamp(dep).encode())
    return h.hexdigest()

clean_dir = os.environ.get("ZOAI_TIDY_CACHE") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "zoaichatclient",
    "tidy-clean")
os.makedirs(clean_dir, exist_ok=True)
keys = {f: key(f) for f in files}
todo = [f for f in files if not (keys[f] and os.path.exists(os.path.join(clean_dir, keys[f])))]

def tidy(f):
    r = subprocess.run(["clang-tidy", "-p", build, "--quiet", "--header-filter=" + header_filter,
                        "--extra-arg=-Wno-unknown-warning-option", f],
                       capture_output=True, text=True, cwd=root)
    # clang's count of the warnings it kept quiet in system headers is no finding.
    text = "".join(l for l in (r.stdout + r.stderr).splitlines(True)
                   if not (l.rstrip().endswith("generated.") and l.split()[0].isdigit()))
    return f, r.returncode, text

failed = []
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for f, code, text in pool.map(tidy, todo):
        if code != 0:
            failed.append(f)
            sys.stderr.write(text)
        elif keys[f]:
            open(os.path.join(clean_dir, keys[f]), "w").close()

seconds = time.monotonic() - start
if failed:
    print(f"tidy: findings in {len(failed)} of {len(files)} files: {' '.join(failed)}",
          file=sys.stderr)
    sys.exit(1)
print(f"tidy: {len(files)} files clean ({len(todo)} checked, {len(files) - len(todo)} unchanged "
      f"since found clean, {skipped} not compiled by this build) in {seconds:.0f} s on {jobs} jobs")
EOF
