// An xterm-compatible terminal without a display or a keyboard: it gives meaning to what the parser finds by acting
// on the screen, and ignores queries and whatever leaves no trace in a snapshot. Owned by the screen model; not
// thread-safe.
#pragma once

#include <array>
#include <string_view>

#include "terminal/kitty_tracker.h"
#include "terminal/mode_table.h"
#include "terminal/parser.h"
#include "terminal/screen.h"

namespace orvane::terminal {

class Emulator final {
 public:
  Emulator(int width, int height) : screen_(width, height) {}
  Emulator(const Emulator&) = delete;

  void Write(std::string_view bytes);
  void Resize(int width, int height) { screen_.Resize(width, height); }

  const Screen& screen() const { return screen_; }
  Scrollback& scrollback() { return screen_.scrollback(); }
  const ModeTable& modes() const { return modes_; }
  // Those of the current screen.
  int keyboard_flags() const { return kitty_[screen_.alternate()].flags(); }

 private:
  friend class Parser<Emulator>;

  void OnText(std::string_view text);
  void OnCharacter(char32_t character);
  void OnControl(char control);
  void OnEscape(char intermediate, char final);
  void OnSequence(const ControlSequence& sequence);
  void OnCommand(std::string_view body);

  void act(const ControlSequence& sequence);
  void escape(char final);
  void moveCursor(const ControlSequence& sequence);
  void edit(const ControlSequence& sequence);
  void erase(const ControlSequence& sequence);
  void setModes(const ControlSequence& sequence);
  void setAnsiMode(int mode, bool on);
  void setPrivateMode(int mode, bool on);
  void repeat(int count);
  void nextLine();
  void softReset();
  void reset();

  Parser<Emulator> parser_{*this};
  Screen screen_;
  ModeTable modes_;
  std::array<KittyTracker, 2> kitty_;  // of the main and of the alternate screen
  char32_t last_character_ = 0;        // what a repeat prints
  bool newline_mode_ = false;          // a line feed also returns the carriage
};

}  // namespace orvane::terminal
