// The optional export of the analytics rows to an OpenTelemetry collector over OTLP/HTTP with protobuf bodies: token
// usage as five counters, commands and window lives as spans. It keeps its own cursors, needs no sign-in and obeys the
// telemetry switch. A pass counts as delivered only when every request of it was taken; until then its cursors stay.
// Owned by the window manager; its loop runs on a task of its own.
#pragma once

#include <atomic>

#include "base/clock.h"
#include "base/tasks.h"
#include "metering/analytics/store.h"

namespace orvane::http {
class Client;
}

namespace orvane::metering {

inline constexpr Duration kDefaultOtlpInterval = 5s;
inline constexpr int kOtlpBatchRows = 1000;
inline constexpr size_t kOtlpSpansPerRequest = 512;

struct SenderConfig {
  std::string endpoint;  // "http://host:4318"
  Duration interval = kDefaultOtlpInterval;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string install_id, version;
  Path data_dir;  // for the telemetry switch in settings.json
  Clock* clock = &Clock::Real();
};

class Sender {
 public:
  // From ORVANE_OTLP_ENDPOINT, ORVANE_OTLP_INTERVAL and ORVANE_OTLP_HEADERS. Null when unset, switched off, malformed,
  // or when the database does not open.
  static std::unique_ptr<Sender> Start(const std::string& install_id, const Path& data_dir, const std::string& version);

  Sender(std::unique_ptr<sqlite::Database> db, SenderConfig config);
  ~Sender();

  // One pass: what is due, if telemetry is on.
  void Tick(const Context& ctx);

  // Stops the loop, then makes a last pass under `ctx`. Only the first call acts.
  void Close(const Context& ctx);

  // The two requests, exposed for tests. Each throws unless every request that it made was taken.
  void ExportMetrics(const Context& ctx, const std::vector<TokenUsageRow>& rows);
  void ExportSpans(const Context& ctx, const std::vector<CommandRow>& commands,
                   const std::vector<LifecycleRow>& lifecycles);

 private:
  std::optional<int64_t> cursor(std::string_view name);
  void advance(std::string_view name, int64_t row_id);
  void post(const Context& ctx, const std::string& url, const std::string& body);
  void failed(std::atomic<int64_t>& streak, std::string_view what, const Error& error);

  const std::unique_ptr<sqlite::Database> db_;
  const SenderConfig config_;
  const std::string metrics_url_, traces_url_;
  const std::unique_ptr<http::Client> client_;
  std::atomic<int64_t> fail_metrics_ = 0, fail_spans_ = 0;
  std::once_flag closing_;
  TaskGroup loop_;
};

// Reading the configuration: the switches, the headers and the signal URLs.
bool TelemetryForcedOff();
bool TelemetryEnabled(const Path& data_dir);
std::vector<std::pair<std::string, std::string>> ParseOtlpHeaders(std::string_view text);
std::string SignalUrl(std::string_view base, std::string_view path);
// The trace id (16 bytes) and the span id (8 bytes) of a row, the same each time it is sent.
std::pair<std::string, std::string> DedupIds(std::string_view dedup);

}  // namespace orvane::metering
