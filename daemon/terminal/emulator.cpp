#include "terminal/emulator.h"

#include <utf8proc.h>

#include <algorithm>
#include <string>

namespace orvane::terminal {
namespace {

constexpr char kShiftOut = 0x0e;
constexpr char kShiftIn = 0x0f;

constexpr int kInsertMode = 4;
constexpr int kNewlineMode = 20;

constexpr int kOriginMode = 6;
constexpr int kAutoWrapMode = 7;
constexpr int kAlternateScreen = 47;
constexpr int kClearedAlternateScreen = 1047;
constexpr int kSavedCursor = 1048;
constexpr int kAlternateScreenWithSavedCursor = 1049;

int widthOf(char32_t character) { return utf8proc_charwidth(static_cast<utf8proc_int32_t>(character)); }

}  // namespace

// The parser is made for this emulator here, where it can take in the handlers that follow.
void Emulator::Write(std::string_view bytes) { parser_.Feed(bytes); }

inline void Emulator::OnText(std::string_view text) {
  if (screen_.charsets().DrawsLines()) {
    for (const char ascii : text) OnCharacter(Charsets::LineDrawing(ascii));
    return;
  }
  screen_.Print(text);
  last_character_ = text.back();
}

void Emulator::OnCharacter(char32_t character) {
  const int width = widthOf(character);
  screen_.Print(character, width);
  if (width > 0) last_character_ = character;
}

void Emulator::OnControl(char control) {
  switch (control) {
    case '\b':
      return screen_.MoveBy(0, -1);
    case '\t':
      return screen_.Tab(1);
    case '\n':
    case '\v':
    case '\f':
      return newline_mode_ ? nextLine() : screen_.Index();
    case '\r':
      return screen_.MoveToColumn(0);
    case kShiftOut:
      return screen_.charsets().Use(1);
    case kShiftIn:
      return screen_.charsets().Use(0);
  }
}

void Emulator::OnEscape(char intermediate, char final) {
  if (intermediate == 0) return escape(final);
  if (intermediate >= '(' && intermediate <= '+') screen_.charsets().Designate(intermediate - '(', final);
}

void Emulator::escape(char final) {
  switch (final) {
    case '7':
      return screen_.SaveCursor();
    case '8':
      return screen_.RestoreCursor();
    case 'D':
      return screen_.Index();
    case 'E':
      return nextLine();
    case 'H':
      return screen_.SetTabStop(true);
    case 'M':
      return screen_.ReverseIndex();
    case 'c':
      return reset();
    case 'n':
      return screen_.charsets().Use(2);
    case 'o':
      return screen_.charsets().Use(3);
  }
}

// SGR is most of what programs send, so it is the part kept inline in the parser's loop.
inline void Emulator::OnSequence(const ControlSequence& sequence) {
  if (sequence.final == 'm' && !sequence.marker && !sequence.intermediate)
    return ApplySgr(sequence, screen_.pen().style);
  act(sequence);
}

void Emulator::act(const ControlSequence& sequence) {
  const char final = sequence.final;
  if (sequence.intermediate) {
    if (sequence.intermediate == '!' && final == 'p' && !sequence.marker) softReset();
  } else if (final == 'h' || final == 'l') {
    setModes(sequence);
  } else if (final == 'J' || final == 'K') {
    erase(sequence);
  } else if (sequence.marker) {
    if (final == 'u') kitty_[screen_.alternate()].Apply(sequence);
  } else {
    moveCursor(sequence);
    edit(sequence);
  }
}

void Emulator::moveCursor(const ControlSequence& sequence) {
  const int count = sequence.Count();
  switch (sequence.final) {
    case 'A':
      return screen_.MoveBy(-count, 0);
    case 'B':
    case 'e':
      return screen_.MoveBy(count, 0);
    case 'C':
    case 'a':
      return screen_.MoveBy(0, count);
    case 'D':
      return screen_.MoveBy(0, -count);
    case 'E':
      return screen_.MoveBy(count, -screen_.width());
    case 'F':
      return screen_.MoveBy(-count, -screen_.width());
    case 'G':
    case '`':
      return screen_.MoveToColumn(count - 1);
    case 'H':
    case 'f':
      return screen_.MoveTo(count - 1, sequence.Count(1) - 1);
    case 'd':
      return screen_.MoveTo(count - 1, screen_.cursor_column());
    case 'I':
      return screen_.Tab(count);
    case 'Z':
      return screen_.Tab(-count);
    case 's':
      return screen_.SaveCursor();
    case 'u':
      return screen_.RestoreCursor();
  }
}

void Emulator::edit(const ControlSequence& sequence) {
  const int count = sequence.Count();
  switch (sequence.final) {
    case '@':
      return screen_.InsertCharacters(count);
    case 'P':
      return screen_.DeleteCharacters(count);
    case 'X':
      return screen_.EraseCharacters(count);
    case 'L':
      return screen_.InsertLines(count);
    case 'M':
      return screen_.DeleteLines(count);
    case 'S':
      return screen_.ScrollUp(count);
    case 'T':
      return screen_.ScrollDown(count);
    case 'b':
      return repeat(count);
    case 'g':
      if (sequence.Get(0) == 0) screen_.SetTabStop(false);
      if (sequence.Get(0) == 3) screen_.ClearTabStops();
      return;
    case 'r':
      return screen_.SetScrollRegion(count - 1, (sequence.Get(1) > 0 ? sequence.Get(1) : screen_.height()) - 1);
  }
}

// No character is ever protected, so the selective forms (with '?') erase like the plain ones.
void Emulator::erase(const ControlSequence& sequence) {
  if (sequence.marker && sequence.marker != '?') return;
  const int selector = sequence.Get(0);
  const bool display = sequence.final == 'J';
  if (display && selector == 3) screen_.EraseScrollback();
  if (selector >= 3) return;
  const Screen::Extent extent =
      std::array{Screen::Extent::kToEnd, Screen::Extent::kToStart, Screen::Extent::kAll}[selector];
  return display ? screen_.EraseInDisplay(extent) : screen_.EraseInLine(extent);
}

void Emulator::setModes(const ControlSequence& sequence) {
  const bool on = sequence.final == 'h';
  for (int index = 0; index < sequence.size; ++index) {
    if (sequence.marker == 0) setAnsiMode(sequence.Get(index), on);
    if (sequence.marker == '?') setPrivateMode(sequence.Get(index), on);
  }
}

void Emulator::setAnsiMode(int mode, bool on) {
  if (mode == kInsertMode) screen_.SetInsertMode(on);
  if (mode == kNewlineMode) newline_mode_ = on;
}

void Emulator::setPrivateMode(int mode, bool on) {
  modes_.Set(mode, on);
  switch (mode) {
    case kOriginMode:
      return screen_.SetOriginMode(on);
    case kAutoWrapMode:
      return screen_.SetAutoWrap(on);
    case kAlternateScreen:
    case kClearedAlternateScreen:
      return screen_.SetAlternate(on);
    case kSavedCursor:
      return on ? screen_.SaveCursor() : screen_.RestoreCursor();
    case kAlternateScreenWithSavedCursor:
      if (on) screen_.SaveCursor();
      screen_.SetAlternate(on);
      if (!on) screen_.RestoreCursor();
      return;
  }
}

// ESC ] 8 ; parameters ; URI opens a link, and with an empty URI closes it.
void Emulator::OnCommand(std::string_view body) {
  if (!body.starts_with("8;")) return;
  const std::string_view link = body.substr(2);
  const size_t separator = link.find(';');
  if (separator == std::string_view::npos) return;
  screen_.pen().link = separator + 1 < link.size() ? std::make_shared<const std::string>(link) : nullptr;
}

// Programs repeat within a line, so the widest line bounds the work that a few bytes can ask for.
void Emulator::repeat(int count) {
  if (last_character_ == 0) return;
  const int width = widthOf(last_character_);
  for (count = std::min(count, Screen::kMaxWidth); count > 0; --count) screen_.Print(last_character_, width);
}

void Emulator::nextLine() {
  screen_.MoveToColumn(0);
  screen_.Index();
}

void Emulator::softReset() {
  screen_.SoftReset();
  modes_.SoftReset();
}

void Emulator::reset() {
  screen_ = Screen(screen_.width(), screen_.height());
  modes_ = {};
  kitty_ = {};
  last_character_ = 0;
  newline_mode_ = false;
}

}  // namespace orvane::terminal
