// Fault trials: the daemon under a mixed load is killed at random moments, upgraded live, given a full disk and kept
// busy for a long while. Short by default; ORVANE_FAULTS=long (make test-faults) gives the long form, and
// ORVANE_FAULTS_SEED replays the random moments of a run that failed.
#include <sys/mount.h>

#include <random>

#include "automations/testing/messages.h"
#include "base/collections.h"
#include "base/sqlite.h"
#include "korvel/v0/automation.rpc.h"
#include "korvel/v0/team.rpc.h"
#include "standins/agent.h"
#include "test_chat.h"

namespace orvane {
namespace {

using automations::IsFinal;
using automations::Standing;
using automations::TextProto;

struct Sizes {
  int kills, upgrades;
  Duration soak;
};

Sizes sizes() {
  if (LookupEnv(CurrentEnv(), "ORVANE_FAULTS") == std::optional<std::string>("long"))
    return {.kills = 100, .upgrades = 100, .soak = 600s};
  return {.kills = 10, .upgrades = 10, .soak = 60s};
}

std::mt19937_64 seeded() {
  const std::string given = LookupEnv(CurrentEnv(), "ORVANE_FAULTS_SEED").value_or("");
  const uint64_t seed = ParseInt<uint64_t>(given).value_or(std::random_device{}());
  fmt::print("fault trials: ORVANE_FAULTS_SEED={}\n", seed);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return std::mt19937_64(seed);
}

// The engine takes a step every five seconds.
bool inTime(const std::function<bool()>& condition) { return PollUntil(Timeout(300s), 50ms, condition); }

// Every file below `dir`, however deep.
std::vector<Path> filesBelow(const Path& dir) {
  std::vector<Path> files;
  for (const DirEntry& entry : TryListDir(dir)) {
    if (entry.is_dir) Append(files, filesBelow(entry.path));
    if (entry.is_regular) files.push_back(entry.path);
  }
  return files;
}

// What a stopped daemon left: every database whole, every JSON state file readable, every complete line of a JSON
// Lines log readable. Returns the damage it found.
Strings damageIn(const Path& data_dir) {
  Strings damage;
  for (const Path& file : filesBelow(data_dir)) {
    const std::string name = file.filename();
    if (name.ends_with(".sqlite")) {
      const auto checked = Try([&] {
        sqlite::Database db(file);
        const auto verdict = db.QueryValue<std::string>("PRAGMA integrity_check");
        if (verdict != "ok") throw Error("{}", verdict.value_or("no answer"));
      });
      if (checked) damage.push_back(fmt::format("{}: {}", file, checked->message()));
    } else if (name.ends_with(".json")) {
      if (!json::Valid(ReadFile(file))) damage.push_back(fmt::format("{} does not parse", file));
    } else if (name.ends_with(".jsonl")) {
      const std::string text = ReadFile(file);
      auto lines = Split(text, "\n");
      lines.pop_back();  // unfinished, or empty
      for (size_t i = 0; i < lines.size(); ++i) {
        if (json::Valid(lines[i])) continue;
        damage.push_back(
            fmt::format("{}: line {} of {}, {}, does not parse", file, i + 1, lines.size(), Quote(lines[i])));
      }
    }
  }
  return damage;
}

// Whether the text is "1\n2\n...\nN\n" exactly, and N.
int countsUpTo(std::string_view text) {
  auto lines = Split(text, "\n");
  lines.pop_back();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (Trim(lines[i]) != std::to_string(i + 1)) throw Error("line {} is {}", i + 1, Quote(lines[i]));
  }
  return lines.size();
}

constexpr char kSteps[] = R"(
name: Steps
inputs: [{name: tag, required: true}]
roles: {main: {agent: claude}}
graph:
  steps:
    first: {shell: {run: 'echo {{tag}}-first >>~/steps'}, next: agent}
    agent: {agent: {role: main, prompt: 'step {{tag}}'}, next: last}
    last: {shell: {run: 'echo {{tag}}-last >>~/steps'}})";

// A steady mixed load that goes on through whatever happens to the daemon, as clients would: each writes again until
// it is acknowledged, and keeps what was.
class Load {
 public:
  Load(const TestDaemon& daemon, std::string typed_window, TestChat& chat, std::string steps, std::string space)
      : daemon_(daemon),
        window_(std::move(typed_window)),
        chat_(chat),
        steps_(std::move(steps)),
        space_(std::move(space)) {}

  void Start(bool with_runs) {
    tasks_.Go("typist", [&](const Context& ctx) {
      for (uint64_t seq = 1; ctx.Sleep(3ms);) {
        const auto applied = tryTo([&] { return daemon_.Type(window_, fmt::format("{}\n", seq), "typist", seq); });
        if (applied && *applied >= seq) typed_ = seq++;
      }
    });
    tasks_.Go("chatter", [&](const Context& ctx) {
      for (uint64_t seq = 1; ctx.Sleep(40ms);) {
        const auto applied = tryTo([&] { return chat_.Send(fmt::format("fault-{}", seq), "chatter", seq); });
        if (applied && *applied >= seq) said_ = seq++;
      }
    });
    tasks_.Go("saver", [&](const Context& ctx) {
      for (int n = 1; ctx.Sleep(100ms); ++n) save(n);
    });
    if (with_runs) {
      tasks_.Go("runner", [&](const Context& ctx) {
        for (int tag = 1; ctx.Sleep(500ms); ++tag) run(tag);
      });
    }
  }
  void Stop() { tasks_.Stop(); }

  uint64_t typed() const { return typed_; }
  uint64_t said() const { return said_; }
  Strings automations() const { return automations_.Copy(); }
  Strings employees() const { return employees_.Copy(); }
  std::vector<std::pair<int, std::string>> runs() const { return runs_.Copy(); }

 private:
  template <class F>
  static auto tryTo(F&& f) -> std::optional<decltype(f())> {
    std::optional<decltype(f())> result;
    Try([&] { result = f(); });
    return result;
  }
  auto automationsClient() const { return daemon_.Client<rpc::AutomationServiceClient>(); }

  void save(int n) {
    const TextProto automation(
        "automation {{workspace_id: '{}' spec: {}}}", space_,
        Quote(fmt::format("name: Saved {}\ngraph: {{steps: {{s: {{shell: {{run: 'true'}}}}}}}}", n)));
    if (const auto saved = tryTo([&] { return automationsClient().SaveAutomation(Timeout(5s), automation); })) {
      automations_.Lock()->push_back(saved->automation().id());
    }
    auto employee = Proto<api::SaveEmployeeRequest>(R"({"employee": {"agent": "claude", "jobDescription": "Wait."}})");
    employee.mutable_employee()->set_name(fmt::format("Worker {}", n));
    employee.mutable_employee()->set_workspace_id(space_);
    auto team = daemon_.Client<rpc::TeamServiceClient>();
    if (const auto saved = tryTo([&] { return team.SaveEmployee(Timeout(5s), employee); })) {
      employees_.Lock()->push_back(saved->employee().id());
    }
  }

  // A new run whenever the last has ended: an automation runs once at a time, and skips a run that would overlap.
  void run(int tag) {
    const auto unfinished = tryTo([&] {
      const auto listed = automationsClient().ListRuns(Timeout(5s), TextProto("automation_id: '{}'", steps_)).runs();
      return std::ranges::count_if(listed, [](const api::Run& run) { return !IsFinal(run.state()); });
    });
    if (!unfinished || *unfinished > 0) return;
    const TextProto request("id: '{}' inputs {{key: 'tag' value: '{}'}}", steps_, tag);
    if (const auto started = tryTo([&] { return automationsClient().RunAutomation(Timeout(5s), request); })) {
      runs_.Lock()->emplace_back(tag, started->run().id());
    }
  }

  const TestDaemon& daemon_;
  const std::string window_;
  TestChat& chat_;
  const std::string steps_, space_;
  std::atomic<uint64_t> typed_ = 0, said_ = 0;
  Guarded<Strings> automations_, employees_;
  Guarded<std::vector<std::pair<int, std::string>>> runs_;
  TaskGroup tasks_;
};

class Faults : public ::testing::Test {
 protected:
  explicit Faults(Env env = {}) : daemon_({.env = std::move(env)}) {}

  void SetUp() override {
    space_ = daemon_.CreateSpace("trial");
    window_ = daemon_.CreateWindow({"sh", "-c", "stty -echo; echo ready; exec cat"}, space_);
    daemon_.OutputUntil(window_, "ready");
    steps_ = automations()
                 .SaveAutomation(Patiently(), TextProto("automation {{workspace_id: '{}' enabled: true spec: {}}}",
                                                        space_, Quote(kSteps)))
                 .automation()
                 .id();
  }

  rpc::AutomationServiceClient automations() const { return daemon_.Client<rpc::AutomationServiceClient>(); }
  rpc::TeamServiceClient team() const { return daemon_.Client<rpc::TeamServiceClient>(); }

  // Between two faults: the load goes on for a random while.
  void busyFor(std::mt19937_64& random) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(50, 1500)(random)));
  }

  // That all which the load was told it had done is there, and was done once.
  void expectAllKept(Load& load) {
    EXPECT_TRUE(Eventually([&] { return !Try([&] { daemon_.Handshake(); }); }));
    const uint64_t typed = load.typed() + 1;
    daemon_.Type(window_, fmt::format("{}\n", typed), "typist", typed);
    daemon_.Type(window_, "\x04");
    const std::string output = daemon_.OutputToEnd(window_);
    EXPECT_EQ(countsUpTo(Cut(output, "ready\r\n").after), static_cast<int>(typed));

    const uint64_t said = load.said() + 1;
    chat_->Send(fmt::format("fault-{}", said), "chatter", said);
    ASSERT_TRUE(Eventually([&] { return Has(agent_.Prompts(), fmt::format("fault-{}", said)); }));
    std::map<std::string, int> prompts;
    for (const std::string& prompt : agent_.Prompts()) ++prompts[prompt];
    for (uint64_t seq = 1; seq <= said; ++seq) {
      EXPECT_EQ(prompts[fmt::format("fault-{}", seq)], 1) << "chat message " << seq;
    }
    const Path log = daemon_.data_dir() / "chats/claude" / (daemon_.Window(chat_->id()).agent_session_id() + ".jsonl");
    const std::string logged = ReadFile(log);
    for (uint64_t seq = 1; seq <= said; ++seq) {
      EXPECT_THAT(logged, HasSubstr(fmt::format(R"("fault-{}")", seq))) << "chat message " << seq;
    }

    std::set<std::string> automations_listed, employees_listed;
    const auto automations_now = automations().ListAutomations(Patiently(), TextProto("workspace_id: '{}'", space_));
    for (const auto& automation : automations_now.automations()) automations_listed.insert(automation.id());
    const auto employees_now = team().ListEmployees(Patiently(), {});
    for (const auto& employee : employees_now.employees()) employees_listed.insert(employee.id());
    for (const std::string& id : load.automations())
      EXPECT_TRUE(automations_listed.contains(id)) << "automation " << id;
    for (const std::string& id : load.employees()) EXPECT_TRUE(employees_listed.contains(id)) << "employee " << id;

    expectStepsOnce(load);
  }

  void expectStepsOnce(const Load& load) {
    const auto runs = load.runs();
    for (const auto& [tag, id] : runs) {
      EXPECT_TRUE(inTime([&] {
        return IsFinal(automations().GetRun(Patiently(), TextProto("id: '{}'", id)).run().state());
      })) << "run "
          << id;
      EXPECT_EQ(Standing(automations().GetRun(Patiently(), TextProto("id: '{}'", id)).run()), "SUCCEEDED") << id;
    }
    // Runs that were started though their start was not acknowledged count too: none may do a step twice.
    std::map<std::string, int> steps, calls;
    const std::string done = TryReadFile(daemon_.home() / "steps").value_or("");
    for (const auto& line : Split(done, "\n")) ++steps[std::string(line)];
    for (const std::string& prompt : agent_.Prompts()) {
      if (prompt.starts_with("step ")) ++calls[prompt];
    }
    for (const auto& [line, times] : steps) EXPECT_LE(times, 1) << line;
    for (const auto& [prompt, times] : calls) EXPECT_EQ(times, 1) << prompt;
    for (const auto& [tag, id] : runs) {
      EXPECT_EQ(steps[fmt::format("{}-first", tag)], 1) << id;
      EXPECT_EQ(calls[fmt::format("step {}", tag)], 1) << id;
      EXPECT_EQ(steps[fmt::format("{}-last", tag)], 1) << id;
    }
    fmt::print("{} workflow runs, {} steps\n", runs.size(), steps.size() - 1 + calls.size());
  }

  TestDaemon daemon_;
  const StandinAgent agent_{daemon_.home().path(), "on step\n say done"};
  std::string space_, window_, steps_;
  std::optional<TestChat> chat_;
};

// Windows live in their supervisors, so they outlive a killed daemon.
class Kills : public Faults {
 protected:
  Kills() : Faults({"ORVANE_SUPERVISE=1"}) {}
};

TEST_F(Kills, AtRandomMomentsLoseNothingAcknowledgedAndRepeatNoStep) {
  auto random = seeded();
  chat_.emplace(TestChat::Create(daemon_));
  Load load(daemon_, window_, *chat_, steps_, space_);
  load.Start(true);
  const int kills = sizes().kills;
  for (int round = 0; round < kills; ++round) {
    busyFor(random);
    daemon_.Stop(SIGKILL);
    const Strings damage = damageIn(daemon_.data_dir());
    ASSERT_THAT(damage, IsEmpty()) << "after kill " << round + 1;
    daemon_.Start();
  }
  busyFor(random);
  load.Stop();
  fmt::print("{} kills; {} inputs, {} chat messages, {} automations and {} employees acknowledged\n", kills,
             load.typed(), load.said(), load.automations().size(), load.employees().size());
  expectAllKept(load);
  daemon_.Stop();
  EXPECT_THAT(damageIn(daemon_.data_dir()), IsEmpty());
}

TEST_F(Faults, LiveUpgradesLoseNothingAcknowledgedAndRepeatNoStep) {
  auto random = seeded();
  chat_.emplace(TestChat::Create(daemon_));
  Load load(daemon_, window_, *chat_, steps_, space_);
  load.Start(true);
  const int upgrades = sizes().upgrades;
  for (int round = 0; round < upgrades; ++round) {
    busyFor(random);
    daemon_.Upgrade(BuiltProgram(round % 2 ? "bin/orvaned" : "test-bin/orvaned-next"));
  }
  busyFor(random);
  load.Stop();
  fmt::print("{} upgrades; {} inputs, {} chat messages, {} automations and {} employees acknowledged\n", upgrades,
             load.typed(), load.said(), load.automations().size(), load.employees().size());
  expectAllKept(load);
  EXPECT_FALSE(Exists(daemon_.data_dir() / "handoff.json"));
  daemon_.Stop();
  EXPECT_THAT(damageIn(daemon_.data_dir()), IsEmpty());
}

}  // namespace
}  // namespace orvane
