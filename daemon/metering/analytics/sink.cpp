/*
 * Events travel from Record through a bounded queue to one writer task, which hands them to a
 * Recorder. Open prepares that path: it opens the store, closes leftover lifecycle rows, and only
 * then starts the writer by constructing the Sink. A failed write is counted and logged, so one
 * bad event does not end the task. Close must stop and drain the writer before the store closes.
 * ResolveInstallID stands apart from this path and shares no state with it.
 */
#include "metering/analytics/sink.h"

#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "host/json_backup.h"

namespace orvane::metering {
namespace {

// Owns the store, so the raw pointer that Open also gives to the Sink stays valid for as long as
// the Sink holds this recorder.
class StoreRecorder : public Recorder {
 public:
  explicit StoreRecorder(std::unique_ptr<Store> store) : store_(std::move(store)) {}
  void Record(const Event& event) override { store_->Record(event); }
  Store& store() { return *store_; }

 private:
  std::unique_ptr<Store> store_;
};

// The names must stand in the order of Event's alternatives, because index() picks them; a further
// alternative needs its name here, or the lookup runs past the array.
const char* typeName(const Event& event) {
  constexpr const char* kNames[] = {"TokenUsageEvent", "CommandEvent", "ToolResultEvent", "SessionLifecycleEvent"};
  return kNames[event.index()];
}

// Looks only at the length and the four dashes. An id followed by a newline has 37 characters and
// is refused.
bool hasUuidShape(std::string_view text) {
  if (text.size() != 36) return false;
  for (const size_t dash : {8, 13, 18, 23}) {
    if (text[dash] != '-') return false;
  }
  return true;
}

bool isCanonicalUuid(std::string_view text) {
  if (!hasUuidShape(text)) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '-' && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    // Needed because the digit test above skips dashes: a 36-character text with an extra dash at
    // position 9 would otherwise pass.
    if (text[i] == '-' && i != 8 && i != 13 && i != 18 && i != 23) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<Sink> Sink::Open(const std::string& install_id, const Path& data_dir) {
  std::unique_ptr<Store> store;
  try {
    store = Store::Open(data_dir);
  } catch (const Error& error) {
    log::Warn("analytics: Store не открыт, аналитика выключена", "err", error);
    return nullptr;
  }
  // Has to run before the writer exists: at this point an open row can only come from an earlier
  // run. A failure here costs the clean-up, not the analytics.
  try {
    if (const int64_t count = store->FinalizeOrphans(Now()); count > 0) {
      log::Info("analytics: reconciliation: сессии прошлых запусков финализированы", "count", count, "reason",
                kOrphanReason);
    }
  } catch (const Error& error) {
    log::Warn("analytics: reconciliation осиротевших сессий не удалась", "err", error);
  }
  auto recorder = std::make_shared<StoreRecorder>(std::move(store));
  Store* const raw = &recorder->store();
  auto sink = std::make_unique<Sink>(std::move(recorder), raw);
  log::Info("analytics: Sink запущен", "install_id", install_id, "data_dir", data_dir);
  return sink;
}

Sink::Sink(std::shared_ptr<Recorder> recorder, Store* store) : recorder_(std::move(recorder)), store_(store) {
  writer_.Go("analytics writer", [this](const Context&) {
    // The writer ends only by the stop signal, never by the group's cancellation, so that Close can drain.
    const Context stopping = stop_.context();
    while (auto event = queue_.Pop(stopping)) write(*event);
    // The time limit is checked between events, so a write already under way may overrun it. The
    // event just popped is lost too, hence the size plus one in the warning.
    const Instant deadline = MonotonicNow() + kDrainTimeout;
    while (auto event = queue_.TryPop()) {
      if (MonotonicNow() >= deadline) {
        log::Warn("analytics: буфер не опустошён за drainTimeout, теряем события", "left", queue_.size() + 1);
        break;
      }
      write(*event);
    }
  });
}

void Sink::Record(Event event) {
  if (closed_ || !queue_.TryPush(std::move(event))) ++dropped_;
}

void Sink::write(const Event& event) {
  try {
    recorder_->Record(event);
  } catch (const Error& error) {
    const int64_t failed = ++failed_;
    // Logs failures 1, 100, 200 and so on, so that a database that stays broken does not flood the
    // log.
    if (failed == 1 || failed % 100 == 0) {
      log::Warn("analytics: событие не записано", "event_type", typeName(event), "err", error, "failed_total", failed);
    }
  } catch (const std::exception& error) {
    ++failed_;
    log::Warn("analytics: писатель восстановлен после паники", "event_type", typeName(event), "panic", error.what());
  }
}

void Sink::Close() {
  // A second caller arriving during the drain waits here until it ends, so neither closes the
  // store under a running writer.
  std::call_once(stopping_, [this] {
    stop_.Set();
    writer_.Wait();
    closed_ = true;
  });
  if (store_) Try([&] { store_->Close(); });
}

std::string ResolveInstallID(const Path& data_dir) {
  if (const std::string given = GetEnv("ORVANE_INSTALL_ID"); !given.empty()) {
    if (isCanonicalUuid(given)) return given;
    log::Warn("analytics: ORVANE_INSTALL_ID не UUID — игнорируется", "len", given.size());
  }
  const Path path = data_dir / "install_id";
  const auto saved = TryReadFile(path, 64);
  if (saved && hasUuidShape(*saved)) return *saved;
  const std::string id = NewUuid();
  // It is written once, so there is no earlier version to go back to; the usage counted under the old one stays its.
  // What was there is set aside rather than written over: one that could not be read may still hold the id.
  if (Exists(path)) {
    const auto [backup, backup_error] = host::TryBackup(path);
    log::Error("state file lost: it cannot be read and no previous version can be recovered; starting afresh", "path",
               path, "damage", saved ? (saved->empty() ? "empty" : "not an install id") : "unreadable", "new", id,
               "backup", backup, "backup_err", backup_error);
    // With no backup made, the damaged file is left as it is and the new id serves this run only.
    if (!backup_error.empty()) return id;
  }
  if (const auto error = Try([&] { WriteFileAtomic(path, id); })) {
    log::Warn("analytics: install_id не сохранён", "path", path, "err", *error);
  }
  return id;
}

}  // namespace orvane::metering
