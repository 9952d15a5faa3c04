// What `orvane automation` and `orvane team` share: how a subcommand is found, reads its words and texts, prints its
// result and reports its failure. Internal to cli/.
#pragma once

#include "base/flags.h"
#include "tools/cli/console.h"
#include "tools/context.h"

namespace orvane::tools {

// The command was written wrongly, as opposed to having failed.
inline constexpr Sentinel ErrUsage{"usage"};
inline Error UsageError(std::string message) { return Error(ErrUsage, std::move(message)); }

// One invocation. Add its flags, then parse; flags and other words may come in any order.
class Subcommand {
 public:
  Subcommand(const std::string& name, Strings words, const Console& console);
  Subcommand(const Subcommand&) = delete;

  // The words that are no flags.
  Strings Parse();

  // The same; a bad flag, or another number of words, is the usage error `complaint`.
  Strings Parse(size_t least, size_t most, const std::string& complaint);
  std::string ParseOne(const std::string& complaint) { return Parse(1, 1, complaint).front(); }

  // One byte more than `limit` at most, so that the caller learns that it was passed.
  std::string ReadInput(size_t limit) const { return ReadAll({}, console.in, limit + 1); }

  // As JSON or as text. Returns the exit status of a success.
  int Print(const auto& result) const { return print(json ? json::Encode(result, json::kIndented) : result.Text()); }

  // The same for a result that Orvane may have refused: then the operation failed, and its text is the reason on
  // standard error (the JSON still goes to standard output, for the program that asked for it).
  int PrintOutcome(const auto& result) const {
    if (!result.refused()) return Print(result);
    if (!json) throw Error(result.Text());
    Print(result);
    return kExitFailed;
  }

  const Console& console;
  const AutomationCtx tool;
  FlagSet flags;
  bool json = false;

 private:
  int print(std::string text) const;

  const Strings words_;
};

struct SubcommandEntry {
  std::string_view name;
  int (*run)(Subcommand&);
};

// Runs the one that the first word names. What it throws is reported under "orvane <group> <subcommand>".
int RunSubcommand(std::string_view group, std::string_view usage, std::span<const SubcommandEntry> entries,
                  const Strings& words, const Console& console);

// Shows the usage and gives the exit status when the words are none, or ask for help.
std::optional<int> AnswerHelp(std::string_view usage, const Strings& words, const Console& console);

// Removes the id that must come first.
std::string TakeFirstID(Strings& words, const std::string& complaint);

// Whether the words left ask for standard input: "-" is all that they may be.
bool AsksForInput(const Strings& words);

// A file that the user named. It may be a pipe.
std::string ReadNamedFile(const Path& path);

}  // namespace orvane::tools
