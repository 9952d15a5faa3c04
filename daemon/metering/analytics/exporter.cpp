/*
 * Sends the stored analytics rows to the backend in pages and moves a cursor behind each page that
 * is done. Run sleeps and ticks; a tick calls Flush unless a backoff is running, and Flush takes
 * the families in turn: read a page after the cursor, turn rows into JSON with `wire`, post them,
 * store the cursor. The cursor is stored only after the post, so a failed page is read again by a
 * later pass. The latches `stop_` and `done_` keep the last pass of Stop from overlapping the
 * loop, and `state_` holds the backoff between passes.
 */
#include "metering/analytics/exporter.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "http/client.h"
#include "metering/analytics/command_bin.h"

namespace orvane::metering {
namespace {

// The kind of error decides what follows: ErrRejected reports the token to the account,
// ErrBadRequest makes postBatch split the page, and ErrEnvelope ends the pass because splitting
// could not help.
inline constexpr Sentinel ErrRejected{"backend rejected token"};
inline constexpr Sentinel ErrBadRequest{"backend rejected batch: HTTP 400"};
inline constexpr Sentinel ErrEnvelope{"backend rejected request envelope: HTTP 400 (install_id?)"};

constexpr size_t kAnswerMaxBytes = 64 * KiB;

// The first `max` code points; an invalid byte in a text that is cut becomes U+FFFD.
std::string clipRunes(std::string_view text, size_t max) {
  if (RuneCount(text) <= max) return std::string(text);
  std::string out;
  for (size_t at = 0, runes = 0; at < text.size() && runes < max; ++runes) {
    const Rune rune = DecodeRune(text.substr(at));
    AppendRune(out, rune.value);
    at += rune.size;
  }
  return out;
}

// Empty keys fail; long ones are hashed.
bool fixDedupKey(std::string& key) {
  if (key.empty()) return false;
  // The hash in hex has 64 characters, so the new key has 66. Equal keys still give equal results,
  // which keeps a row that is sent twice recognisable.
  if (RuneCount(key) > 256) key = "h:" + Sha256Hex(key);
  return true;
}

// An id that is too long is refused, not clipped: two sessions with the same first 128 code points
// would otherwise become one.
bool validSession(const std::string& id) { return !id.empty() && RuneCount(id) <= 128; }

// What a token-usage record and a command record begin with: whose, and when.
struct WireEvent {
  std::string dedup_key, ts, session_id, workspace_id, agent;

  template <class Row>
  static WireEvent Of(const Row& row) {
    // A time of 0 becomes "", which Sendable refuses.
    return {row.dedup_key, MillisRfc3339(row.ts_ms), row.session_id, clipRunes(row.workspace_id, 128),
            clipRunes(row.agent, 64)};
  }

  // Whether the record may be sent; repairs the dedup key where it can.
  bool Sendable() { return validSession(session_id) && !ts.empty() && fixDedupKey(dedup_key); }

  void Fields(json::Fields& field) {
    field("dedupKey", dedup_key);
    field("ts", ts);
    field("sessionId", session_id);
    field("workspaceId", workspace_id, json::kOmitEmpty);
    field("agent", agent, json::kOmitEmpty);
  }
};

struct WireTokenUse {
  WireEvent event;
  std::string model;
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0, messages = 0;
  void Fields(json::Fields& field) {
    // Writes into the same object, so the shared fields stand beside the counts and not in an
    // object of their own.
    event.Fields(field);
    field("model", model, json::kOmitEmpty);
    field("input", input);
    field("output", output);
    field("cacheRead", cache_read);
    field("cacheWrite", cache_write);
    field("messages", messages);
  }
};

struct WireCommand {
  WireEvent event;
  std::string command_bin;
  int exit_code = 0;
  int64_t duration_ms = 0, output_tokens = 0;
  std::string source, tool;
  void Fields(json::Fields& field) {
    event.Fields(field);
    // Written even when empty: a command without a plain name still counts with its exit code and
    // duration.
    field("commandBin", command_bin);
    field("exitCode", exit_code);
    field("durationMs", duration_ms);
    field("outputTokens", output_tokens);
    field("source", source);
    field("tool", tool, json::kOmitEmpty);
  }
};

struct WireLifecycle {
  std::string dedup_key, session_id, workspace_id, agent, created_at, exited_at;
  int exit_code = 0;
  std::string reason;
  int window_type = 0;
  std::string active_from, active_to;
  int64_t turns = 0;
  void Fields(json::Fields& field) {
    field("dedupKey", dedup_key);
    field("sessionId", session_id);
    field("workspaceId", workspace_id, json::kOmitEmpty);
    field("agent", agent, json::kOmitEmpty);
    field("createdAt", created_at);
    field("exitedAt", exited_at);
    field("exitCode", exit_code);
    field("reason", reason, json::kOmitEmpty);
    field("windowType", window_type);
    field("activeFrom", active_from, json::kOmitEmpty);
    field("activeTo", active_to, json::kOmitEmpty);
    field("turns", turns);
  }
};

// Each is the record's JSON, or nothing when it may not be sent.
std::optional<std::string> wire(const TokenUsageRow& row) {
  WireTokenUse w{.event = WireEvent::Of(row),
                 .model = clipRunes(row.model, 128),
                 .input = row.input,
                 .output = row.output,
                 .cache_read = row.cache_read,
                 .cache_write = row.cache_write,
                 .messages = row.messages};
  // Must come before Encode, since Sendable may replace the dedup key.
  if (!w.event.Sendable()) return std::nullopt;
  return json::Encode(w);
}

std::optional<std::string> wire(const CommandRow& row) {
  WireCommand w{.event = WireEvent::Of(row),
                .command_bin = ReduceCommandBin(row.command),
                .exit_code = row.exit_code,
                .duration_ms = row.duration_ms,
                .output_tokens = row.output_tokens,
                .source = row.source,
                .tool = clipRunes(row.tool, 64)};
  // The record carries only the reduced name, never `row.command`. Rows from another source than
  // the transcript are left out, and postBatch counts them as dropped.
  if (!w.event.Sendable() || w.source != kSourceTranscript) return std::nullopt;
  if (!ValidCommandBin(w.command_bin)) w.command_bin.clear();
  return json::Encode(w);
}

std::optional<std::string> wire(const LifecycleRow& row) {
  // Filled by position: the order must match the fields of WireLifecycle, and two swapped strings
  // would still compile.
  WireLifecycle w{row.dedup_key,
                  row.session_id,
                  clipRunes(row.workspace_id, 128),
                  clipRunes(row.agent, 64),
                  MillisRfc3339(row.created_at_ms),
                  MillisRfc3339(row.exited_at_ms),
                  row.exit_code,
                  clipRunes(row.reason, 256),
                  row.window_type,
                  MillisRfc3339(row.active_from_ms),
                  MillisRfc3339(row.active_to_ms),
                  row.turns};
  // Both the creation and the exit time are required; an unset active time is merely omitted from
  // the JSON.
  if (!validSession(w.session_id) || w.created_at.empty() || w.exited_at.empty() || !fixDedupKey(w.dedup_key)) {
    return std::nullopt;
  }
  return json::Encode(w);
}

template <class Row>
std::vector<std::string> wireAll(const std::vector<Row>& rows) {
  // May come out shorter than `rows`. Callers therefore pass the number of rows along with the
  // records.
  std::vector<std::string> records;
  for (const Row& row : rows) {
    if (auto record = wire(row)) records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace

// One table that is paged by row id. `cursor` names its place in the store, and `name` selects the
// key in the request. `page` reads the rows after `after`, sets `last` to the last row id and
// `read` to the rows read, including those that gave no record, so that the cursor passes them
// too.
struct Exporter::Family {
  std::string_view cursor, name;
  std::function<std::vector<std::string>(int64_t after, int64_t& last, size_t& read)> page;
};

std::string MillisRfc3339(int64_t ms) { return ms == 0 ? "" : FormatRfc3339Nano(FromUnixMs(ms)); }

// Trailing slashes of the base are removed because kBatchPath begins with one.
Exporter::Exporter(Store* store, TelemetryAccount* account, std::string install_id, std::string_view base_url,
                   ExporterOptions options)
    : store_(store),
      account_(account),
      install_id_(std::move(install_id)),
      url_(std::string(TrimRight(base_url, "/")) + std::string(kBatchPath)),
      options_(options),
      client_(std::make_unique<http::Client>()) {}

// Defined here because the header only declares http::Client, and the unique_ptr needs the whole
// type to delete it.
Exporter::~Exporter() = default;

void Exporter::Run(const Context& ctx) {
  // Set on every way out, the early return included, because Stop waits for it before its last
  // pass.
  const Cleanup done = [&] { done_.Set(); };
  if (!store_ || !account_) return;
  CancelScope scope(ctx, stop_.context());
  for (Duration wait = options_.first_delay; options_.clock->Sleep(scope, wait); wait = options_.interval) {
    // One timeout spans all pages of the pass. Pages finished before it expires keep their
    // cursors, so the next pass goes on from there.
    tick(scope.context().WithTimeout(options_.timeout));
  }
}

void Exporter::Stop(const Context& ctx) {
  std::call_once(stopping_, [&] {
    // The stop cuts a pass in flight short, so the loop is over soon and the last pass never runs beside it.
    stop_.Set();
    // The last pass goes through tick as well, so a running backoff suppresses it. As `done_` is
    // set by now, cutShort is false and a failure here is logged and counted.
    if (done_.Wait(ctx) && store_ && account_) tick(ctx);
  });
}

void Exporter::tick(const Context& ctx) {
  // Only tick looks at the backoff; a direct call of Flush goes ahead regardless.
  if (options_.clock->Monotonic() < state_.Lock()->next_allowed) return;
  if (const auto error = Try([&] { Flush(ctx); }); error && !cutShort()) {
    log::Warn("telemetry: export failed", "err", *error, "retry_in", CurrentBackoff());
  }
}

int64_t Exporter::Flush(const Context& ctx) {
  // Signed out or switched off, nothing is read and the cursors stay, so the rows wait for a later
  // pass.
  if (!account_->TelemetryEnabled()) return 0;
  if (!account_->Token()) return 0;
  const Time now = options_.clock->Now();
  const int limit = options_.batch_limit;
  // The lambdas hold references to locals of this call, so a Family must not outlive it.
  const Family families[] = {
      {"analytics_token_usage", "token_usage",
       [&](int64_t after, int64_t& last, size_t& read) {
         const auto rows = store_->ReadTokenUsage(after, limit);
         read = rows.size();
         if (!rows.empty()) last = rows.back().row_id;
         return wireAll(rows);
       }},
      {"analytics_command", "command",
       [&](int64_t after, int64_t& last, size_t& read) {
         const auto rows = store_->ReadCommands(after, limit, now);
         read = rows.size();
         if (!rows.empty()) last = rows.back().row_id;
         return wireAll(rows);
       }},
  };
  int64_t accepted = 0;
  try {
    // An error in one family skips the ones after it until the next pass; what earlier ones sent
    // stays recorded in their cursors.
    for (const Family& family : families) accepted += flushRows(ctx, family);
    accepted += flushLifecycle(ctx);
  } catch (const Error& error) {
    // A pass that the stop cut short is no failure of the backend's: the last pass follows at once.
    if (!cutShort()) onFailure(error);
    throw;
  }
  *state_.Lock() = {};
  // Reached only when all three families went through, which is also what clears the backoff.
  return accepted;
}

int64_t Exporter::flushRows(const Context& ctx, const Family& family) {
  int64_t accepted = 0;
  while (true) {
    const int64_t cursor = store_->Cursor(family.cursor);
    int64_t last = cursor;
    size_t read = 0;
    std::vector<std::string> records = family.page(cursor, last, read);
    if (read == 0) return accepted;
    accepted += postBatch(ctx, family.name, std::move(records), read);
    // Rows that postBatch dropped are passed as well, or a bad row would hold up the table for
    // good. If it throws, this line is not reached and the whole page is sent again, including any
    // part that was already accepted.
    store_->SetCursor(family.cursor, last);
    // A short page is the last: with a limit of 500, 1200 rows take pages of 500, 500 and 200,
    // with no further read.
    if (read < static_cast<size_t>(options_.batch_limit)) return accepted;
  }
}

// The cursor holds an exit time. All rows of one millisecond are sent before the cursor takes it, also when there are
// more of them than fit in a page.
int64_t Exporter::flushLifecycle(const Context& ctx) {
  constexpr std::string_view kCursor = "analytics_session_lifecycle", kFamily = "session_lifecycle";
  const size_t limit = static_cast<size_t>(options_.batch_limit);
  int64_t accepted = 0;
  while (true) {
    const int64_t cursor = store_->Cursor(kCursor);
    std::vector<LifecycleRow> rows = store_->ReadLifecycleExited(cursor, options_.batch_limit);
    if (rows.empty()) return accepted;
    const bool full = rows.size() == limit;
    const int64_t last_ms = rows.back().exited_at_ms;
    // A full page may end in the middle of a millisecond. With a limit of 3 and exits at 10, 20,
    // 20, only the row at 10 is sent and the cursor becomes 10; the next page then starts with the
    // rows at 20. At least the first row remains, since its time differs.
    if (full && rows.front().exited_at_ms != last_ms) {
      std::erase_if(rows, [&](const LifecycleRow& row) { return row.exited_at_ms == last_ms; });
      accepted += postBatch(ctx, kFamily, wireAll(rows), rows.size());
    } else {
      accepted += postBatch(ctx, kFamily, wireAll(rows), rows.size());
      // Here a full page holds a single millisecond, so the rest of it is fetched by row id. This
      // relies on the page being in row id order within one exit time.
      for (int64_t after = rows.back().row_id; full;) {
        const auto more = Wrapping("analytics: read lifecycle", [&] {
          return store_->db().QueryAll(ScanLifecycle,
                                       fmt::format("SELECT {} FROM analytics_session_lifecycle WHERE exited_at = ? "
                                                   "AND rowid > ? ORDER BY rowid LIMIT ?",
                                                   kLifecycleColumns),
                                       last_ms, after, options_.batch_limit);
        });
        if (more.empty()) break;
        accepted += postBatch(ctx, kFamily, wireAll(more), more.size());
        after = more.back().row_id;
      }
    }
    // Stored after the whole millisecond has gone out; a failure before this repeats all of its
    // rows. After the erase above, the last row is the latest one that was sent.
    store_->SetCursor(kCursor, rows.back().exited_at_ms);
    if (!full) return accepted;
  }
}

int64_t Exporter::postBatch(const Context& ctx, std::string_view family, std::vector<std::string> records,
                            size_t rows) {
  // Starts with the rows that `wire` refused: 500 rows with 497 records give 3.
  size_t dropped = rows - records.size();
  // Shared by all splits of the page; the first request and the probe are not charged. One bad
  // record among 500 takes at most 9 halvings, or 18 requests, within the default of 32.
  int budget = options_.split_budget;
  bool probed = false;
  const std::function<void(std::span<const std::string>, bool)> send = [&](std::span<const std::string> range,
                                                                           bool sub_request) {
    if (sub_request) {
      // With the budget spent, the remaining ranges are skipped unsent and counted as dropped,
      // which bounds the requests that one page can cause.
      if (budget == 0) {
        dropped += range.size();
        return;
      }
      --budget;
    }
    try {
      return post(ctx, family, range);
    } catch (const Error& error) {
      if (!error.Is(ErrBadRequest)) throw;
    }
    // Once per page, a request without records tells whose fault the 400 is. If that is refused
    // too, the envelope is to blame, and the error leaves before a single row is skipped on its
    // account.
    if (!probed) {
      probed = true;
      try {
        post(ctx, family, {});
      } catch (const Error& error) {
        if (error.Is(ErrBadRequest)) throw Error(ErrEnvelope);
        throw;
      }
    }
    // Refused on its own, so this record is the offending one.
    if (range.size() == 1) {
      ++dropped;
      return;
    }
    const size_t half = range.size() / 2;
    send(range.first(half), true);
    send(range.subspan(half), true);
  };
  // If no row gave a record there is nothing to post, yet the caller still moves its cursor past
  // the page.
  if (!records.empty()) send(records, false);
  if (dropped > 0)
    log::Warn("telemetry: rows rejected by backend validation — skipped", "family", family, "rows", dropped);
  return static_cast<int64_t>(rows - dropped);
}

void Exporter::post(const Context& ctx, std::string_view family, std::span<const std::string> records) {
  std::string body = fmt::format("{{\"installId\":{}", json::Encode(install_id_));
  if (!records.empty()) {
    // The records are JSON already, so they are joined as they are:
    // {"installId":"x","command":[r1,r2]}. A family name other than the first two goes under
    // "sessionLifecycle", so a new family needs a case of its own.
    const std::string_view key = family == "token_usage" ? "tokenUsage"
                                 : family == "command"   ? "command"
                                                         : "sessionLifecycle";
    body += fmt::format(",\"{}\":[{}]", key, fmt::join(records, ","));
  }
  body += "}";
  // Asked for at each request, so a token renewed during the pass is used from the next request
  // on.
  const std::string token = account_->Token().value_or("");
  http::Response answer = Wrapping("post batch", [&] {
    return client_->Do(ctx.WithTimeout(options_.timeout),
                       {.method = "POST",
                        .url = url_,
                        .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                        .body = body});
  });
  // The status alone decides the outcome, so an error while reading the body is ignored.
  Try([&] { ReadAll(ctx, answer, kAnswerMaxBytes); });
  if (answer.ok()) return;
  // Only 401 and 403 blame the token and only 400 the content; another failing status ends the
  // pass and starts the backoff.
  if (answer.status == 401 || answer.status == 403) {
    throw Error(ErrRejected, fmt::format("backend rejected token: HTTP {}", answer.status));
  }
  if (answer.status == 400) throw Error(ErrBadRequest);
  throw Error("post batch: HTTP {}", answer.status);
}

void Exporter::onFailure(const Error& error) {
  if (error.Is(ErrRejected)) {
    // Called before the state is locked, so the account never runs under that lock. The backoff is
    // cleared because waiting does not mend a refused token.
    account_->MarkRejected("telemetry: " + error.message());
    *state_.Lock() = {};
    return;
  }
  auto state = state_.Lock();
  // With the defaults the waits run 60, 120, 240, 480 and then 600 s, where 960 is capped.
  state->backoff =
      state->backoff == Duration{} ? options_.backoff_min : std::min(state->backoff * 2, options_.backoff_max);
  // On the monotonic clock, as in tick, so a change of the system time neither shortens nor
  // prolongs the wait.
  state->next_allowed = options_.clock->Monotonic() + state->backoff;
}

}  // namespace orvane::metering
