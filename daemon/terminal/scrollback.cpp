#include "terminal/scrollback.h"

#include <algorithm>

namespace orvane::terminal {
namespace {

constexpr size_t kBlockBytes = 32 << 10;
constexpr std::string_view kLineEnd = "\r\n";

}  // namespace

void Scrollback::Push(std::string_view line) {
  if (blocks_.empty() || blocks_.back().bytes.size() + line.size() > blocks_.back().bytes.capacity()) {
    blocks_.emplace_back().bytes.reserve(std::max(kBlockBytes, line.size()));
  }
  Block& block = blocks_.back();
  lines_.emplace_back(block.bytes.data() + block.bytes.size(), line.size());
  block.bytes += line;
  ++block.lines;
  bytes_ += line.size();
  while (lines_.size() > kMaxLines || bytes_ > kMaxBytes) dropOldest();
}

void Scrollback::AppendTail(size_t max_lines, size_t max_bytes, std::string& out) const {
  auto first = lines_.end();
  size_t bytes = 0;
  for (size_t taken = 0; taken < std::min(max_lines, lines_.size()); ++taken, --first) {
    bytes += first[-1].size() + kLineEnd.size();
    if (taken > 0 && bytes > max_bytes) break;
  }
  out.reserve(out.size() + bytes);
  for (; first != lines_.end(); ++first) out.append(*first).append(kLineEnd);
}

void Scrollback::dropOldest() {
  bytes_ -= lines_.front().size();
  lines_.pop_front();
  if (--blocks_.front().lines == 0) blocks_.pop_front();
}

}  // namespace orvane::terminal
