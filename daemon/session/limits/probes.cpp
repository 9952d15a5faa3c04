/*
 * Brings what four agents say about their usage into one shape: windows with a percentage used and
 * a reset time. Claude's figures come from response headers, without starting anything. Agy's
 * program runs to its end and its text is parsed line by line, while Codex and Grok are asked over
 * JSON-RPC, with a handshake before the question. All four add windows through the same helper;
 * finding none is an empty result for the headers but an exception for the programs.
 */
#include "session/limits/probes.h"

#include <cmath>

#include "base/collections.h"
#include "base/json.h"
#include "base/process.h"

namespace orvane::session {
namespace {

constexpr size_t kMaxOutputBytes = 4 * MiB;
constexpr int64_t kMinutesInADay = 1440;

api::AgentLimits limitsOf(const char* agent, const char* label) {
  api::AgentLimits limits;
  limits.set_agent(agent);
  limits.set_label(label);
  return limits;
}

api::LimitWindow& addWindow(api::AgentLimits& limits, api::LimitKind kind, double used_percent, Time resets_at) {
  api::LimitWindow& window = *limits.add_windows();
  window.set_kind(kind);
  // NaN is turned into 0 first, since std::clamp would pass it through: its comparisons with NaN
  // are false. Readings out of range end at the border, so 104 becomes 100.
  window.set_used_percent(std::isnan(used_percent) ? 0 : std::clamp(used_percent, 0.0, 100.0));
  window.set_resets_at_ms(UnixMs(resets_at));
  return window;
}

// The program gets a process group of its own, so that a signal to the group reaches its children
// but not the daemon.
Command agentCommand(const Path& program, const Strings& args) {
  Command command{
      .argv = {program}, .dir = FirstNonEmpty({GetEnv("TMPDIR"), "/tmp"}), .group = Command::Group::kOwnGroup};
  Append(command.argv, args);
  return command;
}

// An agent program that answers JSON-RPC on its standard streams, one request at a time.
class RpcProbe {
 public:
  RpcProbe(const Context& ctx, Command command, std::string closed_early)
      : ctx_(ctx), closed_early_(std::move(closed_early)), process_(Process::Start(piped(std::move(command)))) {}
  ~RpcProbe() { process_.SignalGroup(SIGKILL); }

  void Notify(const char* method) { send({{"jsonrpc", "2.0"}, {"method", method}, {"params", json::Object{}}}); }

  // The whole answer. Notifications and log lines before it are passed over.
  json::Value Call(const char* method, json::Object params = {}) {
    send({{"jsonrpc", "2.0"}, {"id", ++last_id_}, {"method", method}, {"params", std::move(params)}});
    while (const auto line = lines_.ReadLine(ctx_, kMaxOutputBytes)) {
      json::Value answer = json::DecodeLoosely(line->text);
      // A request from the program may carry the same id, but it also has a method, so both are
      // checked. With `last_id_` at 2, a late answer to 1 is skipped.
      if (answer["id"].AsInt() == last_id_ && answer["method"].is_null()) return answer;
    }
    throw Error(closed_early_);
  }

  // Only its result; an error in it throws as "<what>: <message>".
  json::Value Result(std::string_view what, const char* method, json::Object params = {}) {
    const json::Value answer = Call(method, std::move(params));
    if (!answer["error"].is_null()) throw Error("{}: {}", what, answer["error"]["message"].AsString());
    return answer["result"];
  }

 private:
  static Command piped(Command command) {
    command.in = command.out = Stdio::Piped();
    return command;
  }
  void send(const json::Object& message) { process_.in.Write(ctx_, json::Encode(message) + "\n"); }

  const Context ctx_;
  const std::string closed_early_;
  // Declared before `lines_`, which is built from its output pipe: members are initialised in this
  // order.
  Process process_;
  BufferedReader lines_{process_.out};
  int last_id_ = 0;
};

// "<scope>\t<window>\t<percent left>%[\t<reset time>]"
void addAgyLine(api::AgentLimits& limits, std::string_view line) {
  const auto columns = Split(line, "\t");
  if (columns.size() < 3) return;
  const std::string name = ToLower(columns[1]);
  const bool session = Contains(name, "five hour") || Contains(name, "5 hour");
  const auto left = ParseDouble(TrimSuffix(Trim(columns[2]), "%"));
  // Lines without a readable percentage or a known window are skipped, so headings and other text
  // do not fail the probe.
  if (!left || !(session || Contains(name, "week"))) return;
  const Time resets_at = ParseRfc3339(columns.size() > 3 ? Trim(columns[3]) : "").value_or(Time{});
  // The column tells what is left, the window what is used: 80% left is stored as 20. The scope is
  // repaired because a protobuf string must be valid UTF-8.
  addWindow(limits, session ? api::LIMIT_KIND_SESSION : api::LIMIT_KIND_WEEKLY, 100 - *left, resets_at)
      .set_scope(RepairUtf8(Trim(columns[0])));
}

}  // namespace

std::optional<api::AgentLimits> ClaudeFromHeaders(const HeaderGetter& get) {
  const auto header = [&](std::string_view window, std::string_view what) {
    return Trim(get(fmt::format("Anthropic-Ratelimit-Unified-{}-{}", window, what)));
  };
  api::AgentLimits limits = limitsOf("claude", "Claude Code");
  for (const auto& [window, kind] : {std::pair{"5h", api::LIMIT_KIND_SESSION}, {"7d", api::LIMIT_KIND_WEEKLY}}) {
    const auto used = ParseDouble(header(window, "Utilization"));
    if (!used) continue;
    // The header holds a fraction, kept as a percentage with two decimals: 0.12344 is rounded to
    // 1234, then gives 12.34. A missing reset time becomes 0, which the store takes as not known.
    addWindow(limits, kind, std::round(*used * 10'000) / 100,
              FromUnixSeconds(ParseInt(header(window, "Reset")).value_or(0)));
  }
  if (limits.windows().empty()) return std::nullopt;
  limits.set_overage(EqualFold(header("Overage", "Status"), "allowed"));
  return limits;
}

api::AgentLimits ProbeAgy(const Context& ctx, const Path& program) {
  const RunResult result =
      RunCommand(ctx, agentCommand(program, {"-p", "/usage"}), {.max_output_bytes = kMaxOutputBytes});
  if (!result.ok()) throw Error(result.status.ToString());
  api::AgentLimits limits = limitsOf("agy", "Antigravity");
  for (const std::string_view line : Split(result.out, "\n")) addAgyLine(limits, line);
  if (limits.windows().empty()) throw Error("agy /usage: no quota lines");
  return limits;
}

api::AgentLimits ProbeCodex(const Context& ctx, const Path& program) {
  const Strings args = {
      "-c", "approval_policy=never", "-c", "features.plugins=false", "-s", "read-only", "-a", "never", "app-server"};
  RpcProbe codex(ctx, agentCommand(program, args), "codex app-server closed output without a response");
  // The answer is awaited before `initialized` is sent, but an error in it does not end the probe;
  // one in the rate limit answer does.
  codex.Call("initialize", {{"clientInfo", json::Object{{"name", "orvane"}, {"version", "1.0.0"}}}});
  codex.Notify("initialized");
  const json::Value result = codex.Result("codex rateLimits", "account/rateLimits/read");

  api::AgentLimits limits = limitsOf("codex", "Codex");
  for (const std::string_view name : {"primary", "secondary"}) {
    const json::Value& window = result["rateLimits"][name];
    if (!window["usedPercent"].is_number()) continue;
    const int64_t minutes = window["windowDurationMins"].AsInt();
    // The length decides before the name: 300 minutes is a session, 10080 a week, and exactly 1440
    // still a session. Only when the length reads as 0 is `secondary` taken as weekly.
    const bool weekly = minutes > kMinutesInADay || (minutes == 0 && name == "secondary");
    addWindow(limits, weekly ? api::LIMIT_KIND_WEEKLY : api::LIMIT_KIND_SESSION, window["usedPercent"].AsDouble(),
              FromUnixSeconds(window["resetsAt"].AsInt()));
  }
  if (limits.windows().empty()) throw Error("codex rateLimits: no windows");
  return limits;
}

api::AgentLimits ProbeGrok(const Context& ctx, const Path& program) {
  RpcProbe grok(ctx, agentCommand(program, {"agent", "--no-leader", "stdio"}), "grok closed output without a response");
  grok.Result("grok initialize", "initialize", {{"protocolVersion", 1}, {"clientCapabilities", json::Object{}}});
  const json::Value result = grok.Result("grok billing", "_x.ai/billing");

  // The usage may sit under `config` or at the top level. The period is read from the same object
  // as the percentage, so the two belong together.
  const json::Value& billing = result["config"]["creditUsagePercent"].is_number() ? result["config"] : result;
  if (!billing["creditUsagePercent"].is_number()) {
    throw Error("grok billing: no creditUsagePercent (not signed in or enterprise account)");
  }
  const json::Value& period = billing["currentPeriod"];
  api::AgentLimits limits = limitsOf("grok", "Grok Build");
  // A type that does not contain MONTHLY counts as weekly. An end that cannot be parsed does not
  // cost the window its percentage.
  addWindow(limits, Contains(period["type"].AsString(), "MONTHLY") ? api::LIMIT_KIND_MONTHLY : api::LIMIT_KIND_WEEKLY,
            billing["creditUsagePercent"].AsDouble(), ParseRfc3339(period["end"].AsString()).value_or(Time{}));
  return limits;
}

}  // namespace orvane::session
