// The structured log: a message, then keys and values in turn. Thread-safe.
//   log::Warn("profile not saved", "id", id, "err", error);
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace orvane::log {

enum class Level { kDebug, kInfo, kWarn, kError };

// Where lines ("WARN message key=value") go. By default: standard error, after the time, without debug lines.
using Sink = std::function<void(Level, std::string_view line)>;

// Returns the previous sink. Null restores the default.
Sink SetSink(Sink sink);

namespace internal {

void AppendAttribute(std::string& line, std::string_view key, std::string_view value);
void Emit(Level level, std::string_view line);

inline void Append(std::string&) {}

template <class Value, class... Rest>
void Append(std::string& line, std::string_view key, const Value& value, const Rest&... rest) {
  if constexpr (std::is_convertible_v<Value, Duration>) {
    AppendAttribute(line, key, FormatDuration(value));
  } else {
    AppendAttribute(line, key, fmt::format("{}", value));
  }
  Append(line, rest...);
}

}  // namespace internal

void Write(Level level, std::string_view message, const auto&... attributes) {
  std::string line(message);
  internal::Append(line, attributes...);
  internal::Emit(level, line);
}

void Debug(std::string_view message, const auto&... attributes) { Write(Level::kDebug, message, attributes...); }
void Info(std::string_view message, const auto&... attributes) { Write(Level::kInfo, message, attributes...); }
void Warn(std::string_view message, const auto&... attributes) { Write(Level::kWarn, message, attributes...); }
void Error(std::string_view message, const auto&... attributes) { Write(Level::kError, message, attributes...); }

// Runs `action`. What it throws is logged as the last attribute, "err". Returns whether it went well.
bool TryOr(Level level, auto&& action, std::string_view message, const auto&... attributes) {
  const auto error = Try(action);
  if (error) Write(level, message, attributes..., "err", *error);
  return !error;
}
bool TryOrDebug(auto&& action, const auto&... entry) { return TryOr(Level::kDebug, action, entry...); }
bool TryOrWarn(auto&& action, const auto&... entry) { return TryOr(Level::kWarn, action, entry...); }

}  // namespace orvane::log
