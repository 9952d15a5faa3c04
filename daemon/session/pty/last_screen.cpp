/*
 * Encoding redraws the screen from the end of the scrollback and stores only a description when
 * the result equals the snapshot. Decoding tells the forms apart by their first bytes and checks a
 * redrawn screen against the stored length and CRC. Both draw through Output::DrawFromEnd, so a
 * change there can make described screens fail to decode.
 */
#include "session/pty/last_screen.h"

#include "base/text.h"
#include "http/crc32.h"
#include "http/gzip.h"
#include "session/pty/output.h"

namespace orvane::session {
namespace {

// Neither begins as a snapshot does, with ESC.
constexpr std::string_view kDrawn = std::string_view("\0screen drawn ", 14);
// Both marks need an explicit length, since a plain literal would end at the leading NUL; here it
// is 1 + 12 = 13.
constexpr std::string_view kDeflated = std::string_view("\0screen gzip\n", 13);
constexpr size_t kMostSnapshotBytes = 64 * MiB;

}  // namespace

std::string EncodeLastScreen(const std::string& snapshot, const Path& scrollback, TerminalSize size) {
  std::optional<std::string> drawn;
  Try([&] { drawn = Output::DrawFromEnd(scrollback, size); });
  // A failed drawing leaves `drawn` empty, which equals no snapshot, so the deflated form is
  // taken.
  if (drawn == snapshot) {
    return fmt::format("{}{} {} {} {}\n", kDrawn, size.cols, size.rows, snapshot.size(), http::Crc32(snapshot));
  }
  return std::string(kDeflated) + http::Gzip(snapshot);
}

namespace {

struct DrawnFile {
  TerminalSize size;
  uint64_t bytes = 0;
  uint64_t crc = 0;
};

std::optional<DrawnFile> parseDrawn(std::string_view saved) {
  if (!saved.starts_with(kDrawn)) return std::nullopt;
  const std::vector<std::string_view> fields = Split(Trim(saved.substr(kDrawn.size())), " ");
  std::vector<uint64_t> numbers;
  for (const std::string_view field : fields) {
    if (const auto number = ParseInt<uint64_t>(field)) numbers.push_back(*number);
  }
  // Fields that are no numbers were skipped above, so both counts matter: "80 x 24 5120 7" has
  // four numbers in five fields and is refused. Without the bound, 65,616 columns would be cast to
  // 80.
  if (numbers.size() != 4 || fields.size() != 4 || numbers[0] > UINT16_MAX || numbers[1] > UINT16_MAX) {
    return std::nullopt;
  }
  return DrawnFile{{static_cast<uint16_t>(numbers[0]), static_cast<uint16_t>(numbers[1])}, numbers[2], numbers[3]};
}

}  // namespace

std::optional<std::string> DecodeLastScreen(std::string_view saved, const Path& scrollback) {
  std::optional<std::string> screen;
  if (saved.starts_with(kDeflated)) {
    Try([&] { screen = http::Gunzip(saved.substr(kDeflated.size()), kMostSnapshotBytes); });
  } else if (saved.starts_with(kDrawn)) {
    const std::optional<DrawnFile> drawn = parseDrawn(saved);
    if (!drawn) return std::nullopt;
    Try([&] { screen = Output::DrawFromEnd(scrollback, drawn->size); });
    if (screen && (screen->size() != drawn->bytes || http::Crc32(*screen) != drawn->crc)) screen.reset();
  } else {
    screen = std::string(saved);
  }
  return screen;
}

std::optional<TerminalSize> LastScreenSize(std::string_view saved) {
  if (const std::optional<DrawnFile> drawn = parseDrawn(saved)) return drawn->size;
  return std::nullopt;
}

}  // namespace orvane::session
