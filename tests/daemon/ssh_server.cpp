#include "ssh_server.h"

#include <unistd.h>

#include "base/collections.h"

namespace orvane {

SshServer::SshServer(std::optional<std::string> machine_id) {
  const Path& dir = dir_.path();
  const Env env = BareEnv(dir);
  MakeDirs(home());
  RunCommand(Patiently(), {.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir / "key"}, .env = env});
  // A shell that reads no profile: a real login shell would put this machine's own programs on the windows' PATH.
  const Path shell = dir_.Script("sh", R"(case $1 in -lic | -lc) shift; set -- -c "${2:-$1}" ;; -l) shift ;; esac
PATH=/usr/bin:/bin exec /bin/sh "$@")");
  dir_.Write("passwd", fmt::format("dev:*:{}:{}::{}:{}\nsshd:*:65534:65534::/run/sshd:/bin/false\n", ::getuid(),
                                   ::getgid(), home(), shell));
  dir_.Write("sshd_config", fmt::format("HostKey {0}/key\nAuthorizedKeysFile {0}/key.pub\nStrictModes no\n"
                                        "KexAlgorithms curve25519-sha256\nSubsystem sftp internal-sftp\n",
                                        dir));
  // A second name for the same server, as an alias or another address would be.
  dir_.Write("known_hosts", "box,box-again " + ReadFile(dir / "key.pub"));
  dir_.Write("ssh_config", fmt::format("User dev\nIdentityFile {0}/key\nIdentityAgent none\n"
                                       "UserKnownHostsFile {0}/known_hosts\nProxyCommand socat - UNIX:{0}/socket\n",
                                       dir));
  // By their full paths: a PATH that starts with bin/ would lead these back to themselves.
  const std::string unreachable = fmt::format(
      R"([ -e {}/cut ] && {{ echo "ssh: connect to host box port 22: Network is unreachable" >&2; exit 255; }})", dir);
  dir_.Script("bin/scp", fmt::format(R"({}
exec /usr/bin/scp -F {}/ssh_config "$@")",
                                     unreachable, dir));
  // A tunnel writes its pid whole, by a rename: tests read it while a hub starts its next tunnel. It writes it before
  // it looks for the cut, so that each tunnel either sees the cut or is known in time for Cut to kill it.
  dir_.Script(
      "bin/ssh",
      fmt::format(R"(case "$*" in *" -N "*) echo $$ >{0}/tunnel.pid.$$ && mv -f {0}/tunnel.pid.$$ {0}/tunnel.pid ;; esac
{1}
exec /usr/bin/ssh -F {0}/ssh_config "$@")",
                  dir, unreachable));
  if (machine_id) dir_.Write("machine-id", *machine_id);
  const Path boot = dir_.Script("boot", fmt::format(R"(set -e
ip link set lo up
mount --bind passwd /etc/passwd
[ ! -e machine-id ] || mount --bind machine-id /etc/machine-id
mount -t tmpfs none /run
mkdir -m 755 /run/sshd
socat UNIX-LISTEN:socket,fork EXEC:"/usr/sbin/sshd -i -f {}/sshd_config",nofork)",
                                                    dir));

  Command command{.argv = {"unshare", "--net", "--pid", "--mount-proc", "--kill-child"}, .dir = dir, .env = env};
  if (::getuid() != 0) Append(command.argv, {"--map-current-user", "--keep-caps"});
  command.argv.push_back(boot);
  command.err = Stdio::To(STDERR_FILENO);
  machine_.emplace(Process::Start(command));
  if (!Eventually([&] { return Exists(dir / "socket"); })) throw Error("the SSH server did not start");
}

bool SshServer::NodeRuns() const {
  const Strings argv = {dir_ / "bin/ssh", "box", R"(pgrep -f "$HOME/.orvane/bin/[^ /]+ serve")"};
  return RunCommand(Patiently(), {.argv = argv, .env = BareEnv(dir_.path())}).ok();
}

// By their command lines; a zombie has none.
std::vector<pid_t> SshServer::nodes() const {
  const std::string folder = (home() / ".orvane/bin/").native();
  std::vector<pid_t> pids;
  for (const DirEntry& entry : TryListDir("/proc")) {
    const auto pid = ParseInt<pid_t>(entry.path.filename().native());
    const auto argv = TryReadFile(entry.path / "cmdline");
    if (!pid || !argv) continue;
    const auto words = Split(*argv, std::string_view("\0", 1));
    if (words.size() > 1 && words[0].starts_with(folder) && words[1] == "serve") pids.push_back(*pid);
  }
  return pids;
}

void SshServer::KillNode() const {
  for (const pid_t pid : nodes()) ::kill(pid, SIGKILL);
  if (!Eventually([&] { return nodes().empty(); })) throw Error("the node on the server outlived a kill");
}

void SshServer::Cut() const {
  dir_.Write("cut", "");
  CutTunnel();
}

pid_t SshServer::Tunnel() const { return ParseInt<pid_t>(Trim(ReadFile(dir_ / "tunnel.pid"))).value(); }

}  // namespace orvane
