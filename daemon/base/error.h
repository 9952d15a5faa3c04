// The one exception type of the daemon. What is merely absent is a std::optional, not an error.
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane {

// The API's error codes, with their numbers on the wire.
enum class Code {
  kCanceled = 1,
  kUnknown,
  kInvalidArgument,
  kDeadlineExceeded,
  kNotFound,
  kAlreadyExists,
  kPermissionDenied,
  kResourceExhausted,
  kFailedPrecondition,
  kAborted,
  kOutOfRange,
  kUnimplemented,
  kInternal,
  kUnavailable,
  kDataLoss,
  kUnauthenticated,
};

// An expected condition that callers test for, known by its address:
//   inline constexpr Sentinel ErrSessionNotFound{"session not found"};
struct Sentinel {
  const char* text;
};

// A message, and optionally an API code, a sentinel, an errno value and a cause. Rewording keeps all the rest.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(Code code, std::string message) : message_(std::move(message)), code_(code) {}
  explicit Error(const Sentinel& sentinel) : Error(sentinel, sentinel.text) {}
  Error(const Sentinel& sentinel, std::string message) : message_(std::move(message)), sentinel_(&sentinel) {}

  template <class First, class... Rest>
  Error(fmt::format_string<const First&, const Rest&...> format, const First& first, const Rest&... rest)
      : Error(fmt::format(format, first, rest...)) {}
  template <class First, class... Rest>
  Error(Code code, fmt::format_string<const First&, const Rest&...> format, const First& first, const Rest&... rest)
      : Error(code, fmt::format(format, first, rest...)) {}

  // "<what>: <the system's text>", as in "open /etc/x: no such file or directory".
  static Error System(int errnum, std::string_view what);

  // The exception being handled, whatever its type. Only inside a catch block.
  static Error Current();

  // "<prefix>: <message>".
  template <class... Args>
  [[nodiscard]] Error Wrap(fmt::format_string<const Args&...> prefix, const Args&... args) const {
    return WithMessage(fmt::format(prefix, args...) + ": " + message_);
  }
  [[nodiscard]] Error WithMessage(std::string message) const;
  [[nodiscard]] Error WithCode(Code code) const;
  [[nodiscard]] Error WithSentinel(const Sentinel& sentinel) const;

  // Whether this error or one of its causes is that condition.
  bool Is(const Sentinel& sentinel) const;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  std::optional<Code> code() const { return code_; }
  int errnum() const { return errnum_; }  // 0 unless a system call failed
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::optional<Code> code_;
  const Sentinel* sentinel_ = nullptr;
  int errnum_ = 0;
  std::shared_ptr<const Error> cause_;
};

// Throws Error::System for the current errno.
template <class... Args>
[[noreturn]] void ThrowErrno(fmt::format_string<const Args&...> what, const Args&... args) {
  const int errnum = errno;
  throw Error::System(errnum, fmt::format(what, args...));
}

// Runs `action`, putting "<prefix>: " before what it throws.
template <class Action>
decltype(auto) Wrapping(std::string_view prefix, Action&& action) {
  try {
    return action();
  } catch (const std::exception&) {
    throw Error::Current().Wrap("{}", prefix);
  }
}

// Runs `action`, giving `code` to what it throws unless that already has one.
template <class Action>
decltype(auto) FailingAs(Code code, Action&& action) {
  try {
    return action();
  } catch (const std::exception&) {
    const Error error = Error::Current();
    throw error.WithCode(error.code().value_or(code));
  }
}

// Runs `action` and hands back what it threw: if (auto error = Try([&] { Save(); })) log::Warn(...);
template <class Action>
std::optional<Error> Try(Action&& action) {
  try {
    action();
    return std::nullopt;
  } catch (const std::exception&) {
    return Error::Current();
  }
}

// Runs an action when its scope ends, unless dismissed. The action must not throw.
template <class Action>
class [[nodiscard]] Cleanup {
 public:
  Cleanup(Action action) : action_(std::move(action)) {}
  Cleanup(const Cleanup&) = delete;
  ~Cleanup() {
    if (armed_) action_();
  }
  void Dismiss() { armed_ = false; }

 private:
  Action action_;
  bool armed_ = true;
};

}  // namespace orvane

template <>
struct fmt::formatter<orvane::Error> : fmt::formatter<std::string_view> {
  auto format(const orvane::Error& error, fmt::format_context& out) const {
    return formatter<std::string_view>::format(error.message(), out);
  }
};
