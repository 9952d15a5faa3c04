// The variables of a run, the paths that reach into them ("review.issues[0].title") and "{{path}}" templates.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace orvane::flow {

using Variables = std::map<std::string, std::string>;

inline constexpr size_t kMaxRenderedBytes = 64 << 20;

// What the values of a scope and its copies may hold at once, with what is built from them (a parsed value counts as
// ParsedBytes): a few texts of the largest size. Each copy and each iteration may set values of its own.
inline constexpr size_t kMaxHeldBytes = 256 << 20;

// Variables as a walk through a graph holds them. Copies share their values, and a value's JSON is parsed only once.
// A scope and its copies are for one thread.
class Scope {
 public:
  // Bytes counted against what a scope and its copies may hold, until it goes.
  class Charge {
   public:
    Charge() = default;
    Charge(Charge&& other) noexcept : held_(std::move(other.held_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Charge& operator=(Charge other) noexcept {
      std::swap(held_, other.held_);
      std::swap(bytes_, other.bytes_);
      return *this;
    }
    ~Charge() {
      if (held_) *held_ -= bytes_;
    }

    // Throws beyond kMaxHeldBytes, and then counts nothing more.
    void Add(size_t bytes);

   private:
    friend class Scope;
    explicit Charge(std::shared_ptr<size_t> held) : held_(std::move(held)) {}

    std::shared_ptr<size_t> held_;
    size_t bytes_ = 0;
  };

  explicit Scope(const Variables& variables);

  // A charge against this scope and its copies.
  Charge Charged() const { return Charge(held_); }

  // The variable's own text, or the JsonText of the place in it that the path names.
  std::optional<std::string> Lookup(std::string_view path) const;

  // See flow::Render.
  std::string Render(std::string_view text) const;

  // By its plain name; null when it is not set.
  const std::string* Get(std::string_view name) const;

  // These do nothing for an empty name. `make` runs only if the variable is read.
  void Set(const std::string& name, std::string text);
  void SetLazily(const std::string& name, std::function<std::string()> make);
  void Erase(const std::string& name) { slots_.erase(name); }

  // Takes over each variable of `changed` whose text differs from that in `base`, where a missing one counts as "".
  void Merge(const Scope& base, const Scope& changed);

  Variables ToVariables() const;

 private:
  class Slot;
  std::shared_ptr<size_t> held_ = std::make_shared<size_t>(0);
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
};

// With sorted keys, and numbers as precise as a double. Nothing when it is not JSON.
std::optional<json::Value> ParseJson(std::string_view text);

// What ParseJson(text) may hold, counted before it is built: its text, and for each value and each key in it their own
// size, which for small ones is many times that of their text.
size_t ParsedBytes(std::string_view text);

// A string as its bare text, null as "", anything else as compact JSON.
std::string JsonText(const json::Value& value);

struct Placeholder {
  std::string_view path;
  size_t size;  // with its braces
};

// The placeholder with which `text` begins.
std::optional<Placeholder> LeadingPlaceholder(std::string_view text);

// A placeholder that names nothing stays as written. Nothing is quoted: for commands there is RenderShell.
// Throws when the result would pass kMaxRenderedBytes.
inline std::string Render(std::string_view text, const Variables& variables) { return Scope(variables).Render(text); }

// Throws beyond kMaxRenderedBytes: a template in a loop can double a variable on every round.
void CheckRenderedSize(std::string_view rendered);

// A decimal number, a hexadecimal one with a "p" exponent, Inf or NaN; white space around it is ignored.
std::optional<double> ParseNumber(std::string_view text);

}  // namespace orvane::flow
