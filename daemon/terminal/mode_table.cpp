#include "terminal/mode_table.h"

#include <algorithm>

namespace orvane::terminal {
namespace {

constexpr int kWatchedModes[] = {
    1,     // application cursor keys
    6,     // origin
    7,     // auto-wrap
    9,     // X10 mouse
    25,    // cursor visible
    1000,  // mouse clicks
    1002,  // mouse drag
    1003,  // all mouse motion
    1005,  // UTF-8 mouse coordinates
    1006,  // SGR mouse coordinates
    1015,  // urxvt mouse coordinates
    1016,  // SGR pixel mouse coordinates
    1004,  // focus events
    2004,  // bracketed paste
};

bool isMouseTracking(int mode) { return mode == 9 || mode == 1000 || mode == 1002 || mode == 1003; }
bool isMouseEncoding(int mode) { return mode == 1005 || mode == 1006 || mode == 1015 || mode == 1016; }
bool isMouse(int mode) { return isMouseTracking(mode) || isMouseEncoding(mode); }

void appendMode(int mode, bool on, std::string& out) { out += "\x1b[?" + std::to_string(mode) + (on ? 'h' : 'l'); }

}  // namespace

void ModeTable::Set(int mode, bool on) {
  if (std::ranges::count(kWatchedModes, mode) == 0) return;
  if (isMouse(mode)) {
    // A terminal has one tracking mode, so resetting any of them switches off the one in force.
    std::erase(mouse_in_force_, mode);
    if (isMouseTracking(mode)) std::erase_if(mouse_in_force_, isMouseTracking);
    if (on) mouse_in_force_.push_back(mode);
    return;
  }
  std::erase(on_, mode);
  if (on) on_.push_back(mode);
}

void ModeTable::SoftReset() { on_ = ModeTable().on_; }

void ModeTable::AppendRestoration(std::string& out) const {
  for (const int mode : kWatchedModes) appendMode(mode, std::ranges::count(on_, mode) > 0, out);
  // The list above has just reset every mouse mode, since none is among them.
  for (const int mode : mouse_in_force_) appendMode(mode, true, out);
}

}  // namespace orvane::terminal
