/*
 * Drives the mutagen program: the constructor settles which binary to use and refuses one that is
 * incomplete or that others may change. Each operation then builds an argument list and hands it
 * to run, which adds the environment and the time limit. Listings go on to ParseSessions, so
 * callers get sessions and not text.
 */
#include "remote/sync/mutagen.h"

#include "base/collections.h"
#include "base/files.h"
#include "base/ownership.h"
#include "remote/sync/ignore.h"
#include "remote/tool_output.h"

namespace orvane::remote {
namespace {

constexpr Duration kCommandLimit = 30s;
constexpr std::string_view kAgentBundle = "mutagen-agents.tar.gz";

std::string sessionName(const std::string& workspace_id) { return "orvane-" + workspace_id; }

// Without "./", "-x" would be read as a flag and "host:dir" as an address.
std::string asLocalPath(const std::string& directory) {
  return directory.starts_with('/') || directory.starts_with("~/") || directory == "~" ? directory : "./" + directory;
}

Error unavailable(const std::string& why) { return Error(ErrSyncUnavailable, why).Wrap("{}", ErrSyncUnavailable.text); }

}  // namespace

Mutagen::Mutagen(const Path& data_dir, Path ssh_dir)
    : program_(Trim(GetEnv("ORVANE_MUTAGEN"))), state_dir_(data_dir / "mutagen"), ssh_dir_(std::move(ssh_dir)) {
  // ORVANE_MUTAGEN wins over the copy under the data directory. The agent bundle is looked for
  // beside whichever was chosen.
  program_ = AbsolutePath(program_.empty() ? data_dir / "tools/mutagen/mutagen" : program_);
  if (!Exists(program_) || IsDir(program_)) {
    throw unavailable(fmt::format("{} missing (task mutagen:vendor && task build)", program_));
  }
  if (!Exists(DirName(program_) / kAgentBundle)) {
    throw unavailable(fmt::format("{} has no {} next to it", program_, kAgentBundle));
  }
  // It runs as this user, and its agents on every machine that it syncs with.
  for (const Path& part : {program_, DirName(program_) / kAgentBundle}) {
    if (const auto why = WhoElseMayChange(part)) throw unavailable(fmt::format("{} is not run: {}", part, *why));
  }
}

Strings Mutagen::CreateArgs(const SyncSpec& spec) {
  Strings arguments = {"sync",
                       "create",
                       "--name=" + sessionName(spec.workspace_id),
                       fmt::format("--label={}={}", kSyncLabel, spec.workspace_id),
                       "--mode=two-way-safe",
                       "--symlink-mode=posix-raw"};
  // The defaults come first because the last matching pattern decides: a Space's own "!dist" can
  // so undo the default "dist".
  Strings patterns = DefaultIgnore();
  Append(patterns, spec.ignore);
  for (const std::string& pattern : patterns) {
    // Blank entries would become an empty "--ignore=", so they are dropped; " logs " is passed as
    // "--ignore=logs".
    if (!IsBlank(pattern)) arguments.push_back("--ignore=" + Trimmed(pattern));
  }
  Append(arguments, {asLocalPath(spec.local_dir), spec.remote});
  return arguments;
}

void Mutagen::Terminate(const Context& ctx, const std::string& workspace_id) const {
  run(ctx, {"sync", "terminate", sessionName(workspace_id)});
}

std::optional<SyncProgress> Mutagen::Progress(const Context& ctx, const std::string& workspace_id) const {
  const SyncSessions sessions = list(ctx, fmt::format("{}={}", kSyncLabel, workspace_id));
  const SyncSession* session = Find(sessions, workspace_id);
  return session ? std::optional(session->progress) : std::nullopt;
}

SyncSessions Mutagen::list(const Context& ctx, const std::string& selector) const {
  // A bare label selects all sessions that carry it, "label=id" those of one Space. The template
  // makes mutagen print the JSON that ParseSessions reads.
  return ParseSessions(run(ctx, {"sync", "list", "--label-selector=" + selector, "--template={{json .}}"}));
}

// Needs at least two arguments, since the first two name the command in errors.
std::string Mutagen::run(const Context& ctx, const Strings& arguments) const {
  MakeDirs(state_dir_);
  // Starts from this process's environment, so the child keeps PATH, HOME and the rest beside the
  // variables added below.
  Command command{.argv = {program_}, .env = CurrentEnv()};
  Append(command.argv, arguments);
  command.env->push_back("MUTAGEN_DATA_DIRECTORY=" + state_dir_.native());
  if (!ssh_dir_.empty()) command.env->push_back("MUTAGEN_SSH_PATH=" + ssh_dir_.native());
  return RunTool(ctx.WithTimeout(kCommandLimit), command, fmt::format("mutagen {} {}", arguments[0], arguments[1]));
}

}  // namespace orvane::remote
