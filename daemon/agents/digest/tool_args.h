// What a digest shows of a tool call's arguments, whichever agent made it.
#pragma once

#include "base/json.h"

namespace orvane::agents {

struct ToolArgs {
  json::Value command_value;  // a command line, or a list of words
  std::string cmd, command_line;
  std::string file_path, notebook_path, agy_target, agy_absolute, target_file, path;
  std::string pattern, query, url, target_directory, description, skill, prompt;
  std::string patch;  // in the form of Codex's apply_patch

  void Fields(json::Fields& field);

  Strings argv() const;
  std::string command() const;
  std::string file() const;

  // The most telling argument, on one short line.
  std::string Short(const std::string& cwd) const;

  // What a call of that tool with these arguments changes.
  Strings EditedFiles(std::string_view tool) const;
};

// From an object that is cut off or otherwise broken, still the strings that can be made out.
ToolArgs ParseToolArgs(std::string_view raw);

}  // namespace orvane::agents
