// The lines that have left the top of the main screen. Nothing changes them any more, so they are kept as the bytes
// that draw them, packed into blocks. Owned by the screen; not thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace orvane::terminal {

class Scrollback {
 public:
  // Beyond either limit the oldest lines go.
  static constexpr size_t kMaxLines = 50'000;
  static constexpr size_t kMaxBytes = 32 << 20;

  void Push(std::string_view line);

  size_t size() const { return lines_.size(); }

  // Appends the newest lines, oldest first, each with CR LF: as many as fit both limits, but at least one.
  void AppendTail(size_t max_lines, size_t max_bytes, std::string& out) const;

 private:
  struct Block {
    std::string bytes;  // never grows beyond its first capacity, because `lines_` points into it
    size_t lines = 0;
  };

  void dropOldest();

  std::deque<Block> blocks_;
  std::deque<std::string_view> lines_;
  size_t bytes_ = 0;
};

}  // namespace orvane::terminal
