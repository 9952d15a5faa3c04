// Cancellation and deadlines. Every wait takes a Context and ends when that does. All of it is thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "base/time.h"

namespace orvane {

// These come with the codes kCanceled and kDeadlineExceeded.
inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

// A cheap value: copy it freely. The default one never ends.
class Context {
 public:
  Context() = default;
  explicit Context(std::stop_token token, Instant deadline = Instant::max())
      : token_(std::move(token)), deadline_(deadline) {}

  [[nodiscard]] Context WithDeadline(Instant deadline) const { return Context(token_, std::min(deadline, deadline_)); }
  [[nodiscard]] Context WithTimeout(Duration limit) const;

  bool Done() const { return token_.stop_requested() || (has_deadline() && MonotonicNow() >= deadline_); }

  // Why it ended. Only when Done().
  Error Err() const;

  // Throws Err() when Done().
  void Check() const {
    if (Done()) throw Err();
  }

  // False when the context ended first.
  bool Sleep(Duration d) const;

  // Blocks until Done().
  void Wait() const;

  bool has_deadline() const { return deadline_ != Instant::max(); }
  Instant deadline() const { return deadline_; }
  const std::stop_token& token() const { return token_; }

 private:
  std::stop_token token_;
  Instant deadline_ = Instant::max();
};

// A context that never ends but for `limit`: for work that must go on after its caller has left.
inline Context Timeout(Duration limit) { return Context().WithTimeout(limit); }

// While it lives, cancelling `ctx` runs `action` on the cancelling thread (at once when already cancelled). A deadline
// does not run it. The destructor waits for an action under way.
class OnCancel {
 public:
  OnCancel(const Context& ctx, std::function<void()> action) : callback_(ctx.token(), std::move(action)) {}

 private:
  std::stop_callback<std::function<void()>> callback_;
};

// A context that ends with either parent, on Cancel(), or with this scope. Two parents make "wait for this or that".
class CancelScope {
 public:
  explicit CancelScope(const Context& parent = {}, const Context& other_parent = {});
  ~CancelScope() { Cancel(); }

  void Cancel() { source_.request_stop(); }
  const Context& context() const { return context_; }
  operator const Context&() const { return context_; }

 private:
  std::stop_source source_;
  Context context_;
  OnCancel parent_, other_parent_;
};

}  // namespace orvane
