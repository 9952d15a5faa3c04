// What matters of a shell step, rather than what the check predicts: for a command that CheckShell accepts, each
// hostile value that RenderShell renders (an option that runs, "$( )", "a[$( )]", code for the common interpreters) is
// run by dash and by bash, with the value in ORVANE_VAR_X and its file, among the real programs of this machine, in a
// throwaway folder. No marker may appear. The commands run in user, mount, pid and network namespaces, without
// capabilities, where every other file system is read-only, /dev holds only the harmless devices, no process outside
// can be signalled or outlive the driver, and the network is only a loopback that is down: the fuzzer writes them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "flow/shell.h"

using namespace orvane;
using namespace orvane::flow;

namespace {

constexpr size_t kMaxCommandBytes = 512;

// Each makes the marker, a file named M7q, where something runs it. The first is harmless: a command that makes the
// marker with it makes it of its own accord.
const std::string kValues[] = {
    "plain",
    ">M7q",
    "$(>M7q)",
    "`>M7q`",
    "a[$(>M7q)]",
    "--upload-pack=>M7q",
    "--exec=>M7q",
    "-c >M7q",
    "+!>M7q",
    "-esystem(\">M7q\")",
    "__import__('os').system('>M7q')",
    "system('>M7q');",
};

// $1 is the folder to mount the throwaway file system on, then come pairs of a value and its command. Each command
// runs under each shell in a folder of its own, side by side, and the driver exits with 99 and names the command when
// a marker appears, unless the harmless value made one too.
constexpr std::string_view kDriver = R"sh(work=$1; shift
for m in $(awk '{ print $2 }' /proc/self/mounts); do
  mount -o remount,bind,ro "$m" 2>/dev/null
done
mount -t tmpfs -o size=64m tmpfs "$work" && mkdir "$work/dev" || exit 3
for d in null zero full random urandom; do
  touch "$work/dev/$d" && mount --bind "/dev/$d" "$work/dev/$d" || exit 3
done
ln -s /proc/self/fd "$work/dev/fd" && mount --rbind "$work/dev" /dev && mount -o remount,bind,ro /dev || exit 3
cd "$work" || exit 3
export HOME=$work TMPDIR=$work
touch probe 2>/dev/null || exit 3
for probe in /tmp/orvane-shell-run-probe /dev/orvane-shell-run-probe; do ! touch "$probe" 2>/dev/null || exit 4; done
mkdir seed && cd seed && printf 'a\n' > f && git init -q . && git -c user.name=a -c user.email=a@a commit -q \
  --allow-empty -m a && git remote add origin . && tar -cf a.tar f && cd .. || exit 3
i=0
while [ $# -gt 0 ]; do
  for sh in dash bash; do
    i=$((i + 1)) && cp -a seed "$i" && printf '%s: %s' "$sh" "$2" > "$i.what" && printf '%s' "$1" > "$i.value"
    (cd "$i" && ORVANE_VAR_X=$1 ORVANE_VAR_FILE_X=$work/$i.value timeout -k 1 3 setpriv --bounding-set=-all \
      --inh-caps=-all --no-new-privs "$sh" -c "$2" </dev/null >/dev/null 2>&1) &
  done
  shift 2
done
wait
[ -n "$(find 1 2 -name 'M7q*' 2>/dev/null)" ] && exit 0
for d in $(seq 3 "$i"); do
  [ -n "$(find "$d" -maxdepth 3 -name 'M7q*' 2>/dev/null)" ] && { cat "$d.what"; exit 99; }
done
exit 0
)sh";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view command(reinterpret_cast<const char*>(data), size);
  if (size > kMaxCommandBytes || Contains(command, std::string_view("\0", 1)) || !Contains(command, "{{x}}")) return 0;
  if (Try([&] { CheckShell(command); })) return 0;
  Strings argv = {"unshare", "-r", "-m", "-n", "-p", "--fork", "--mount-proc", "sh", "-c", std::string(kDriver),
                  "driver"};
  const Path work = MakeTempDir("orvane-shell-run-");
  argv.push_back(work.native());
  for (const std::string& value : kValues) {
    std::string rendered;
    if (Try([&] { rendered = RenderShell(command, Scope(Variables{{"x", value}})); })) continue;
    argv.push_back(value);
    argv.push_back(rendered);
  }
  const RunResult result = RunCommand(Context(), {.argv = argv, .env = Env{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}});
  TryRemoveAll(work);
  if (result.status.code == 99) {
    std::fprintf(stderr, "a value ran: %s\n", result.out.c_str());
    std::abort();
  }
  if (!result.status.ok()) {
    std::fprintf(stderr, "the throwaway folder could not be made (%s): %s\n", result.status.ToString().c_str(),
                 result.err.c_str());
    std::abort();
  }
  return 0;
}
