/*
 * Carries one invocation from its words to an exit status. RunSubcommand finds the entry, builds
 * the Subcommand and calls the handler; the helpers report trouble by throwing, and its single
 * catch tells usage errors from failures.
 */
#include "tools/cli/subcommand.h"

#include "base/collections.h"

namespace orvane::tools {
namespace {

// Far beyond any text that a command takes; it only keeps an endless file from filling the memory.
constexpr size_t kMaxNamedFileBytes = 16 * MiB;

}  // namespace

// --json is registered here, so every subcommand takes it. The flag is bound to a member of this
// object.
Subcommand::Subcommand(const std::string& name, Strings words, const Console& console)
    : console(console), tool(AutomationCtx::FromEnv(console.env)), flags(name), words_(std::move(words)) {
  flags.Add("json", json);
}

// Any parse failure becomes a usage error, including one thrown by a custom flag, and so leads to
// exit status 2.
Strings Subcommand::Parse() try { return flags.ParseInterspersed(words_); } catch (const Error& error) {
  throw UsageError(error.message());
}

// Both bounds are inclusive: (0, 1) accepts no word or one. ParseOne relies on the lower bound
// when it calls front().
Strings Subcommand::Parse(size_t least, size_t most, const std::string& complaint) {
  Strings others;
  if (Try([&] { others = Parse(); }) || others.size() < least || others.size() > most) throw UsageError(complaint);
  return others;
}

// An empty text still prints one newline.
int Subcommand::print(std::string text) const {
  if (!text.ends_with('\n')) text += '\n';
  console.Print(text);
  return 0;
}

int RunSubcommand(std::string_view group, std::string_view usage, std::span<const SubcommandEntry> entries,
                  const Strings& words, const Console& console) {
  // Must precede words.front(), as it deals with the empty list.
  if (const auto status = AnswerHelp(usage, words, console)) return *status;
  const std::string name = fmt::format("orvane {} {}", group, words.front());
  try {
    const auto* entry = FindIf(entries, [&](const SubcommandEntry& entry) { return entry.name == words.front(); });
    if (!entry) throw UsageError("unknown command " + Quote(words.front()));
    Subcommand command(name, {words.begin() + 1, words.end()}, console);
    return entry->run(command);
  } catch (const Error& error) {
    console.Notice(fmt::format("{}: {}\n", name, error));
    // Only a usage error is followed by the usage text.
    if (!error.Is(ErrUsage)) return kExitFailed;
    console.Notice(fmt::format("\n{}", usage));
    return kExitUsage;
  }
}

std::optional<int> AnswerHelp(std::string_view usage, const Strings& words, const Console& console) {
  if (!words.empty() && !IsOneOf(words.front(), {"-h", "--help", "help"})) return std::nullopt;
  console.Notice(usage);
  // No words at all is a mistake, while asking for help is a success.
  return words.empty() ? kExitUsage : 0;
}

std::string TakeFirstID(Strings& words, const std::string& complaint) {
  // "-" means standard input and is never taken for an id.
  if (words.empty() || words.front() == "-") throw UsageError(complaint);
  std::string id = std::move(words.front());
  words.erase(words.begin());
  return id;
}

bool AsksForInput(const Strings& words) {
  for (const std::string& word : words) {
    if (word != "-") throw UsageError("unexpected argument " + Quote(word));
  }
  return !words.empty();
}

std::string ReadNamedFile(const Path& path) {
  File file = File::Open(path, O_RDONLY);
  // The extra byte tells a file of exactly 16 MiB, which passes, from a longer one.
  std::string text = ReadAll({}, file, kMaxNamedFileBytes + 1);
  if (text.size() > kMaxNamedFileBytes) throw Error(ErrTooLarge).Wrap("{}", path);
  return text;
}

}  // namespace orvane::tools
