#include "session/pty/last_screen.h"

#include "base/text.h"
#include "http/crc32.h"
#include "http/gzip.h"
#include "session/pty/output.h"

namespace orvane::session {
namespace {

// Neither begins as a snapshot does, with ESC.
constexpr std::string_view kDrawn = std::string_view("\0screen drawn ", 14);
constexpr std::string_view kDeflated = std::string_view("\0screen gzip\n", 13);
constexpr size_t kMostSnapshotBytes = 64 * MiB;

}  // namespace

std::string EncodeLastScreen(const std::string& snapshot, const Path& scrollback, TerminalSize size) {
  std::optional<std::string> drawn;
  Try([&] { drawn = Output::DrawFromEnd(scrollback, size); });
  if (drawn == snapshot) {
    return fmt::format("{}{} {} {} {}\n", kDrawn, size.cols, size.rows, snapshot.size(), http::Crc32(snapshot));
  }
  return std::string(kDeflated) + http::Gzip(snapshot);
}

std::optional<std::string> DecodeLastScreen(std::string_view saved, const Path& scrollback) {
  std::optional<std::string> screen;
  if (saved.starts_with(kDeflated)) {
    Try([&] { screen = http::Gunzip(saved.substr(kDeflated.size()), kMostSnapshotBytes); });
  } else if (saved.starts_with(kDrawn)) {
    const std::vector<std::string_view> fields = Split(Trim(saved.substr(kDrawn.size())), " ");
    std::vector<uint64_t> numbers;
    for (const std::string_view field : fields) {
      if (const auto number = ParseInt<uint64_t>(field)) numbers.push_back(*number);
    }
    if (numbers.size() != 4 || fields.size() != 4 || numbers[0] > UINT16_MAX || numbers[1] > UINT16_MAX) {
      return std::nullopt;
    }
    const TerminalSize size{static_cast<uint16_t>(numbers[0]), static_cast<uint16_t>(numbers[1])};
    Try([&] { screen = Output::DrawFromEnd(scrollback, size); });
    if (screen && (screen->size() != numbers[2] || http::Crc32(*screen) != numbers[3])) screen.reset();
  } else {
    screen = std::string(saved);
  }
  return screen;
}

}  // namespace orvane::session
