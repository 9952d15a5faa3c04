/*
 * Vets an executable before the daemon hands itself over to it. ValidateBinary judges the file
 * without running it; Check then runs its `handoff-check` and compares the answer with this
 * build's constants. CheckOutput writes the answer that Check reads, and both go through
 * CheckInfo, so the two sides share one list of fields. The order matters: Check executes whatever
 * it is given, so it must get the resolved path that ValidateBinary returned.
 */
#include "session/upgrade/candidate.h"

#include "base/files.h"
#include "base/ownership.h"
#include "base/process.h"
#include "host/self_watch.h"
#include "session/upgrade/state.h"

namespace orvane::session {
namespace {

constexpr Duration kCheckTimeout = 10s;
constexpr std::string_view kProtocol = "PROTOCOL_VERSION_V0";

struct CheckInfo {
  std::string protocol, version;
  int handoff = 0;

  void Fields(json::Fields& field) {
    field("protocol", protocol);
    field("version", version);
    field("handoff", handoff);
  }
};

// `file` must have its links resolved already, since folders are compared as plain paths. Only a
// direct child counts: with data in /d, /d/bin/x passes this test and /d/bin/sub/x does not.
bool allowedPlace(const Path& file, const Path& data_dir, const std::vector<Path>& bin_dirs) {
  const Path folder = DirName(file);
  // A relative entry would be resolved against the working directory, so it matches nothing.
  const auto is_folder = [&](const Path& allowed) { return allowed.is_absolute() && RealPath(allowed) == folder; };
  const auto data = RealPath(data_dir);
  return (data && folder == *data / "bin") || std::ranges::any_of(bin_dirs, is_folder) || host::InOwnBundle(file) ||
         file == ExecutablePath();
}

std::string runCheck(const Context& ctx, const Path& binary) {
  // UpgradeState::Accept takes this variable as the sign that a state file waits, so a mere check
  // must start without it.
  const Env env = WithoutEnv(CurrentEnv(), [](std::string_view name) { return name == kHandoffVariable; });
  RunResult result;
  auto error = Try([&] {
    result = RunCommand(ctx.WithTimeout(kCheckTimeout), {.argv = {binary, "handoff-check"}, .env = env},
                        {.max_output_bytes = 64 * KiB});
  });
  // A run that threw and one that ended badly become the same kind of error; after a throw
  // `result` is still empty, and so is the stderr in the message.
  if (!error && !result.ok()) error = Error(result.status.ToString());
  if (error) throw Error("{} handoff-check: {}: {}", binary, *error, Trim(result.err));
  return result.out;
}

}  // namespace

Path ValidateBinary(const Path& path, const Path& data_dir, const std::vector<Path>& bin_dirs) try {
  if (!path.is_absolute()) throw Error("path must be absolute");
  const auto file = RealPath(path);
  const auto info = Stat(file.value_or(path));
  if (!file || !info) {
    const Error error = Error::System(errno, fmt::format("stat {}", path));
    // Handoff keeps a code that is already set, so its caller can tell an absent file from a
    // refused one.
    throw error.errnum() == ENOENT ? error.WithCode(Code::kNotFound) : error;
  }
  if (!info->is_executable()) throw Error("{} is not an executable regular file", *file);
  if (info->mode & S_IWOTH) throw Error("{} is world-writable", *file);
  // Before it runs, even for its version: whoever may change it, or a folder above it, would run as us.
  if (const auto why = WhoElseMayChange(*file)) throw Error("{}", *why);
  if (!allowedPlace(*file, data_dir, bin_dirs)) {
    throw Error("{} is outside {}/bin, the application bundle that holds the running executable and that executable",
                *file, data_dir);
  }
  return *file;
} catch (const Error& reason) {
  // Covers each throw in the body, so a caller can test for ErrForbidden whatever the reason was.
  throw reason.Wrap("{}", ErrForbidden.text).WithSentinel(ErrForbidden);
}

std::string CheckOutput(std::string_view version) {
  return json::Encode(CheckInfo{std::string(kProtocol), std::string(version), kHandoffFormat});
}

std::string Check(const Context& ctx, const Path& binary) {
  const std::string output = runCheck(ctx, binary);
  const auto info = json::TryDecode<CheckInfo>(Trim(output));
  if (!info) throw Error("{} handoff-check: unexpected output {}", binary, Quote(output));
  if (info->protocol != kProtocol) throw Error("new binary speaks {}, want {}", info->protocol, kProtocol);
  // The formats must be equal, not merely recent enough: while ours is 1, a candidate that answers
  // 2 is refused. Its version is not compared, only returned.
  if (info->handoff != kHandoffFormat) {
    throw Error("new binary accepts handoff format {}, want {}", info->handoff, kHandoffFormat);
  }
  return info->version;
}

}  // namespace orvane::session
