// The windows' way through a live upgrade. Only those of this process travel; supervised windows and chats live on
// by themselves and are found again.
#pragma once

#include "session/upgrade/state.h"
#include "session/window_table.h"

namespace orvane::session {

// Holds what was frozen, and lets go of it in reverse order when it is destroyed.
class Thaw {
 public:
  Thaw() = default;
  Thaw(Thaw&&) = default;
  ~Thaw() {
    while (!steps_.empty()) steps_.pop_back();
  }

  void Add(Permit held) { steps_.push_back(std::move(held)); }

 private:
  std::vector<Permit> steps_;
};

// Freezes the running windows and returns their records.
std::vector<HandoffSession> FreezeWindows(const WindowTable& table, Thaw& thaw);

// A window that cannot be adopted is logged and its program ended; the others are adopted all the same.
void AdoptWindows(const Path& data_dir, const std::vector<HandoffSession>& records, WindowTable& table);

// Whatever else the old image had running (a probe, an installer, git) would stay a zombie once it ends. Call it before
// this image starts anything.
void ReapOtherChildren(const std::vector<HandoffSession>& records);

}  // namespace orvane::session
