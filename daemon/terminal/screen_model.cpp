/*
 * Feeds a program's output to an emulator and turns the resulting state back into escape
 * sequences. Snapshot builds these in a fixed order: clear everything, send the history or switch
 * to the alternate screen, draw the rows, place the cursor, then set the modes and keyboard flags.
 * The cursor is saved and restored around that last step, which could otherwise move it.
 */
#include "terminal/screen_model.h"

#include "terminal/emulator.h"
#include "terminal/renderer.h"

namespace orvane::terminal {
namespace {

constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 24;

// How much of the scrollback a snapshot carries.
constexpr size_t kTailScrollbackLines = 20'000;
constexpr size_t kMaxTailBytes = 8 << 20;

// The style is reset first, because clearing paints with the current background.
constexpr std::string_view kClearAll = "\x1b[0m\x1b[2J\x1b[3J\x1b[H";
constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
constexpr std::string_view kSaveCursor = "\0337";
constexpr std::string_view kRestoreCursor = "\0338";

void appendRows(const Screen& screen, std::string& out) {
  Renderer renderer;
  for (int row = 0; row < screen.height(); ++row) {
    // Goes between rows only; a line break after the last one would scroll the first row away.
    if (row > 0) out += "\r\n";
    out += renderer.Render(screen.row(row), screen.width());
  }
}

// Relative to the last row, so that it also holds in a terminal of another height.
void appendCursorMove(const Screen& screen, std::string& out) {
  out += '\r';
  // Drawing ends on the last row. In a terminal of 3 rows, a cursor at row 1, column 4 gives one
  // up and then column 5, for the sequence counts columns from 1.
  if (const int up = screen.height() - 1 - screen.cursor_row(); up > 0) out += "\x1b[" + std::to_string(up) + 'A';
  if (screen.cursor_column() > 0) out += "\x1b[" + std::to_string(screen.cursor_column() + 1) + 'G';
}

}  // namespace

struct ScreenModel::State {
  State(int cols, int rows) : emulator(cols, rows) {}

  Emulator emulator;
};

ScreenModel::ScreenModel(int cols, int rows)
    : state_(std::make_unique<State>(cols == 0 ? kDefaultColumns : cols, rows == 0 ? kDefaultRows : rows)) {}

ScreenModel::~ScreenModel() = default;

void ScreenModel::Write(std::string_view output) { state_->emulator.Write(output); }

void ScreenModel::Resize(int cols, int rows) {
  if (cols != 0 && rows != 0) state_->emulator.Resize(cols, rows);
}

bool ScreenModel::Packable() const { return state_->emulator.screen().scrollback().packable(); }

uint64_t ScreenModel::FilledHistoryBlocks() const { return state_->emulator.screen().scrollback().filled(); }

bool ScreenModel::Pack(uint64_t filled_before) { return state_->emulator.scrollback().Pack(filled_before); }

size_t ScreenModel::HistoryBytes() const { return state_->emulator.screen().scrollback().HeldBytes(); }

std::string ScreenModel::Snapshot() const {
  const Emulator& emulator = state_->emulator;
  const Screen& screen = emulator.screen();

  std::string out(kClearAll);
  // The alternate screen is sent without the history.
  if (screen.alternate()) {
    out += kEnterAlternateScreen;
  } else {
    screen.scrollback().AppendTail(kTailScrollbackLines, kMaxTailBytes, out);
  }
  appendRows(screen, out);
  appendCursorMove(screen, out);

  out += kSaveCursor;  // setting or resetting origin mode sends the cursor home
  emulator.modes().AppendRestoration(out);
  if (const int flags = emulator.keyboard_flags(); flags != 0) out += "\x1b[=" + std::to_string(flags) + ";1u";
  out += kRestoreCursor;
  return out;
}

}  // namespace orvane::terminal
