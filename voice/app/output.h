// The way out for events and log lines. Owned by main; any thread may call it.
#pragma once

#include <mutex>
#include <string_view>

#include "core/event.h"

namespace orvane::voice {

class Output {
 public:
  virtual ~Output() = default;
  virtual void Emit(const Event& event) = 0;
  virtual void Log(std::string_view message) = 0;
};

// Keeps the inherited standard output for events alone, for the life of the process: whatever else is printed from
// then on, by a library for instance, lands in standard error.
class StandardOutput final : public Output {
 public:
  StandardOutput();

  // Ends the process with status 1 when the client is gone, so that no microphone stays open for nobody.
  void Emit(const Event& event) override;
  void Log(std::string_view message) override;

 private:
  const int proto_;
  std::mutex lock_;  // Keeps event lines whole.
};

}  // namespace orvane::voice
