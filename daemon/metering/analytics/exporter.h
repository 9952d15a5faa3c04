// Uploads the analytics rows to the product's backend while the user is signed in and allows telemetry: token usage,
// the executables of the commands that agents ran (never their arguments) and the lives of windows. It remembers per
// table how far it has come, so a row is sent once and a restart goes on where the last run stopped. A page that the
// backend refuses as malformed is split until the offending rows are found and skipped; a refused token signs the user
// out; other failures back off from 60 s to 10 minutes. Thread-safe; owned by the daemon's entry in role "all".
#pragma once

#include "base/clock.h"
#include "base/tasks.h"
#include "metering/analytics/store.h"

namespace orvane::http {
class Client;
}

namespace orvane::metering {

// The signed-in user, as the exporter sees it. Safe to call from the exporter's task.
class TelemetryAccount {
 public:
  virtual ~TelemetryAccount() = default;
  virtual void MarkRejected(const std::string& reason) = 0;
  virtual bool TelemetryEnabled() const = 0;
  virtual std::optional<std::string> Token() const = 0;
};

struct ExporterOptions {
  Duration first_delay = 10s, interval = 60s, timeout = 15s;
  Duration backoff_min = 60s, backoff_max = 600s;
  int batch_limit = 500, split_budget = 32;
  Clock* clock = &Clock::Real();
};

inline constexpr std::string_view kBatchPath = "/telemetry/api/v1/batch";

class Exporter {
 public:
  // Builds only: nothing runs until Run.
  Exporter(Store* store, TelemetryAccount* account, std::string install_id, std::string_view base_url,
           ExporterOptions options = {});
  ~Exporter();

  // The loop, until Stop. Returns at once without a store or an account.
  void Run(const Context& ctx);

  // Ends the loop, waits for it, then makes one last pass under `ctx`. Only the first call acts.
  void Stop(const Context& ctx);

  // One pass over the three families. Returns the rows that the backend took.
  int64_t Flush(const Context& ctx);

  Duration CurrentBackoff() const { return state_.Lock()->backoff; }

 private:
  struct Family;
  struct State {
    Duration backoff{};
    Instant next_allowed{};
  };

  void tick(const Context& ctx);
  int64_t flushRows(const Context& ctx, const Family& family);
  int64_t flushLifecycle(const Context& ctx);
  int64_t postBatch(const Context& ctx, std::string_view family, std::vector<std::string> records, size_t rows);
  void post(const Context& ctx, std::string_view family, std::span<const std::string> records);
  void onFailure(const Error& error);
  // In the loop's pass that the stop ended.
  bool cutShort() const { return stop_.IsSet() && !done_.IsSet(); }

  Store* const store_;
  TelemetryAccount* const account_;
  const std::string install_id_, url_;
  const ExporterOptions options_;
  const std::unique_ptr<http::Client> client_;
  Guarded<State> state_;
  Latch stop_, done_;
  std::once_flag stopping_;
};

// Times on the wire: RFC 3339 in UTC with the milliseconds that are not zero; "" for 0.
std::string MillisRfc3339(int64_t ms);

}  // namespace orvane::metering
