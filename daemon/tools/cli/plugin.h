// The plug-in through which grok and agy, which take no MCP server for one window alone, get the tools. It starts
// `orvane mcp` without flags, which learns its window from the environment. Internal to cli/.
#pragma once

#include "tools/cli/console.h"

namespace orvane::tools {

inline Path PluginDir(const Path& data_dir) { return data_dir / "plugins/orvane"; }

// Writes that folder anew.
void BuildPlugin(const Path& data_dir);

// A plug-in of grok cannot carry rules, so the status-line rule is linked into grok's own folder of rules. Where grok
// has no home yet, these do nothing. They print what they do, and throw rather than touch a file that is not ours.
class GrokRule {
 public:
  GrokRule(const Path& plugin_dir, const Console& console);

  bool Linked() const;
  void Link() const;
  void Unlink() const;

 private:
  bool present() const;

  const Console& console_;
  const Path target_;
  Path link_;  // empty without a home
};

}  // namespace orvane::tools
