/*
 * Stands in for a container engine with a shell script that keeps its state in files. The program
 * under test runs the script, which notes each call and starts nodes as local processes. The
 * classes here read the same files or run the script themselves to tell a test what happened.
 */
#include "standins/vm_runtime.h"

#include "base/files.h"
#include "base/process.h"

namespace orvane {
namespace {

// images/<tag> holds the path of the program to run; containers/<name> holds spec, pid, log and
// data. "run" turns its flags into spec, so -v /a:/home/dev leaves profile=/a, and boots from it.
// "start" boots from the same spec, so the data outlives a stop. The pid is that of unshare, so
// halt() sends TERM to its children, waits up to 200 * 0.05 = 10 seconds and then kills it. Under
// the name "container" the script words its missing-container error and its inspect output
// differently.
constexpr std::string_view kScript = R"sh(state="${0%/*}/../vm-runtime"
mkdir -p "$state/images" "$state/containers"
echo "$*" >>"$state/calls"
apple=; [ "${0##*/}" = container ] && apple=1

missing() {
  if [ "$apple" ]; then echo "Error: notFound: \"container $1 not found\"" >&2; else echo "Error: No such object: $1" >&2; fi
  exit 1
}
running() { [ -f "$1/pid" ] && kill -0 "$(cat "$1/pid")" 2>/dev/null; }

# The node runs as the first process of a PID namespace, so that all it starts ends with it.
boot() {
  c="$1"
  . "$c/spec"
  unshare --user --map-root-user --mount --pid --fork --mount-proc --kill-child sh -c '
    mount -t tmpfs none /home && mkdir /home/dev && mount --bind "$1" /home/dev || exit 1
    cd /home/dev && HOME=/home/dev ORVANE_NODE_ISOLATION="$2" exec "$3" serve --foreground --role node \
      --listen "127.0.0.1:$4" --data-dir "$5"' sh "$profile" "$isolation" "$(cat "$state/images/$image")" "$port" \
    "$c/data" \
    >>"$c/log" 2>&1 </dev/null &
  echo $! >"$c/pid"
}

halt() {
  c="$1"
  running "$c" || return 0
  pid=$(cat "$c/pid")
  for child in $(cat /proc/$pid/task/$pid/children 2>/dev/null); do kill -TERM "$child"; done
  for i in $(seq 200); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.05; done
  kill -KILL "$pid"
}

case "$1" in
  system | info) [ -e "$state/down" ] && { echo "daemon is not running" >&2; exit 1; }; exit 0 ;;
  image)
    [ -f "$state/images/$3" ] || { echo "Error: image $3: not found" >&2; exit 1; } ;;
  build)
    while [ $# -gt 1 ]; do [ "$1" = -t ] && tag=$2; shift; done
    [ -f "$1/Dockerfile" ] || { echo "no Dockerfile in $1" >&2; exit 1; }
    printf %s "$STANDIN_NODE_PROGRAM" >"$state/images/$tag" ;;
  run)
    shift; root=
    while [ $# -gt 1 ]; do
      case "$1" in
        --name) name=$2; shift ;;
        -p) port=${2#127.0.0.1:}; port=${port%:7333}; shift ;;
        -v) case "$2" in *:/home/dev) profile=${2%:/home/dev} ;; *) root=${2%%:*} ;; esac; shift ;;
        -e) isolation=${2#ORVANE_NODE_ISOLATION=}; shift ;;
        --memory | --cpus | --cap-add) shift ;;
      esac
      shift
    done
    image=$1; c="$state/containers/$name"
    [ -f "$state/images/$image" ] || { echo "Error: image $image not found" >&2; exit 1; }
    [ -d "$c" ] && { echo "Error: container $name already exists" >&2; exit 1; }
    mkdir -p "$c"
    printf 'profile=%s\nisolation=%s\nimage=%s\nport=%s\nroot=%s\n' "$profile" "$isolation" "$image" "$port" "$root" >"$c/spec"
    boot "$c" ;;
  inspect)
    c="$state/containers/$2"; [ -d "$c" ] || missing "$2"
    status=exited; running "$c" && status=running
    if [ "$apple" ]; then echo "[{\"status\": {\"state\": \"$status\"}}]"; else echo "[{\"State\": {\"Status\": \"$status\"}}]"; fi ;;
  start) c="$state/containers/$2"; [ -d "$c" ] || missing "$2"; running "$c" || boot "$c" ;;
  stop) c="$state/containers/$2"; [ -d "$c" ] || missing "$2"; halt "$c" ;;
  logs) c="$state/containers/$2"; [ -d "$c" ] || missing "$2"; cat "$c/log" ;;
  rm) c="$state/containers/$3"; [ -d "$c" ] || exit 0; halt "$c"; rm -rf "$c" ;;
  *) echo "unknown command $1" >&2; exit 2 ;;
esac
)sh";

}  // namespace

Strings TestVmRuntime::calls() const {
  // Before the first call there is no file, which counts as no calls.
  const std::string text = TryReadFile(dir_ / "calls").value_or("");
  Strings lines;
  for (const auto line : Split(text, "\n")) {
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

std::string TestVmRuntime::RunArgs(const std::string& container) const {
  for (const std::string& call : calls()) {
    // The spaces around the name keep "vm" from matching "--name vm2"; the one added to the call
    // lets a name at its very end match. The first such run is returned.
    if (call.starts_with("run ") && Contains(call + " ", " --name " + container + " ")) return call;
  }
  return "";
}

void TestVmRuntime::RemoveOutside(const std::string& container) const {
  // Goes through the installed program, so this removal shows up in calls() too.
  const RunResult result = RunCommand(Patiently(), {.argv = {program_, "rm", "-f", container}});
  if (!result.ok()) throw Error("rm {}: {}", container, result.err);
}

StandinVmRuntime::StandinVmRuntime(const TempDir& home, std::string_view name)
    : TestVmRuntime(home.Script(Path("bin") / name, kScript), home / "vm-runtime"), image_dir_(home / "image") {
  // Made up front so that a test can look into them before the script has run.
  MakeDirs(dir() / "images");
  MakeDirs(dir() / "containers");
  // The script's "build" refuses a folder without a Dockerfile but does not read what is in it.
  home.Write("image/Dockerfile", "FROM scratch\n");
  home.Write("image/VERSION", "7\n");
}

// "build" writes the value of STANDIN_NODE_PROGRAM into the image's file, and boot() later
// executes that path as the node.
Env StandinVmRuntime::ImageEnv() const {
  return {"ORVANE_NODE_IMAGE_DIR=" + image_dir_.native(),
          "STANDIN_NODE_PROGRAM=" + BuiltProgram("bin/orvaned").native()};
}

bool StandinVmRuntime::Running(const std::string& container) const {
  const RunResult result = RunCommand(Patiently(), {.argv = {program(), "inspect", container}});
  // Both forms of the inspect output hold the status word, "running" or "exited", so one search
  // serves either name of the script. A missing container fails the command and counts as not
  // running.
  return result.ok() && Contains(result.out, "running");
}

Strings StandinVmRuntime::Containers() const {
  Strings names;
  // A container's folder exists from "run" until "rm", so stopped ones are listed as well.
  for (const DirEntry& entry : TryListDir(dir() / "containers")) names.push_back(entry.name);
  return names;
}

std::string StandinVmRuntime::ReadData(const std::string& container, const Path& name) const {
  // The node's data folder is a plain folder on this machine, so it can be read even while the
  // container is stopped.
  return ReadFile(dir() / "containers" / container / "data" / name);
}

}  // namespace orvane
