// The lines that have left the top of the main screen. Nothing changes them any more, so they are kept as the bytes
// that draw them, each behind its length, in blocks of 32 KiB. A full block is deflated once its window has gone quiet,
// or once it has been full a while (Pack): a history of 50,000 lines kept as it came held some 3.5 MB, and a flood's
// lines leave it long before it goes quiet, so that deflating each block as it filled would cost a flood for lines that
// nobody reads. Owned by the screen; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::terminal {

class Scrollback {
 public:
  // Beyond either limit the oldest lines go; beyond the bytes a whole block of them at a time.
  static constexpr size_t kMaxLines = 50'000;
  static constexpr size_t kMaxBytes = 32 << 20;
  static constexpr size_t kBlockBytes = 32 << 10;

  void Push(std::string_view line);
  // Drops every line. The blocks that filled before stay counted (filled).
  void Clear();

  size_t size() const { return lines_; }
  // What its blocks hold in memory.
  size_t HeldBytes() const;

  // Appends the newest lines, oldest first, each with CR LF: as many as fit both limits, but at least one.
  void AppendTail(size_t max_lines, size_t max_bytes, std::string& out) const;

  // Whether a full block waits to be packed.
  bool packable() const { return packable_ > 0; }
  // How many blocks have filled so far: a block counted here stays full, whatever comes after.
  uint64_t filled() const { return filled_; }
  // Deflates the oldest full block that is not packed yet, of the first `filled_before` to fill, and says whether
  // another of them waits.
  bool Pack(uint64_t filled_before = UINT64_MAX);

 private:
  struct Block {
    std::string bytes;         // each line behind its length as a varint; deflated once packed, where that is smaller
    size_t deflated_from = 0;  // the bytes' length before they were deflated; 0 while they are not
    size_t text = 0;           // the bytes of its lines, without their lengths
    uint32_t lines = 0;
    uint32_t dropped = 0;  // the oldest lines, which no longer count
    bool packed = false;
    uint64_t number = 0;  // how many blocks had filled before it
  };

  // The block's lines, the dropped ones left out, into `lines`; `unpacked` holds what they point into.
  static void linesOf(const Block& block, std::string& unpacked, std::vector<std::string_view>& lines);
  void dropOldest();

  std::deque<Block> blocks_;
  size_t lines_ = 0;
  size_t bytes_ = 0;     // of the blocks' lines, dropped ones among them, without their lengths
  size_t packable_ = 0;  // full blocks not packed yet
  uint64_t filled_ = 0;
};

}  // namespace orvane::terminal
