// No output may crash the screen model, how it is cut into writes must not matter, and a snapshot must redraw itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "terminal/screen_model.h"

using orvane::terminal::ScreenModel;

// The first four bytes are the size before and after a resize; the rest is written at each size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const auto dimension = [&](int index) { return 1 + data[index] % 32; };
  const std::string_view output(reinterpret_cast<const char*>(data) + 4, size - 4);

  ScreenModel whole(dimension(0), dimension(1));
  ScreenModel cut(dimension(0), dimension(1));
  ScreenModel redrawn(dimension(0), dimension(1));
  whole.Write(output);
  for (const char& byte : output) cut.Write({&byte, 1});
  const std::string snapshot = whole.Snapshot();
  if (cut.Snapshot() != snapshot) std::abort();

  redrawn.Write(snapshot);
  if (redrawn.Snapshot() != snapshot) std::abort();

  whole.Resize(dimension(2), dimension(3));
  whole.Write(output);
  whole.Snapshot();
  return 0;
}
