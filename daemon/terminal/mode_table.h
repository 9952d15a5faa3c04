// The last value that the program gave each DEC private mode that a snapshot restores. A plain value.
#pragma once

#include <string>
#include <vector>

namespace orvane::terminal {

class ModeTable {
 public:
  // Ignores the modes that no snapshot restores.
  void Set(int mode, bool on);
  // Resets everything but the mouse.
  void SoftReset();

  void AppendRestoration(std::string& out) const;

 private:
  std::vector<int> on_ = {7, 25};    // the modes that are on, but for the mouse
  std::vector<int> mouse_in_force_;  // in the order in which they were set
};

}  // namespace orvane::terminal
