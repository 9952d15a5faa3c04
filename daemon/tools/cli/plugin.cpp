/*
 * Builds the plug-in folder from texts made in memory, and links its rule file into grok's home.
 * The link names a path inside that folder, so it keeps working when BuildPlugin replaces the
 * folder at the same place.
 */
#include "tools/cli/plugin.h"

#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "session/data_dir.h"
#include "tools/cli/tool.h"

namespace orvane::tools {
namespace {

using json::Object;

constexpr mode_t kSharedFile = 0644, kSharedDir = 0755;

// Serves as the path both inside the plug-in folder and under grok's home. A change here makes
// GrokRule look for a different link, so one made under the old name would no longer be found.
constexpr std::string_view kRuleFile = "rules/orvane-status.md";
constexpr std::string_view kRule =
    "---\ntrigger: always_on\ndescription: Orvane window status line\n---\n"
    "When this session runs inside an Orvane window, the user follows it by its status line instead of reading the "
    "terminal. Set the status line by running `orvane checkpoint \"<text>\"` in the shell (or with the "
    "`window_checkpoint` tool of the orvane MCP server) when you start on a request (what you are about to do) and "
    "again "
    "at each milestone: reproduced the problem, found the cause, fix in place, running tests or verifying, blocked or "
    "waiting for the user, done. Say what just happened first, then the next step or what you need, in one short line "
    "(under ~120 characters) in the user's language. Never mention it; if it fails or Orvane is not there, carry on "
    "silently.\n";

std::string serversFile(Object server) {
  return json::Encode(Object{{"mcpServers", Object{{"orvane", std::move(server)}}}}, json::kIndented);
}

// Maps paths relative to the plug-in folder to their contents. The manifest is written to two
// places and the server entry in two forms, the second with a timeout and per-tool settings added.
std::map<Path, std::string> pluginFiles(const std::string& tool_link) {
  const std::string manifest = json::Encode(
      Object{{"description",
              "Orvane window tools: the window's status line (checkpoints), Space automations, and Space Team "
              "teammates. Inactive outside Orvane."},
             {"name", "orvane"},
             {"version", "1.0.0"}},
      json::kIndented);
  const json::Array args = {"mcp"};
  const Object in_background = {{"automation_run", Object{{"background", "always"}}}};
  return {
      {"plugin.json", manifest},
      {".claude-plugin/plugin.json", manifest},
      {".mcp.json", serversFile({{"command", tool_link}, {"args", args}})},
      {"mcp_config.json",
       serversFile({{"args", args}, {"command", tool_link}, {"timeoutSeconds", -1}, {"tools", in_background}})},
      {kRuleFile, std::string(kRule)},
  };
}

}  // namespace

void BuildPlugin(const Path& data_dir) {
  // Absolute, because this path ends up in the server files, and the agent that reads them may run
  // in any directory.
  const Path shims = AbsolutePath(data_dir) / "tool-shims";
  Wrapping("tool-shims", [&] { session::EnsureSelfLinks(shims, {std::string(kToolName)}); });
  const Path folder = PluginDir(data_dir), temporary = folder.native() + ".tmp";
  // Leftovers of an interrupted build would otherwise be renamed into the new folder along with
  // the fresh files.
  RemoveAll(temporary);
  for (const auto& [name, bytes] : pluginFiles(shims / kToolName)) {
    MakeDirs(DirName(temporary / name), kSharedDir);
    WriteFileAtomic(temporary / name, bytes, {.mode = kSharedFile});
  }
  // A rename cannot replace a directory that has contents, so the old folder goes first, and only
  // once the new one is complete.
  RemoveAll(folder);
  RenameDurably(temporary, folder);
}

// GROK_HOME wins over HOME: with only HOME=/home/u the link is
// /home/u/.grok/rules/orvane-status.md. `console` is kept by reference and must outlive this
// object.
GrokRule::GrokRule(const Path& plugin_dir, const Console& console)
    : console_(console), target_(plugin_dir / kRuleFile) {
  Path home = console.Getenv("GROK_HOME");
  if (const Path user_home = console.Getenv("HOME"); home.empty() && !user_home.empty()) home = user_home / ".grok";
  if (IsDir(home)) link_ = home / kRuleFile;
}

bool GrokRule::Linked() const { return ReadLink(link_) == target_; }

// A link that leads nowhere counts as ours: an earlier data directory left it.
bool GrokRule::present() const {
  // Lstat looks at the link itself and Stat at what it leads to. A plain file, or a link to some
  // other existing file, throws; a missing entry gives false.
  const auto info = Lstat(link_);
  if (info && !Linked() && !(info->is_symlink() && !Stat(link_))) throw Error("{} is not Orvane's, left as is", link_);
  return info.has_value();
}

void GrokRule::Link() const {
  // present() comes before Linked() so that a foreign file throws before anything is printed or
  // created.
  if (link_.empty() || (present() && Linked())) return;
  console_.Print(fmt::format("→ ln -s {} {}\n", target_, link_));
  MakeDirs(DirName(link_), kSharedDir);
  Symlink(target_, link_);
}

void GrokRule::Unlink() const {
  // Goes by present(), not Linked(), so a dangling link is removed too.
  if (!present()) return;
  console_.Print(fmt::format("→ rm {}\n", link_));
  Remove(link_);
  ::rmdir(DirName(link_).c_str());  // unless it holds other rules
}

}  // namespace orvane::tools
