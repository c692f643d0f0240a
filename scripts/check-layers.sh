#!/usr/bin/env bash
# Checks the includes of the layers: the platform includes only platform/, the driver folders
# include only the driver and the platform. Each include that crosses a layer upwards is printed
# as "file:line: #include ..." and makes the exit status 1. The include cycles between driver
# folders (a folder includes one that, directly or through others, includes it back) are printed
# too, each edge with the includes that make it, but do not fail the check. Two places are
# nodes apart from their folders: control/snxdriver.h, the user-space command header, which
# includes nothing of the driver and so closes no cycle, and session/lifecycle, the one place
# that drives the other folders (start and stop), whose includes of them are no cycle either.
#
# Only the sources the libraries are built from count: a folder's tests (*_test.cc, *_test.c)
# may drive it through the host's disks and control device. A test that needs the whole driver
# belongs in scenario/.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 1

platform_dirs="platform"
driver_dirs="control session cow mrf clone store"

# Every include of the non-test sources of the given folders, as "file:line:text".
includes() {
  local dir
  for dir in "$@"; do
    find "$dir" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cc' \) ! -name '*_test.cc' \
      -print0 | sort -z | xargs -0 -r grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]'
  done
}

{ includes $platform_dirs; includes $driver_dirs; } | awk -v platform="$platform_dirs" \
  -v driver="$driver_dirs" '
function folder_of(path) {
  sub(/^(\.\.\/)+/, "", path)
  return index(path, "/") ? substr(path, 1, index(path, "/") - 1) : ""
}
# The node of the folder graph a file belongs to: "" for the command header.
function node_of(path) {
  sub(/^(\.\.\/)+/, "", path)
  if (path == "control/snxdriver.h")
    return ""
  if (path ~ /^session\/lifecycle\.(h|cc)$/)
    return "session/lifecycle"
  return folder_of(path)
}
BEGIN {
  n = split(platform, p, " ")
  for (i = 1; i <= n; i++) { is_platform[p[i]] = 1; allowed[p[i] SUBSEP p[i]] = 1 }
  n = split(driver, d, " ")
  for (i = 1; i <= n; i++) { is_driver[d[i]] = 1; node[i] = d[i]; is_node[d[i]] = 1 }
  node[++n] = "session/lifecycle"
  is_node[node[n]] = 1
  nodes = n
  for (a in is_driver)
    for (b in is_driver) allowed[a SUBSEP b] = 1
  for (a in is_driver)
    for (b in is_platform) allowed[a SUBSEP b] = 1
  # Folders whose headers the layers above may include; a name outside them is a system header.
  split("platform control session cow mrf clone store host agent bridge cli scenario fuzz bench", t, " ")
  for (i in t) is_project[t[i]] = 1
  failed = 0
}
{
  # "dir/file.cc:12:#include ..." (a file name holds no ":")
  file = $0; sub(/:.*/, "", file)
  rest = substr($0, length(file) + 2)
  line = rest; sub(/:.*/, "", line)
  text = substr(rest, length(line) + 2)
  sub(/^[[:space:]]+/, "", text)
  path = text; sub(/^#[[:space:]]*include[[:space:]]*["<]/, "", path); sub(/[">].*/, "", path)
  from = folder_of(file)
  to = folder_of(path)
  if (to == "" || !(to in is_project))
    next
  if (!((from SUBSEP to) in allowed)) {
    print file ":" line ": " text
    failed = 1
    next
  }
  from = node_of(file)
  to = node_of(path)
  if (from != to && (from in is_node) && (to in is_node)) {
    edge[from SUBSEP to] = 1
    site[from SUBSEP to] = site[from SUBSEP to] "\n      " file ":" line ": " text
  }
}
# Elementary cycles, each found once from its first folder in the list: a depth-first walk that
# only enters folders after the start.
function walk(start, at, depth,    j, k, s) {
  trail[depth] = at
  on_path[at] = 1
  for (j = 1; j <= nodes; j++) {
    if (!((at SUBSEP node[j]) in edge))
      continue
    if (node[j] == start) {
      s = trail[1]
      for (k = 2; k <= depth; k++) {
        s = s " -> " trail[k]
        on_cycle[trail[k - 1] SUBSEP trail[k]] = 1
      }
      on_cycle[at SUBSEP start] = 1
      cycle[++cycles] = s " -> " start
    } else if (order[node[j]] > order[start] && !(node[j] in on_path)) {
      walk(start, node[j], depth + 1)
    }
  }
  delete on_path[at]
}
END {
  for (i = 1; i <= nodes; i++) order[node[i]] = i
  cycles = 0
  for (i = 1; i <= nodes; i++) walk(node[i], node[i], 1)
  if (cycles) {
    print "include cycles between driver folders:"
    for (i = 1; i <= cycles; i++) print "  " cycle[i]
    print "the includes that make their edges:"
    for (i = 1; i <= nodes; i++)
      for (j = 1; j <= nodes; j++)
        if ((node[i] SUBSEP node[j]) in on_cycle)
          print "  " node[i] " -> " node[j] ":" site[node[i] SUBSEP node[j]]
  }
  print "layers: " (failed ? "includes across layers FAILED" : "no include across layers") ", " \
    cycles " include cycle" (cycles == 1 ? "" : "s") " between driver folders"
  exit failed
}'
layers=$?

# libsnx, the agents' C library, stands on its own: it includes the command header and its own
# files alone. The service and the agent library's socket transport sit on top and may include it.
libsnx_failed=0
while IFS= read -r hit; do
  echo "$hit"
  libsnx_failed=1
done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' libsnx/*.c libsnx/*.h |
  grep -vE '"(control/snxdriver\.h|libsnx/[^"]+)"')
echo "libsnx: $([ $libsnx_failed = 1 ] && echo "includes outside its own FAILED" || echo "no include outside its own")"
exit $((layers || libsnx_failed))
