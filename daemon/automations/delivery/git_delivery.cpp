#include <ranges>

#include "automations/delivery/deliverer.h"
#include "base/collections.h"
#include "base/json.h"
#include "base/process.h"

namespace orvane::automations {
namespace {

constexpr std::string_view kNotPushed = "committed, not pushed";
constexpr std::string_view kNotOpened = "branch pushed, PR not opened";

// The last line that passes `test`, trimmed.
std::string lastLine(std::string_view text, bool (*test)(std::string_view)) {
  const auto lines = Split(text, "\n");
  for (const std::string_view line : std::views::reverse(lines)) {
    if (test(Trim(line))) return Trimmed(line);
  }
  return "";
}

bool saysSomething(std::string_view line) { return !line.empty(); }
bool isWebAddress(std::string_view line) { return line.starts_with("https://") || line.starts_with("http://"); }

// The two programs call each other, so each must find the other; and neither may wait for a person.
Env childEnv(const Path& git, const std::optional<Path>& gh) {
  const std::string gh_folder = gh ? DirName(*gh).string() + ":" : "";
  Env env = CurrentEnv();
  env.push_back(fmt::format("PATH={}:{}{}", DirName(git), gh_folder, GetEnv("PATH")));
  Append(env, {"GIT_TERMINAL_PROMPT=0", "GH_PROMPT_DISABLED=1", "GH_NO_UPDATE_NOTIFIER=1", "NO_COLOR=1"});
  return env;
}

// Runs the commands of one delivery.
struct Commands {
  const Context& ctx;
  const Path& dir;
  Env env;
  Duration timeout;

  // Returns the standard output. Throws the program's last word on why it failed.
  std::string operator()(Strings argv) const {
    const RunResult result = RunCommand(ctx.WithTimeout(timeout), {.argv = argv, .dir = dir, .env = env});
    if (result.ok()) return result.out;
    if (result.interrupted && !ctx.Done()) {
      throw Error("{}: timed out after {}", BaseName(argv[0]), FormatDuration(timeout));
    }
    throw Error(FirstNonEmpty({lastLine(result.err, saysSomething), result.status.ToString()}));
  }
};

void push(const Commands& run, const Path& git, const DeliverRequest& request) {
  const std::string &dir = request.repo_dir.native(), &branch = request.branch;
  if (!request.fetch_from.empty()) {
    Wrapping("committed, not fetched to this Mac", [&] {
      run({git, "-C", dir, "fetch", "--no-tags", request.fetch_from, branch + ":" + branch});
    });
  }
  Wrapping(kNotPushed, [&] {
    if (Try([&] { run({git, "-C", dir, "remote", "get-url", "origin"}); })) throw Error("no remote origin");
    run({git, "-C", dir, "push", "-u", "origin", branch});
  });
}

std::string existingPullRequest(const Commands& run, const Path& gh, const std::string& branch) {
  struct Listed {
    std::string url;
    void Fields(json::Fields& field) { field("url", url); }
  };
  std::vector<Listed> open;
  Try([&] {
    open = json::Decode<std::vector<Listed>>(
        run({gh, "pr", "list", "--head", branch, "--state", "open", "--json", "url", "--limit", "1"}));
  });
  return open.empty() ? "" : open.front().url;
}

std::string pullRequest(const Commands& run, const Path& gh, const DeliverRequest& request) {
  if (std::string url = existingPullRequest(run, gh, request.branch); !url.empty()) return url;
  const std::string output = Wrapping(kNotOpened, [&] {
    return run({gh, "pr", "create", "--head", request.branch, "--title", request.title, "--body", request.body});
  });
  const std::string url = lastLine(output, isWebAddress);
  if (url.empty()) throw Error("branch pushed, PR URL not reported by gh");
  return url;
}

}  // namespace

Delivered GitDelivery::Deliver(const Context& ctx, const DeliverRequest& request) try {
  const auto git = look_("git"), gh = look_("gh");
  if (!git) throw Error("{}: git not found", kNotPushed);
  if (request.repo_dir.empty()) throw Error("{}: no project folder on this Mac", kNotPushed);
  const Commands run{ctx, request.repo_dir, childEnv(*git, gh), command_timeout_};
  push(run, *git, request);
  if (!gh) throw Error("{}: gh not installed", kNotOpened);
  return {.pr_url = RepairUtf8(pullRequest(run, *gh, request))};
} catch (const Error& error) {
  return {.note = RepairUtf8(error.message())};
}

}  // namespace orvane::automations
