/*
 * Keeps a table from flag name to a setter that turns text into the caller's variable, and runs
 * those setters over a list of words. The setters hold references, so the variables must outlive
 * the FlagSet's parsing. Default texts are taken when a flag is added, so Usage still shows them
 * after parsing has changed the variables. Words are taken left to right: a flag given twice calls
 * its setter twice.
 */
#include "base/flags.h"

namespace orvane {

// The empty kind marks a switch: parse hands the setter "true" unless "=" brought a value.
void FlagSet::Add(std::string name, bool& value, std::string help) {
  flags_[name] = {"", std::move(help), value ? "true" : "", [&value](std::string_view text) {
                    value = IsOneOf(text, {"1", "t", "T", "true", "True", "TRUE"});
                    if (!value && !IsOneOf(text, {"0", "f", "F", "false", "False", "FALSE"}))
                      throw Error("parse error");
                  }};
}

void FlagSet::Add(std::string name, std::string& value, std::string help) {
  flags_[name] = {"string", std::move(help), value.empty() ? "" : Quote(value), [&value](auto text) { value = text; }};
}

// Each use appends to what the list already holds, and Usage shows no default for it.
void FlagSet::Add(std::string name, Strings& values, std::string help) {
  const auto append = [&values](std::string_view text) { values.emplace_back(text); };
  AddCustom(std::move(name), append, std::move(help));
}

// A default of 0 gives an empty text, which Usage leaves out. A refused number leaves the variable
// as it was.
template <class Int>
void FlagSet::addInteger(std::string name, Int& value, std::string help) {
  const auto set = [&value](std::string_view text) {
    const auto number = ParseInt<Int>(text);
    if (!number) throw Error("parse error");
    value = *number;
  };
  flags_[name] = {std::is_signed_v<Int> ? "int" : "uint", std::move(help), value ? std::to_string(value) : "", set};
}

void FlagSet::Add(std::string name, int& value, std::string help) { addInteger(name, value, std::move(help)); }

void FlagSet::Add(std::string name, unsigned& value, std::string help) { addInteger(name, value, std::move(help)); }

void FlagSet::Add(std::string name, Duration& value, std::string help) {
  flags_[name] = {"duration", std::move(help), value == 0s ? "" : FormatDuration(value),
                  [&value](std::string_view text) { value = ParseDuration(text); }};
}

void FlagSet::AddCustom(std::string name, std::function<void(std::string_view)> set, std::string help) {
  flags_[name] = {"value", std::move(help), "", std::move(set)};
}

Strings FlagSet::parse(std::span<const std::string> words, bool interspersed) {
  Strings others;
  auto word = words.begin();
  while (word != words.end()) {
    // An empty word and a lone "-" count as ordinary words.
    if (word->size() < 2 || !word->starts_with('-')) {
      if (!interspersed) break;
      others.push_back(*word++);
      continue;
    }
    const std::string& written = *word++;
    if (written == "--") break;

    // At most two dashes come off: "---x" leaves "-x" and "-=5" leaves no name, so both are
    // refused.
    auto [name, value, has_value] = Cut(TrimPrefix(TrimPrefix(written, "-"), "-"), "=");
    if (name.empty() || name.starts_with('-')) throw Error("bad flag syntax: {}", written);
    const auto found = flags_.find(std::string(name));
    // The table comes first, so a command may define an "h" or "help" of its own.
    if (found == flags_.end()) {
      throw name == "h" || name == "help" ? Error(ErrHelp) : Error("flag provided but not defined: -{}", name);
    }
    Flag& flag = found->second;
    if (!has_value) {
      // The next word is the value whatever it looks like: "-n -5" gives an integer flag -5, while
      // "-v false" turns a switch on and leaves "false" to be parsed next.
      if (!flag.kind.empty() && word == words.end()) throw Error("flag needs an argument: -{}", name);
      value = flag.kind.empty() ? std::string_view("true") : *word++;
    }
    const std::string_view text = value;
    Wrapping(fmt::format("invalid value {} for flag -{}", Quote(text), name), [&] { flag.set(text); });
  }
  // What follows "--", or starts at the first ordinary word when flags may not come after one.
  others.insert(others.end(), word, words.end());
  return others;
}

Strings FlagSet::ParseOrExit(std::span<const std::string> words) try {
  return Parse(words);
} catch (const Error& error) {
  fmt::print(stderr, "{}{}", error.Is(ErrHelp) ? "" : error.message() + "\n", Usage());
  throw Exit{error.Is(ErrHelp) ? 0 : 2};
}

// The map's order lists the flags sorted by name.
std::string FlagSet::Usage() const {
  std::string text = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    text += fmt::format("  -{}{}{}\n    \t{}", name, flag.kind.empty() ? "" : " ", flag.kind, flag.help);
    text += flag.default_text.empty() ? "\n" : fmt::format(" (default {})\n", flag.default_text);
  }
  return text;
}

}  // namespace orvane
