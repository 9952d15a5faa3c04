// What a window's terminal looks like: output bytes go in, a snapshot that redraws them comes out. It does no I/O and
// answers no queries. Owned by one window; not thread-safe, the window calls it under its output lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::terminal {

class ScreenModel {
 public:
  // A dimension of 0 stands for 80 columns or 24 rows. Any size may be asked for: the model itself stays bounded.
  ScreenModel(int cols, int rows);
  ~ScreenModel();

  // Takes any bytes, cut anywhere.
  void Write(std::string_view output);

  // Does nothing when either dimension is 0.
  void Resize(int cols, int rows);

  // The bytes that, written to an empty terminal of the same size, redraw the recent history and the screen and
  // restore the cursor, the modes and the keyboard-protocol flags.
  std::string Snapshot() const;

  // Whether history waits to be packed, and packing a little of it, a few hundred microseconds' work, which says
  // whether more waits: of all of it, for when the window has gone quiet, or of the blocks that had filled when
  // FilledHistoryBlocks said `filled_before`, for a window that goes on. What a snapshot draws stays the same.
  bool Packable() const;
  uint64_t FilledHistoryBlocks() const;
  bool Pack(uint64_t filled_before = UINT64_MAX);

  // What the history holds in memory: most of what the model holds after a flood.
  size_t HistoryBytes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvane::terminal
