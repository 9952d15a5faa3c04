// Command-line flags: one or two dashes, the value after "=" or as the next word. A switch takes a value only after
// "=".
#pragma once

#include <functional>
#include <map>
#include <span>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"

namespace orvane {

inline constexpr Sentinel ErrHelp{"flag: help requested"};

// Thrown to end a command with that exit status, once it has printed what it had to say.
struct Exit {
  int status;
};

// Fills in the variables that it is given; what they hold at first is the default.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void Add(std::string name, bool& value, std::string help = "");
  void Add(std::string name, std::string& value, std::string help = "");
  void Add(std::string name, Strings& values, std::string help = "");  // repeatable
  void Add(std::string name, int& value, std::string help = "");
  void Add(std::string name, unsigned& value, std::string help = "");
  void Add(std::string name, Duration& value, std::string help = "");

  // A flag of any other kind: `set` throws to refuse a value.
  void AddCustom(std::string name, std::function<void(std::string_view)> set, std::string help = "");

  // Returns the words from the first that is no flag, or after "--". Throws, printing nothing; ErrHelp for -h.
  Strings Parse(std::span<const std::string> words) { return parse(words, false); }

  // The same, with flags and other words in any order.
  Strings ParseInterspersed(std::span<const std::string> words) { return parse(words, true); }

  // Parse, but a failure prints the error and the list of flags and throws Exit: 2, or 0 for -h.
  Strings ParseOrExit(std::span<const std::string> words);

  std::string Usage() const;

 private:
  struct Flag {
    std::string kind;  // empty for a switch
    std::string help, default_text;
    std::function<void(std::string_view)> set;
  };

  template <class Int>
  void addInteger(std::string name, Int& value, std::string help);
  Strings parse(std::span<const std::string> words, bool interspersed);

  std::string name_;
  std::map<std::string, Flag> flags_;
};

}  // namespace orvane
