// Starts terminal and agent windows, inside this process or each under a supervisor. Thread-safe; owned by the manager.
#pragma once

#include "session/pty/session.h"
#include "session/window_env.h"

namespace orvane::session {

class Spawner {
 public:
  Spawner(Path data_dir, const WindowEnv& env, bool supervise)
      : data_dir_(std::move(data_dir)), env_(env), supervise_(supervise) {}

  // Gives the window its id and its extra environment. The caller holds the spawn gate and adds it to the table.
  SessPtr Spawn(WindowSpec spec, std::string_view route = "") const;

  // The windows whose supervisors outlived the previous daemon; none unless this one supervises too.
  Windows Reattach() const;

  bool supervises() const { return supervise_; }

 private:
  const Path data_dir_;
  const WindowEnv& env_;
  const bool supervise_;
};

}  // namespace orvane::session
