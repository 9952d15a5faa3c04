#include "terminal/scrollback.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace orvane::terminal {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
// Deflate's fastest level: its own few bytes a line come to a third of what they pack on a plain log, and the slower
// levels took three times as long for a seventh less.
constexpr int kPackLevel = 1;
constexpr int kRawDeflate = -15;

void appendLength(size_t length, std::string& out) {
  for (; length >= 0x80; length >>= 7) out += static_cast<char>(length | 0x80);
  out += static_cast<char>(length);
}

// False where the bytes end within it.
bool readLength(std::string_view bytes, size_t& at, size_t& length) {
  length = 0;
  for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    length |= static_cast<size_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return true;
  }
  return false;
}

// Empty where deflate cannot make them smaller, or fails.
std::string deflated(std::string_view bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, kPackLevel, Z_DEFLATED, kRawDeflate, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const bool done = deflate(&stream, Z_FINISH) == Z_STREAM_END;
  deflateEnd(&stream);
  if (!done || stream.total_out >= bytes.size()) return {};
  return out.substr(0, stream.total_out);  // a copy of its own size: what it leaves goes
}

bool inflated(std::string_view bytes, size_t length, std::string& out) {
  z_stream stream{};
  if (inflateInit2(&stream, kRawDeflate) != Z_OK) return false;
  out.resize(length);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const bool done = inflate(&stream, Z_FINISH) == Z_STREAM_END && stream.total_out == length;
  inflateEnd(&stream);
  return done;
}

}  // namespace

size_t Scrollback::HeldBytes() const {
  size_t held = 0;
  for (const Block& block : blocks_) held += block.bytes.capacity();
  return held;
}

void Scrollback::Push(std::string_view line) {
  constexpr size_t kMostLengthBytes = 10;
  if (blocks_.empty() || blocks_.back().bytes.size() + kMostLengthBytes + line.size() > kBlockBytes) {
    const bool first = blocks_.empty();
    if (!first) ++packable_, ++filled_;
    // The first grows by doubling, so that a short history holds little; once one has filled, lines come on.
    Block& next = blocks_.emplace_back();
    next.bytes.reserve(first ? 0 : std::max(kBlockBytes, kMostLengthBytes + line.size()));
    next.number = filled_;
  }
  Block& block = blocks_.back();
  if (const size_t size = block.bytes.size() + kMostLengthBytes + line.size(); size > block.bytes.capacity()) {
    block.bytes.reserve(std::max(size, std::min(2 * block.bytes.capacity() + 256, kBlockBytes)));
  }
  appendLength(line.size(), block.bytes);
  block.bytes.append(line);
  ++block.lines;
  block.text += line.size();
  ++lines_;
  bytes_ += line.size();
  while (lines_ > kMaxLines) dropOldest();
  while (bytes_ > kMaxBytes && blocks_.size() > 1) {
    lines_ -= blocks_.front().lines - blocks_.front().dropped;
    bytes_ -= blocks_.front().text;
    packable_ -= !blocks_.front().packed;
    blocks_.pop_front();
  }
}

void Scrollback::Clear() {
  const uint64_t filled = filled_;
  *this = {};
  filled_ = filled;
}

void Scrollback::dropOldest() {
  Block& oldest = blocks_.front();
  --lines_;
  if (++oldest.dropped < oldest.lines) return;
  bytes_ -= oldest.text;
  if (blocks_.size() > 1) packable_ -= !oldest.packed;
  blocks_.pop_front();
}

// Blocks are packed oldest first, so the unpacked ones that are full follow each other, behind the packed ones.
bool Scrollback::Pack(uint64_t filled_before) {
  const auto waits = [&](auto block) { return block + 1 < blocks_.end() && block->number < filled_before; };
  for (auto block = blocks_.begin(); packable_ > 0 && waits(block); ++block) {
    if (block->packed) continue;
    block->packed = true;
    --packable_;
    if (std::string packed = deflated(block->bytes); !packed.empty()) {
      block->deflated_from = block->bytes.size();
      block->bytes = std::move(packed);
    } else {
      block->bytes.shrink_to_fit();
    }
    return packable_ > 0 && waits(block + 1);
  }
  return false;
}

void Scrollback::linesOf(const Block& block, std::string& unpacked, std::vector<std::string_view>& lines) {
  std::string_view bytes = block.bytes;
  if (block.deflated_from > 0) {
    if (!inflated(bytes, block.deflated_from, unpacked)) return;
    bytes = unpacked;
  }
  size_t at = 0, length = 0;
  for (uint32_t line = 0; line < block.lines && readLength(bytes, at, length) && length <= bytes.size() - at; ++line) {
    if (line >= block.dropped) lines.push_back(bytes.substr(at, length));
    at += length;
  }
}

void Scrollback::AppendTail(size_t max_lines, size_t max_bytes, std::string& out) const {
  const size_t wanted = std::min(max_lines, lines_);
  if (wanted == 0) return;
  std::deque<std::string> unpacked;     // references into a deque outlive its growth
  std::vector<std::string_view> taken;  // newest first
  std::vector<std::string_view> lines;
  size_t bytes = 0;
  bool full = false;
  for (auto block = blocks_.rbegin(); block != blocks_.rend() && !full; ++block) {
    lines.clear();
    linesOf(*block, unpacked.emplace_back(), lines);
    for (auto line = lines.rbegin(); line != lines.rend() && !full; ++line) {
      bytes += line->size() + kLineEnd.size();
      full = !taken.empty() && bytes > max_bytes;
      if (!full) taken.push_back(*line);
      full = full || taken.size() == wanted;
    }
  }
  out.reserve(out.size() + bytes);
  for (auto line = taken.rbegin(); line != taken.rend(); ++line) out.append(*line).append(kLineEnd);
}

}  // namespace orvane::terminal
