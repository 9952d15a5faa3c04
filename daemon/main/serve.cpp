/*
 * Parses the flags, takes up any state handed over by an earlier image, and then either starts a
 * detached copy of itself or runs the chosen role in this process. The detached copy goes through
 * the same code with --foreground, which keeps it from detaching again.
 */
#include "main/serve.h"

#include "base/collections.h"
#include "base/log.h"
#include "base/resources.h"
#include "main/allocator.h"
#include "main/commands.h"
#include "main/roles.h"
#include "session/data_dir.h"

namespace orvane::main {
namespace {

void daemonize(const Strings& args, const Path& data_dir) {
  session::SecureDataDir(data_dir);  // before its log is opened there, and so that a refusal reaches the terminal
  const File log = File::OpenForAppend(data_dir / "daemon.log");
  Strings argv = {ExecutablePath(), "serve", "--foreground", "--data-dir", data_dir};
  Append(argv, args);
  const Stdio to_log = Stdio::To(log.fd());
  // The child has a session of its own and both its outputs go to the log, so it can outlive the
  // terminal.
  Process::Start({.argv = argv, .out = to_log, .err = to_log, .group = Command::Group::kOwnSession}).Detach();
}

}  // namespace

int RunServe(const Strings& args) {
  ExecutablePath();  // remembered now, while the file is still the one that we run
  ServeOptions options{.args = args};
  bool foreground = false;
  std::string role = "all";
  FlagSet flags("serve");
  DataDirFlag data_dir(flags);
  flags.Add("listen", options.listen, "адрес Connect-сервера");
  flags.Add("foreground", foreground, "не отвязываться от родителя (для отладки)");
  flags.Add("role", role, "all — hub + встроенный узел; node — только узел, его зовёт hub");
  flags.Add("node", options.nodes,
            "подключённый узел id=url (repeatable, только loopback), дополняет <data-dir>/nodes.json");
  flags.ParseOrExit(args);
  if (!IsOneOf(role, {"all", "node"})) {
    fmt::print(stderr, "serve: --role {}: want all|node\n", Quote(role));
    return 2;
  }
  options.data_dir = data_dir.value();
  options.role = role == "node" ? node::Role::kNode : node::Role::kAll;

  // A state that cannot be read ends the start here, before a role is built without the inherited
  // lock and listener.
  if (const auto error = Try([&] { options.inherited = session::UpgradeState::Accept(); })) {
    log::Error("handoff: state не прочитан", "err", *error);
    return 1;
  }
  if (options.inherited) {
    log::TryOrWarn([&] { InheritResourcesDir(options.inherited->resources); },
                   "handoff: ресурсы прежнего образа не взяты");
  }
  // An inherited state refers to descriptors open in this process, so an image that took over
  // stays in it even without --foreground.
  if (!foreground && !options.inherited) {
    // Status 0 means only that the child was started. If it fails later, that shows in daemon.log.
    const auto error = Try([&] { daemonize(args, options.data_dir); });
    if (error) fmt::print(stderr, "daemonize: {}\n", *error);
    return error ? 1 : 0;
  }
  TuneAllocator(kDaemonArenas);
  const auto error = Try([&] { options.role == node::Role::kNode ? RunNode(options) : RunHub(options); });
  if (error) log::Error("daemon exited", "err", *error);
  return error ? 1 : 0;
}

}  // namespace orvane::main
