/*
 * Sends recorded usage to an OpenTelemetry collector as OTLP protobuf over HTTP. `Start` decides
 * from the environment whether there is a sender at all; the sender then runs `Tick` on a
 * background loop, and `Close` runs it once more. A `Tick` reads the rows after each table's
 * cursor, turns token usage into metrics and commands and lifecycles into spans, and moves a
 * cursor only after the collector has taken the whole batch. A failed batch is therefore sent
 * again, and ids derived from the rows' keys let the copies be recognised.
 */
#include "metering/analytics/sender.h"

#include "base/crypto.h"
#include "base/env.h"
#include "base/log.h"
#include "host/settings.h"
#include "http/client.h"
#include "metering/analytics/command_bin.h"
#include "otlp.pb.h"

namespace orvane::metering {
namespace {

constexpr Duration kSenderBusyTimeout = 5s;
constexpr std::string_view kScope = "orvane/analytics";
constexpr std::string_view kSchemaUrl = "https://opentelemetry.io/schemas/1.43.0";

// Milliseconds to the nanoseconds that OTLP uses: 5000 becomes 5,000,000,000.
uint64_t nanos(int64_t ms) { return static_cast<uint64_t>(ms) * 1'000'000; }

// Protobuf string fields must hold valid UTF-8, and recorded text may not, so the value is
// repaired first.
void put(google::protobuf::RepeatedPtrField<otlp::KeyValue>& list, std::string_view key, std::string_view value) {
  otlp::KeyValue& kv = *list.Add();
  kv.set_key(std::string(key));
  kv.mutable_value()->set_string_value(RepairUtf8(value));
}
void put(google::protobuf::RepeatedPtrField<otlp::KeyValue>& list, std::string_view key, int64_t value) {
  otlp::KeyValue& kv = *list.Add();
  kv.set_key(std::string(key));
  kv.mutable_value()->set_int_value(value);
}

void fillResource(otlp::Resource& resource, const SenderConfig& config) {
  put(*resource.mutable_attributes(), "service.name", "orvaned");
  put(*resource.mutable_attributes(), "install.id", config.install_id);
  if (!config.version.empty()) put(*resource.mutable_attributes(), "service.version", config.version);
}

void fillScope(otlp::InstrumentationScope& scope, const SenderConfig& config) {
  scope.set_name(std::string(kScope));
  scope.set_version(config.version);
}

// The ids depend only on the kind and the row's key, so a row that is sent again gets the same
// ids. The kind keeps a command and a lifecycle row with equal keys apart. No parent is set: each
// span is a trace of its own.
void fillSpan(otlp::Span& span, std::string_view kind, const std::string& dedup, std::string_view name,
              int64_t start_ms, int64_t end_ms) {
  const auto [trace_id, span_id] = DedupIds(std::string(kind) + "|" + dedup);
  span.set_trace_id(trace_id);
  span.set_span_id(span_id);
  span.set_name(std::string(name));
  span.set_kind(otlp::Span::SPAN_KIND_INTERNAL);
  span.set_start_time_unix_nano(nanos(start_ms));
  span.set_end_time_unix_nano(nanos(end_ms));
}

void setError(otlp::Span& span, std::string message) {
  span.mutable_status()->set_code(otlp::Status::STATUS_CODE_ERROR);
  span.mutable_status()->set_message(RepairUtf8(message));
}

}  // namespace

// Only these four words count, after trimming and lowercasing, so ` Off ` is off. An unset, empty
// or unknown value leaves the decision to the settings.
bool TelemetryForcedOff() { return IsOneOf(ToLower(Trim(GetEnv("ORVANE_TELEMETRY"))), {"0", "no", "off", "false"}); }

// The environment can only switch telemetry off, not override a `false` in the settings. Without a
// setting it is on. The settings are loaded on each call, so a change is seen by the next `Tick`.
bool TelemetryEnabled(const Path& data_dir) {
  return !TelemetryForcedOff() && host::Settings(data_dir).Bool("telemetry").value_or(true);
}

// A broken pair is skipped and does not spoil the others. An empty value is allowed: `a=` gives a
// header `a` with no text.
std::vector<std::pair<std::string, std::string>> ParseOtlpHeaders(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> headers;
  const auto pieces = Split(text, ",");
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = Trim(pieces[i]);
    if (piece.empty()) continue;
    const Halves pair = Cut(piece, "=");
    const std::string name(Trim(pair.before));
    if (!pair.found || name.empty()) {
      // Logs the position and length but not the text, because header values often carry
      // credentials.
      log::Warn("analytics: ORVANE_OTLP_HEADERS: пропуск битой пары (нужен формат K=V)", "idx", i, "len", piece.size());
      continue;
    }
    // The last pair of a name wins and takes its place at the end: `a=1,b=2,a=3` gives b=2, a=3.
    std::erase_if(headers, [&](const auto& header) { return header.first == name; });
    headers.emplace_back(name, std::string(Trim(pair.after)));
  }
  return headers;
}

std::string SignalUrl(std::string_view base, std::string_view path) {
  const std::string_view trimmed = TrimRight(base, "/");
  return trimmed.ends_with(path) ? std::string(trimmed) : std::string(trimmed) + std::string(path);
}

// Two separate slices of one digest, with the lengths OTLP sets for a trace id and a span id.
// Equal text gives equal ids; empty text is hashed from the current time instead, so those ids do
// not repeat.
std::pair<std::string, std::string> DedupIds(std::string_view dedup) {
  const std::string digest = dedup.empty() ? Sha256(fmt::format("rand:{}", UnixNs(Now()))) : Sha256(dedup);
  return {digest.substr(0, 16), digest.substr(16, 8)};
}

// Returns null when the sender is not wanted or cannot run; a bad setting or a database that does
// not open is logged and not thrown, so the caller goes on without it. A bad interval alone does
// not prevent the start.
std::unique_ptr<Sender> Sender::Start(const std::string& install_id, const Path& data_dir, const std::string& version) {
  SenderConfig config{.endpoint = Trimmed(GetEnv("ORVANE_OTLP_ENDPOINT")),
                      .install_id = install_id,
                      .version = version,
                      .data_dir = data_dir};
  // Checked first and without a log line: no endpoint simply means that export was not asked for.
  if (config.endpoint.empty()) return nullptr;
  if (TelemetryForcedOff()) {
    log::Info("analytics: ORVANE_TELEMETRY=off — OTLP-отправитель выключен");
    return nullptr;
  }
  if (!config.endpoint.starts_with("http://") && !config.endpoint.starts_with("https://")) {
    log::Warn("analytics: ORVANE_OTLP_ENDPOINT без схемы (нужен http://… или https://…) — OTLP-отправитель выключен",
              "value", config.endpoint);
    return nullptr;
  }
  if (const std::string text = Trimmed(GetEnv("ORVANE_OTLP_INTERVAL")); !text.empty()) {
    std::string error;
    try {
      config.interval = ParseDuration(text);
      // `0s` parses but would make the loop spin without a pause, so it is treated like text that
      // does not parse.
      if (config.interval <= Duration::zero()) error = "not positive";
    } catch (const Error& e) {
      error = e.message();
    }
    if (!error.empty()) {
      // The field may already hold the parsed but unusable value, so it has to be set back.
      config.interval = kDefaultOtlpInterval;
      log::Warn("analytics: некорректный ORVANE_OTLP_INTERVAL — работает умолчание", "value", text, "err", error,
                "default", kDefaultOtlpInterval);
    }
  }
  std::unique_ptr<sqlite::Database> db;
  try {
    db = OpenAnalyticsDB(data_dir, "sender", kSenderBusyTimeout, true);
  } catch (const Error& error) {
    log::Warn("analytics: OTLP-отправитель выключен (не открылась БД)", "err", error);
    return nullptr;
  }
  config.headers = ParseOtlpHeaders(GetEnv("ORVANE_OTLP_HEADERS"));
  log::Info("analytics: OTLP-отправитель запущен", "endpoint", config.endpoint, "interval", config.interval, "headers",
            config.headers.size());
  return std::make_unique<Sender>(std::move(db), std::move(config));
}

// The URLs are built from `config_`, since the parameter has been moved from by then. This needs
// `config_` to be declared before them in the class.
Sender::Sender(std::unique_ptr<sqlite::Database> db, SenderConfig config)
    : db_(std::move(db)),
      config_(std::move(config)),
      metrics_url_(SignalUrl(config_.endpoint, "/v1/metrics")),
      traces_url_(SignalUrl(config_.endpoint, "/v1/traces")),
      client_(std::make_unique<http::Client>()) {
  // Three intervals, but no less than 1s and no more than 10s: 100ms gives 1s, 2s gives 6s, 1h
  // gives 10s.
  const Duration timeout = std::clamp<Duration>(config_.interval * 3, 1s, 10s);
  // Started last, when every member that `Tick` uses exists. It sleeps before it ticks, so the
  // first pass comes one interval after the start, and a sleep that is cut off ends the loop.
  loop_.Go("otlp", [this, timeout](const Context& ctx) {
    while (config_.clock->Sleep(ctx, config_.interval)) Tick(ctx.WithTimeout(timeout));
  });
}

// Does nothing more if the owner has already called `Close`.
Sender::~Sender() { Close(Timeout(1s)); }

// The order matters: the loop stops first, so that no other `Tick` uses the database; the last
// pass then sends what has gathered since; only then is the connection closed. `Try` lets the
// close happen even if that pass throws. `call_once` makes later calls harmless to the closed
// database.
void Sender::Close(const Context& ctx) {
  std::call_once(closing_, [&] {
    loop_.Stop();
    Try([&] { Tick(ctx.WithTimeout(std::clamp<Duration>(config_.interval * 3, 1s, 10s))); });
    if (const auto error = Try([&] { db_->Close(); })) log::Warn("analytics: sender close db", "err", *error);
  });
}

// Zero means that nothing was exported yet, nullopt that the cursor could not be read. They must
// stay distinct: taking a failed read for zero would send the table again from its first row.
std::optional<int64_t> Sender::cursor(std::string_view name) {
  try {
    return db_->QueryValue<int64_t>("SELECT last_rowid FROM analytics_export_cursor WHERE table_name = ?", name)
        .value_or(0);
  } catch (const Error& error) {
    log::Warn("analytics: sender read cursor", "table", name, "err", error);
    return std::nullopt;
  }
}

// A failed write is only logged. The rows have been delivered by then, and the next pass sends
// them once more under the same keys.
void Sender::advance(std::string_view name, int64_t row_id) {
  log::TryOrWarn(
      [&] {
        db_->Exec(
            "INSERT INTO analytics_export_cursor (table_name, last_rowid) VALUES (?, ?) "
            "ON CONFLICT(table_name) DO UPDATE SET last_rowid = excluded.last_rowid",
            name, row_id);
      },
      "analytics: курсор не записан — batch повторится (идемпотентно)", "table", name);
}

// Metrics and spans fail independently: a refused token batch does not stop the spans below.
// Commands and lifecycles, however, go out together and share one outcome.
void Sender::Tick(const Context& ctx) {
  if (!TelemetryEnabled(config_.data_dir)) return;
  // Runs a query and turns a database error into an empty list, so that the table is passed over
  // in this `Tick` and its cursor stays put. `Rows` takes the type from the query, which lets one
  // helper serve all three tables.
  const auto read = [&](std::string_view what, auto query) {
    using Rows = decltype(query(int64_t{}));
    try {
      return query(int64_t{});
    } catch (const Error& error) {
      log::Warn(fmt::format("analytics: sender read {}", what), "err", error);
      return Rows{};
    }
  };

  if (const auto after = cursor("token_usage")) {
    const auto tokens = read("token_usage", [&](int64_t) { return ReadTokenRows(*db_, *after, kOtlpBatchRows); });
    // An empty batch sends no request, and `back()` below needs at least one row.
    if (!tokens.empty()) {
      if (const auto error = Try([&] { ExportMetrics(ctx, tokens); })) {
        failed(fail_metrics_, "token_usage", *error);
      } else {
        fail_metrics_ = 0;
        advance("token_usage", tokens.back().row_id);
      }
    }
  }

  // Collected before anything is sent, because both lists go into a single `ExportSpans` call.
  std::vector<CommandRow> commands;
  if (const auto after = cursor("command")) {
    commands = read("command", [&](int64_t) {
      return ReadCommandRows(*db_, *after, CommandHoldBack(*db_, *after, config_.clock->Now()), kOtlpBatchRows);
    });
  }
  std::vector<LifecycleRow> lifecycles;
  if (const auto after = cursor("session_lifecycle")) {
    lifecycles = read("session_lifecycle", [&](int64_t) {
      // A window still open holds back every lifecycle row after it.
      const int64_t hole =
          db_->QueryValue<int64_t>(
                 "SELECT IFNULL(MIN(rowid), 0) FROM analytics_session_lifecycle WHERE rowid > ? AND exited_at = 0",
                 *after)
              .value_or(0);
      // With the cursor at 4 and rows 5 ended, 6 open and 7 ended, the hole is 6 and the bound 5,
      // so only row 5 is read. Sending row 7 would move the cursor past 6, and that window would
      // never be exported. Without a hole the bound is open.
      const int64_t bound = hole > 0 ? hole - 1 : INT64_MAX;
      return db_->QueryAll(ScanLifecycle,
                           fmt::format("SELECT {} FROM analytics_session_lifecycle WHERE rowid > ? AND rowid <= ? "
                                       "AND exited_at > 0 ORDER BY rowid LIMIT ?",
                                       kLifecycleColumns),
                           *after, bound, kOtlpBatchRows);
    });
  }
  if (commands.empty() && lifecycles.empty()) return;
  if (const auto error = Try([&] { ExportSpans(ctx, commands, lifecycles); })) {
    // Neither cursor moves, even if all spans of one of the tables were taken.
    return failed(fail_spans_, "spans", *error);
  }
  fail_spans_ = 0;
  // Either list may be empty while the other is not, so each cursor moves only with rows of its
  // own.
  if (!commands.empty()) advance("command", commands.back().row_id);
  if (!lifecycles.empty()) advance("session_lifecycle", lifecycles.back().row_id);
}

// Logs the first failure of a streak and then the 20th, 40th and so on, so that a collector that
// stays down does not flood the log. A success sets the streak back to zero in `Tick`.
void Sender::failed(std::atomic<int64_t>& streak, std::string_view what, const Error& error) {
  const int64_t count = ++streak;
  if (count == 1 || count % 20 == 0) {
    log::Warn("analytics: OTLP-экспорт не удался — курсор заморожен, повтор следующим тиком", "what", what, "err",
              error, "streak", count);
  }
}

// One request with five metrics, each holding one data point per row: 600 rows make 3000 points. A
// row stands for its own increment and not for a running total, hence delta sums.
void Sender::ExportMetrics(const Context& ctx, const std::vector<TokenUsageRow>& rows) {
  constexpr struct {
    const char* name;
    const char* description;
    // A pointer to the row's field, so that one loop fills all five counters.
    int64_t TokenUsageRow::*value;
  } kMetrics[] = {
      {"mirel.token_usage.input", "Input tokens (fresh, no cache)", &TokenUsageRow::input},
      {"mirel.token_usage.output", "Output tokens", &TokenUsageRow::output},
      {"mirel.token_usage.cache_read", "Prompt cache read tokens", &TokenUsageRow::cache_read},
      {"mirel.token_usage.cache_write", "Prompt cache write tokens", &TokenUsageRow::cache_write},
      {"mirel.token_usage.messages", "Model responses covered by the event", &TokenUsageRow::messages},
  };
  otlp::ExportMetricsServiceRequest request;
  otlp::ResourceMetrics& resource = *request.add_resource_metrics();
  fillResource(*resource.mutable_resource(), config_);
  resource.set_schema_url(std::string(kSchemaUrl));
  otlp::ScopeMetrics& scope = *resource.add_scope_metrics();
  fillScope(*scope.mutable_scope(), config_);
  for (const auto& kind : kMetrics) {
    otlp::Metric& metric = *scope.add_metrics();
    metric.set_name(kind.name);
    metric.set_description(kind.description);
    otlp::Sum& sum = *metric.mutable_sum();
    sum.set_aggregation_temporality(otlp::AGGREGATION_TEMPORALITY_DELTA);
    sum.set_is_monotonic(true);
    for (const TokenUsageRow& row : rows) {
      otlp::NumberDataPoint& point = *sum.add_data_points();
      // Start and end are the same, as the row records a moment and not a span of time.
      point.set_start_time_unix_nano(nanos(row.ts_ms));
      point.set_time_unix_nano(nanos(row.ts_ms));
      point.set_as_int(row.*kind.value);
      auto& attributes = *point.mutable_attributes();
      put(attributes, "session_id", row.session_id);
      put(attributes, "workspace_id", row.workspace_id);
      put(attributes, "agent", row.agent);
      put(attributes, "model", row.model);
      // Data points have no id, so the key travels as an attribute by which a repeated batch can
      // be recognised.
      put(attributes, "mirel.dedup_key", row.dedup_key);
    }
  }
  Wrapping("export metrics", [&] { post(ctx, metrics_url_, request.SerializeAsString()); });
}

// In requests of at most 512 spans. Every one of them must be taken: a later success does not hide an earlier failure.
void Sender::ExportSpans(const Context& ctx, const std::vector<CommandRow>& commands,
                         const std::vector<LifecycleRow>& lifecycles) {
  std::vector<otlp::Span> spans;
  for (const CommandRow& row : commands) {
    otlp::Span& span = spans.emplace_back();
    // The start is the row's time and the end adds the duration: 1000 and 250 give a span from
    // 1000 to 1250 ms.
    fillSpan(span, "command", row.dedup_key, "mirel.command", row.ts_ms, row.ts_ms + row.duration_ms);
    auto& attributes = *span.mutable_attributes();
    put(attributes, "mirel.dedup_key", row.dedup_key);
    put(attributes, "session_id", row.session_id);
    put(attributes, "workspace_id", row.workspace_id);
    put(attributes, "agent", row.agent);
    // Only the executable's name leaves the machine; the full command line, with its arguments, is
    // not put in the span.
    put(attributes, "command_bin", ReduceCommandBin(row.command));
    put(attributes, "exit_code", int64_t{row.exit_code});
    put(attributes, "duration_ms", row.duration_ms);
    put(attributes, "output_tokens", row.output_tokens);
    put(attributes, "source", row.source);
    put(attributes, "tool", row.tool);
    if (row.exit_code != 0) setError(span, fmt::format("exit {}", row.exit_code));
  }
  for (const LifecycleRow& row : lifecycles) {
    otlp::Span& span = spans.emplace_back();
    fillSpan(span, "lifecycle", row.dedup_key, "mirel.session_lifecycle", row.created_at_ms, row.exited_at_ms);
    auto& attributes = *span.mutable_attributes();
    put(attributes, "mirel.dedup_key", row.dedup_key);
    put(attributes, "session_id", row.session_id);
    put(attributes, "workspace_id", row.workspace_id);
    put(attributes, "agent", row.agent);
    put(attributes, "exit_code", int64_t{row.exit_code});
    put(attributes, "reason", row.reason);
    put(attributes, "window_type", int64_t{row.window_type});
    put(attributes, "turns", row.turns);
    put(attributes, "active_from", row.active_from_ms);
    put(attributes, "active_to", row.active_to_ms);
    // The recorded reason is the better message; the exit code fills in when there is none. With
    // exit code 0 a reason is still sent as an attribute, but the span is no error.
    if (row.exit_code != 0) setError(span, row.reason.empty() ? fmt::format("exit {}", row.exit_code) : row.reason);
  }
  size_t exported = 0;
  std::optional<Error> first_failure;
  // 600 spans go as 0 to 511 and 512 to 599. With no spans the loop does not run, and nothing is
  // thrown.
  for (size_t from = 0; from < spans.size(); from += kOtlpSpansPerRequest) {
    otlp::ExportTraceServiceRequest request;
    otlp::ResourceSpans& resource = *request.add_resource_spans();
    fillResource(*resource.mutable_resource(), config_);
    resource.set_schema_url(std::string(kSchemaUrl));
    otlp::ScopeSpans& scope = *resource.add_scope_spans();
    fillScope(*scope.mutable_scope(), config_);
    const size_t to = std::min(spans.size(), from + kOtlpSpansPerRequest);
    for (size_t i = from; i < to; ++i) *scope.add_spans() = spans[i];
    // A failure does not end the loop: the remaining requests are still tried, and the first error
    // is kept for the message.
    if (auto error = Try([&] { post(ctx, traces_url_, request.SerializeAsString()); })) {
      if (!first_failure) first_failure = std::move(error);
    } else {
      exported += to - from;
    }
  }
  if (first_failure || exported < spans.size()) {
    // The throw is what keeps the cursors in place, so a partly taken batch is repeated in full.
    throw Error("span export not confirmed: exported {}/{}, err {}", exported, spans.size(),
                first_failure ? first_failure->message() : "<nil>");
  }
}

// Throws on an unsuccessful status, which the callers count as a batch not taken. The configured
// headers are set on each request, after the content type.
void Sender::post(const Context& ctx, const std::string& url, const std::string& body) {
  http::ClientRequest request{.method = "POST", .url = url, .body = body};
  request.headers.Add("Content-Type", "application/x-protobuf");
  for (const auto& [name, value] : config_.headers) request.headers.Set(name, value);
  http::Response answer = client_->Do(ctx, request);
  ReadAll(ctx, answer, 64 * KiB);
  if (!answer.ok()) throw Error("HTTP {}", answer.status);
}

}  // namespace orvane::metering
