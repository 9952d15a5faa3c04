// How the lists that a client opens with grow with the history of runs, what an idle service does, and what runs in
// flight cost a call or a new subscriber.

#include "automations/testing/fixture.h"
#include "hub/event_bus.h"
#include "report.h"

namespace orvane::automations {
namespace {

constexpr int kAutomations = 200;

// Finished and unread, which is the most work for the inbox; one in fifty is a retry.
void growHistory(Store& store, const Strings& automation_ids, int from, int to) {
  api::Run run = TextProto("workspace_id: 'space' state: RUN_STATE_SUCCEEDED trigger: RUN_TRIGGER_SCHEDULE");
  run.set_result_text(std::string(400, 'x'));
  store.Transaction([&] {
    for (int i = from; i < to; ++i) {
      run.set_retry_of(i % 50 == 1 ? run.id() : "");
      run.set_id(NewUuid());
      run.set_automation_id(automation_ids[i % kAutomations]);
      store.runs.InsertRun(run, i);
    }
  });
}

// The service on a home of its own, with automations of one step each, switched on. Its runs' events go to the hub's
// event stream, as in the daemon.
struct Automations {
  explicit Automations(int count, const std::string& more = "") {
    for (int i = 0; i < count; ++i) {
      const std::string spec = OneStep(fmt::format("Job {}", i), more);
      ids.push_back(
          parts.catalogue.Save({}, TextProto("workspace_id: 'space' enabled: true spec: {}", Quote(spec))).id());
    }
  }

  TempHome home;
  FakeHost hub;
  host::WakeGuard wake;
  hub::EventBus events;
  Service service{{.data_dir = home.path(),
                   .host = hub,
                   .wake = wake,
                   .emit = std::bind_front(&hub::EventBus::PublishRun, &events)}};
  Parts& parts = service.parts();
  Strings ids;
};

void measure() {
  Automations automations(kAutomations, "triggers: [{schedule: {every_hours: 6}}]");
  Service& service = automations.service;
  Parts& parts = automations.parts;
  const Strings& ids = automations.ids;
  const auto milliseconds = [](const auto& work) { return 1000 * bench::BestSeconds(work, 10); };
  const auto list = [&] { service.ListAutomations({}, TextProto("workspace_id: 'space'")); };
  const auto inbox = [&] {
    for (const char* space : {"", "space"}) {
      for (const bool unread_only : {false, true}) {
        service.ListRuns({}, TextProto("inbox: true workspace_id: '{}' unread_only: {}", space, unread_only));
      }
    }
  };

  growHistory(parts.store, ids, 0, 10'000);
  const double short_list = milliseconds(list), short_inbox = milliseconds(inbox);
  growHistory(parts.store, ids, 10'000, 100'000);
  bench::Report("list 200 automations, 100,000 runs", milliseconds(list), "ms", "with 10,000 runs", short_list,
                bench::AtMost(10));
  bench::Report("list the inbox four ways, 100,000 runs", milliseconds(inbox), "ms", "with 10,000 runs", short_inbox,
                bench::AtMost(10));

  const uint64_t texts_read = parts.core.specs.misses();
  const double idle = milliseconds([&] {
    parts.Poll({});
    parts.scheduler.Tick({});
    parts.live.Poll({});
    parts.commit_triggers.WatchCommits({});
    service.SyncRequest("local", {{"space", "space"}});
  });
  bench::ReportBelow("every idle pass of automations, once", idle, "ms", 50);
  bench::Report("specs read after the idle passes", parts.core.specs.misses(), "", "before them", texts_read,
                bench::AtMost(1));
}

void runByHand(Service& service, const std::string& id) {
  api::RunAutomationRequest request;
  request.set_id(id);
  service.RunAutomation({}, request);
}

// What starting a run by hand costs while so many others are in flight: each of its own automation, started and still
// running on the node. The median of 50 calls, each for an automation that has none.
double runByHandMilliseconds(int in_flight) {
  constexpr int kCalls = 50;
  Automations automations(in_flight + kCalls);
  Service& service = automations.service;
  Parts& parts = automations.parts;
  const Strings& ids = automations.ids;
  for (int i = 0; i < in_flight; ++i) runByHand(service, ids[i]);
  parts.core.tasks.Wait();
  bench::Runs calls;
  for (int i = in_flight; i < in_flight + kCalls; ++i) {
    const Instant before = MonotonicNow();
    runByHand(service, ids[i]);
    calls.Add(Seconds(MonotonicNow() - before) * 1e3);
    parts.core.tasks.Wait();
  }
  return calls.Median();
}

// What a new Subscribe is sent before any live event: where each run in flight stands. Its time to the end of that
// replay and the bytes of its messages, encoded as for the wire, each for one run in flight.
struct Replay {
  double microseconds = 0, bytes = 0;
  int messages = 0;
};

Replay subscribe(hub::EventBus& events, int in_flight) {
  Replay replay;
  std::string encoded;
  const Instant before = MonotonicNow();
  Instant replayed = before;
  rpc::StreamTo<api::Event> out([&](const api::Event& event) {
    event.SerializeToString(&encoded);
    replay.bytes += encoded.size();
    ++replay.messages;
    replayed = MonotonicNow();
  });
  // Nothing comes live, so the stream's last message ends the replay; its wait for more is not counted.
  events.Subscribe(Timeout(0s), "", out);
  replay.microseconds = Seconds(replayed - before) * 1e6 / in_flight;
  replay.bytes /= in_flight;
  return replay;
}

void measureInFlight() {
  const double few = runByHandMilliseconds(20), many = runByHandMilliseconds(2'000);
  bench::Report("RunAutomation, 2,000 runs in flight", many, "ms", "with 20", few, bench::AtMost(2));

  constexpr int kFew = 20, kMany = 2'000, kRounds = 15;
  Automations few_runs(kFew), many_runs(kMany);
  for (Automations* automations : {&few_runs, &many_runs}) {
    for (const std::string& id : automations->ids) runByHand(automations->service, id);
    automations->parts.core.tasks.Wait();
  }
  bench::Runs few_times, many_times;
  Replay few_replay, many_replay;
  for (int round = 0; round < kRounds; ++round) {
    few_replay = subscribe(few_runs.events, kFew);
    many_replay = subscribe(many_runs.events, kMany);
    few_times.Add(few_replay.microseconds);
    many_times.Add(many_replay.microseconds);
  }
  bench::Report("new Subscribe, 2,000 runs in flight, a run", many_times, "us", "with 20", few_times, bench::AtMost(2));
  bench::Report("its bytes, 2,000 runs in flight, a run", many_replay.bytes, "B", "with 20", few_replay.bytes,
                bench::AtMost(2),
                fmt::format("{} messages, {:.0f} KB against {}, {:.1f} KB", many_replay.messages,
                            many_replay.bytes * kMany / 1e3, few_replay.messages, few_replay.bytes * kFew / 1e3));
}

// A service with 20 runs in flight whose history holds `stored` more, each started by hand while its automation had one
// in flight and so skipped at once, as a heavy user's calls leave them: every one of them ended in the last two
// minutes, and went through the event stream.
struct Stored {
  static constexpr int kInFlight = 20, kRounds = 30;

  explicit Stored(int stored) : automations(kInFlight + kRounds) {
    for (int i = 0; i < kInFlight; ++i) runByHand(automations.service, automations.ids[i]);
    automations.parts.core.tasks.Wait();
    for (int i = 0; i < stored; ++i) runByHand(automations.service, automations.ids[i % kInFlight]);
  }

  // One run that starts (it waits for an agent's slot) and one skipped, in ms; a new Subscribe's replay, in ms. What a
  // call sets off on the service's threads is waited for between them.
  void Round(int round, bench::Runs& started, bench::Runs& skipped, bench::Runs& replay) {
    const auto call = [&](const std::string& id, bench::Runs& runs) {
      automations.parts.core.tasks.Wait();
      const Instant before = MonotonicNow();
      runByHand(automations.service, id);
      runs.Add(Seconds(MonotonicNow() - before) * 1e3);
    };
    call(automations.ids[kInFlight + round], started);
    call(automations.ids[round % kInFlight], skipped);
    replay.Add(subscribe(automations.events, 1).microseconds / 1e3);
  }

  Automations automations;
};

// What 20,000 runs stored cost a call and a new subscriber, against 2,000: flat, since neither looks at ended runs.
void measureStored() {
  Stored few(2'000), many(20'000);
  bench::Runs few_started, few_skipped, few_replay, many_started, many_skipped, many_replay;
  for (int round = 0; round < Stored::kRounds; ++round) {
    few.Round(round, few_started, few_skipped, few_replay);
    many.Round(round, many_started, many_skipped, many_replay);
  }
  bench::Report("RunAutomation, 20,000 runs stored", many_started, "ms", "with 2,000", few_started, bench::AtMost(1.5));
  bench::Report("RunAutomation skipped, 20,000 runs stored", many_skipped, "ms", "with 2,000", few_skipped,
                bench::AtMost(1.5));
  bench::Report("new Subscribe, 20,000 runs stored", many_replay, "ms", "with 2,000", few_replay, bench::AtMost(1.5));
}

}  // namespace
}  // namespace orvane::automations

// One subject alone: `in-flight`, `stored` or `lists`.
int main(int argc, char** argv) {
  const std::string_view only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "in-flight") orvane::automations::measureInFlight();
  if (only.empty() || only == "stored") orvane::automations::measureStored();
  if (only.empty() || only == "lists") orvane::automations::measure();
}
