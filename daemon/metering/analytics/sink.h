// Stands between the producers of metering events and the store: an event is queued without waiting, and one writer
// task puts the queued events into the store in their order. A full queue drops the event and counts it. Thread-safe;
// owned by the window manager.
#pragma once

#include <atomic>

#include "base/queue.h"
#include "base/tasks.h"
#include "metering/analytics/store.h"

namespace orvane::metering {

inline constexpr size_t kEventBuffer = 4096;
inline constexpr Duration kDrainTimeout = 2s;

// What the sink writes to: the store, or a stand-in in tests.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void Record(const Event& event) = 0;
};

class Sink {
 public:
  // Opens the store in `data_dir` and closes the lifecycle rows that an earlier run left open. Null, after a warning,
  // when the store does not open.
  static std::unique_ptr<Sink> Open(const std::string& install_id, const Path& data_dir);

  // Starts the writer. `store` is null unless `recorder` is a Store.
  Sink(std::shared_ptr<Recorder> recorder, Store* store);
  ~Sink() { Close(); }

  // Never waits. After Close, only counts a drop.
  void Record(Event event);

  int64_t Dropped() const { return dropped_; }
  int64_t Failed() const { return failed_; }
  Store* store() const { return store_; }

  // Writes what is queued for up to kDrainTimeout, then closes the store. Safe to call again.
  void Close();

 private:
  void write(const Event& event);

  const std::shared_ptr<Recorder> recorder_;
  Store* const store_;
  Queue<Event> queue_{kEventBuffer};
  std::atomic<int64_t> dropped_ = 0, failed_ = 0;
  std::atomic<bool> closed_ = false;
  std::once_flag stopping_;
  Latch stop_;
  TaskGroup writer_;
};

// ORVANE_INSTALL_ID when it is a UUID in canonical form, else the one in `install_id` in the data directory, else a new
// one, which is saved there. Never fails.
std::string ResolveInstallID(const Path& data_dir);

}  // namespace orvane::metering
