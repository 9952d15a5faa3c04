/*
 * Drives a container runtime through its command line, to build the node's image and to create,
 * start, stop, inspect and delete its container. Most commands go through run, which records a
 * failure instead of throwing it; mustRun throws it for callers that have no use for the details.
 * StateOf and the availability checks look at the record themselves. ResolveImage chooses between
 * a ready image, a build context and the default image.
 */
#include "remote/vm/runtime.h"

#include <unistd.h>

#include "base/collections.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/ownership.h"
#include "base/resources.h"
#include "base/unicode.h"

namespace orvane::remote::vm {
namespace {

// A positive size wins, so 2048 gives "2048M"; otherwise ORVANE_VM_MEMORY is passed as written,
// and "3G" is the last resort.
std::string memoryArgument(int memory_mb) {
  if (memory_mb > 0) return fmt::format("{}M", memory_mb);
  return FirstNonEmpty({Trimmed(GetEnv("ORVANE_VM_MEMORY")), "3G"});
}

std::string imageOr(const std::string& image) { return image.empty() ? std::string(kDefaultImage) : image; }

// Empty means that the folder can't be used: no path, no Dockerfile, or a VERSION that is
// unreadable or blank. ResolveImage then passes it over.
std::string contextVersion(const Path& dir) {
  if (dir.empty() || !Lstat(dir / "Dockerfile")) return "";
  return Trimmed(TryReadFile(dir / "VERSION", KiB).value_or(""));
}

}  // namespace

// Built when first asked for: a std::function of static storage is built before main, in every process.
std::function<Path()>& ExecutablePathForImages() {
  // Handed out by reference, so a caller can put another function in its place.
  static std::function<Path()> where = [] { return ExecutablePath(); };
  return where;
}

CLI CLI::FromEnv() { return CLI(FirstNonEmpty({Trimmed(GetEnv("ORVANE_VM_RUNTIME")), "container"})); }

// `ran` is set only on failure, and is true when the runtime finished by itself with a positive
// status. Look at `failure` first.
CLI::Ran CLI::run(const Context& ctx, const Strings& args, Duration limit) const {
  const Context bounded = ctx.WithTimeout(limit);
  Command command{.argv = {bin_.native()}};
  Append(command.argv, args);
  Ran ran;
  // Holds the error if the command could not be run, and nothing if it was.
  const auto started = Try([&] { ran.result = RunCommand(bounded, command, {.max_output_bytes = 16 * MiB}); });
  const std::string what = fmt::format("{} {}", bin_.native(), args.empty() ? "" : args.front());
  if (started) {
    ran.failure = Error("{}: {}: ", what, *started);
    return ran;
  }
  if (ran.result.ok()) return ran;
  ran.ran = !ran.result.interrupted && ran.result.status.code > 0;
  const std::string_view complaints = IsBlank(ran.result.err) ? ran.result.out : ran.result.err;
  const std::string line = IsBlank(complaints) ? "" : LastLine(complaints);
  // FailureOf gets the bounded context, not the caller's: when the limit ends the command, only
  // the bounded one is sure to have an error to report.
  ran.failure = Error("{}: {}: {}", what, FailureOf(bounded, ran.result), line);
  return ran;
}

std::string CLI::mustRun(const Context& ctx, const Strings& args, Duration limit) const {
  Ran ran = run(ctx, args, limit);
  if (ran.failure) throw *ran.failure;
  return std::move(ran.result.out);
}

void CLI::Available(const Context& ctx) const {
  const auto hint = [&](std::string_view apple_hint, std::string_view docker_word) {
    return Error(ErrUnavailable,
                 fmt::format("{}: {}", ErrUnavailable.text,
                             apple() ? std::string(apple_hint) : fmt::format("{} {}", bin_.native(), docker_word)));
  };
  // Looked up first, so that a missing program and a service that isn't running give different
  // hints.
  if (!LookPath(bin_.native())) {
    throw hint("Apple container is not installed: brew install container && container system start",
               "is not installed");
  }
  if (run(ctx, apple() ? Strings{"system", "status"} : Strings{"info"}, kCommandLimit).failure) {
    throw hint("Apple container is not running: container system start", "is not running");
  }
}

void CLI::HasImage(const Context& ctx, const std::string& image) const {
  if (run(ctx, {"image", "inspect", imageOr(image)}, kCommandLimit).failure) {
    throw Error(ErrUnavailable, fmt::format("{}: image {} not found", ErrUnavailable.text, imageOr(image)));
  }
}

Strings CLI::BuildArgs(const Path& context_dir, const std::string& tag) const {
  return {"build", "--build-arg", fmt::format("UID={}", getuid()),       "-t",
          tag,     "-f",          (context_dir / "Dockerfile").native(), context_dir.native()};
}

void CLI::Build(const Context& ctx, const Path& context_dir, const std::string& tag) const {
  Wrapping("building image " + tag, [&] { mustRun(ctx, BuildArgs(context_dir, tag), kBuildLimit); });
}

Strings CLI::RunArgs(const Spec& spec) const {
  Strings args = {"run",      "-d",
                  "--name",   spec.name,
                  "-p",       fmt::format("127.0.0.1:{}:{}", spec.port, kNodePort),
                  "-v",       fmt::format("{}:{}", spec.profile_dir.native(), kNodeHome),
                  "-e",       "ORVANE_NODE_ISOLATION=" + Isolation(),
                  "--memory", memoryArgument(spec.memory_mb)};
  if (apple()) Append(args, {"--cap-add", "ALL"});
  if (spec.cpus > 0) Append(args, {"--cpus", std::to_string(spec.cpus)});
  // Mounted at the same path inside, so a path under it means the same on both sides.
  if (!spec.root_dir.empty())
    Append(args, {"-v", fmt::format("{}:{}", spec.root_dir.native(), spec.root_dir.native())});
  args.push_back(imageOr(spec.image));
  return args;
}

void CLI::Run(const Context& ctx, const Spec& spec) const {
  // Checked before anything is made, so a missing image is reported as ErrUnavailable and leaves
  // no profile folder behind.
  HasImage(ctx, spec.image);
  // Must exist before the mount: Docker creates a missing folder itself, owned by root.
  Wrapping("profile " + spec.profile_dir.native(), [&] { MakeDirs(spec.profile_dir); });
  mustRun(ctx, RunArgs(spec));
}

void CLI::Start(const Context& ctx, const std::string& name) const { mustRun(ctx, {"start", name}); }
void CLI::Stop(const Context& ctx, const std::string& name) const { mustRun(ctx, {"stop", name}); }

// A runtime that could not be asked, or that failed for its own reasons, says nothing of the container: only its own
// complaint about that very container means that it is gone.
State CLI::StateOf(const Context& ctx, const std::string& name) const {
  Ran ran = run(ctx, {"inspect", name}, kCommandLimit);
  if (!ran.failure) return ParseState(ran.result.out);
  const std::string complaint = ToLower(ran.result.err + "\n" + ran.result.out);
  const bool gone = Contains(complaint, "not found") || Contains(complaint, "no such");
  // For a container "box", a failing exit with "No such container: box" means missing. The same
  // words without "box", or a timeout, throw instead.
  if (ran.ran && gone && Contains(complaint, ToLower(name))) return State::kMissing;
  throw *ran.failure;
}

void CLI::Delete(const Context& ctx, const std::string& name) const {
  State state = State::kUnknown;
  // A failed inspection is swallowed and leaves kUnknown, so removal is still tried. Only a
  // container known to be missing is skipped, which lets a second Delete succeed.
  Try([&] { state = StateOf(ctx, name); });
  if (state == State::kMissing) return;
  mustRun(ctx, {"rm", "-f", name});
}

LogSource::Output CLI::Logs(const Context& ctx, const std::string& name) const {
  const Context bounded = ctx.WithTimeout(kCommandLimit);
  Output output;
  output.error = Try([&] {
    const RunResult result = RunCommand(bounded, {.argv = {bin_.native(), "logs", name}, .merge_stderr = true},
                                        {.max_output_bytes = 16 * MiB});
    // Stored before the status is checked, so output from a failing command is returned together
    // with its error.
    output.bytes = result.out;
    if (!result.ok()) throw Error("{} logs: {}", bin_.native(), FailureOf(bounded, result));
  });
  return output;
}

// An empty list means missing. The state is read from either of two layouts, and a word not listed
// here gives kUnknown, not an error.
State ParseState(std::string_view inspect_output) {
  const auto items = Wrapping("inspect", [&] { return json::Decode<std::vector<json::Value>>(inspect_output); });
  if (items.empty()) return State::kMissing;
  const json::Value& first = items.front();
  const std::string text = FirstNonEmpty({first["status"]["state"].AsString(), first["state"]["status"].AsString()});
  if (text == "running") return State::kRunning;
  if (IsOneOf(text, {"stopped", "exited", "created", "dead"})) return State::kStopped;
  return State::kUnknown;
}

// An image named in the environment wins and comes without a context. Otherwise the first usable
// folder, in the order added below, is chosen: a VERSION of "7" gives "orvane-node:7" and the
// folder to build it from.
ImageSource ResolveImage(const Path& data_dir) {
  if (const std::string image = Trimmed(GetEnv("ORVANE_VM_IMAGE")); !image.empty()) return {image, {}};
  std::vector<Path> candidates;
  if (const std::string dir = Trimmed(GetEnv("ORVANE_NODE_IMAGE_DIR")); !dir.empty()) candidates.emplace_back(dir);
  if (const Path self = ExecutablePathForImages()(); !self.empty()) {
    // Links are resolved first, so that a linked program finds the resources beside the real one;
    // if that fails, the path is used as it is.
    candidates.push_back(ResourcesBeside(RealPath(self).value_or(self)) / "node-image");
  }
  if (const Path inherited = InheritedResourcesDir(); !inherited.empty()) {
    candidates.push_back(inherited / "node-image");
  }
  candidates.push_back(data_dir / "tools" / "node-image");
  if (const Path home = HomeDir(); !home.empty()) candidates.push_back(home / ".orvane" / "tools" / "node-image");
  for (const Path& dir : candidates) {
    const std::string version = contextVersion(dir);
    if (version.empty()) continue;
    // What the image is built from runs on the node: a context that another user could change is not built.
    if (const auto why = WhoElseMayChangeWithin(dir)) {
      log::Warn("node image context not used", "path", dir, "why", *why);
      // A refused folder doesn't end the search: a later one, or the default image, may still
      // serve.
      continue;
    }
    return {"orvane-node:" + version, dir};
  }
  return {std::string(kDefaultImage), {}};
}

}  // namespace orvane::remote::vm
