// Sends a few analytics rows to the OTLP collector at the URL in argv[1], as the daemon's sender does: token usage, a
// command that failed, and a window's life.
#include "base/files.h"
#include "metering/analytics/sender.h"

int main(int argc, char** argv) {
  using namespace orvane;
  using namespace orvane::metering;
  if (argc != 2) return 2;
  const Path dir = MakeTempDir("orvane-otlp-");
  // Declared before the sender, so it is destroyed after it and the folder outlives the sender's
  // use of it.
  const Cleanup remove = [&] { TryRemoveAll(dir); };
  {
    // The inner block ends the store's life before the sender opens a database in the same folder.
    auto store = Store::Open(dir);
    // The 123 ms past the whole second reach the collector only if sub-second precision survives.
    const Time ts = FromUnixMs(1'767'614'400'123);
    TokenUsageEvent tokens{{.session_id = "w1", .workspace_id = "ws", .agent = "claude", .ts = ts}};
    tokens.dedup_key = "w1|m1";
    tokens.model = "opus";
    // The four token counts all differ, so a swapped pair would show.
    tokens.input = 11;
    tokens.output = 22;
    tokens.cache_read = 33;
    tokens.cache_write = 44;
    tokens.messages = 1;
    store->Record(tokens);
    CommandEvent command{{.session_id = "w1", .workspace_id = "ws", .agent = "claude", .ts = ts}};
    command.dedup_key = "w1|tool:a";
    command.command = "FOO=1 /usr/bin/python3 /home/me/private.py";
    command.tool = "Bash";
    command.exit_code = 2;
    command.duration_ms = 1500;
    command.resulted = true;
    store->Record(command);
    SessionLifecycleEvent life{{.session_id = "w1", .workspace_id = "ws", .agent = "claude", .ts = ts}};
    life.created_at = life.active_from = ts;
    life.exited_at = life.active_to = ts + 1min;
    life.exit_code = 0;
    life.window_type = 2;
    life.turns = 3;
    life.finalized = true;
    store->Record(life);
  }
  Sender sender(OpenAnalyticsDB(dir, "sender", 5s, true),
                {.endpoint = argv[1], .interval = 1h, .install_id = "install-1", .version = "9.9.9", .data_dir = dir});
  // The interval is an hour, so this call, bounded to ten seconds, does the sending. Exit code 0
  // says only that it returned; what arrived must be checked at the collector.
  sender.Tick(Timeout(10s));
  return 0;
}
