// Fault trials: the daemon under a mixed load is killed at random moments, upgraded live, given a full disk, cut off
// from a node and kept busy for a long while. Short by default; ORVANE_FAULTS=long (make test-faults) gives the long
// form, ORVANE_FAULTS_SEED replays the random moments of a run that failed, and ORVANE_FAULTS_SOAK=60m makes the soak
// last that long.
#include <google/protobuf/unknown_field_set.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "automations/testing/messages.h"
#include "base/collections.h"
#include "base/lazy_sync.h"
#include "base/sqlite.h"
#include "cut_network.h"
#include "http/gzip.h"
#include "korvel/v0/automation.rpc.h"
#include "korvel/v0/team.rpc.h"
#include "ssh_server.h"
#include "standins/agent.h"
#include "test_chat.h"

namespace orvane {
namespace {

using automations::IsFinal;
using automations::Standing;
using automations::TextProto;

struct Sizes {
  int kills, upgrades, power_cuts, partitions;
  Duration soak;
  bool long_form = false;
};

Sizes sizes() {
  const bool long_form = LookupEnv(CurrentEnv(), "ORVANE_FAULTS") == std::optional<std::string>("long");
  Sizes sizes =
      long_form
          ? Sizes{.kills = 100, .upgrades = 100, .power_cuts = 50, .partitions = 30, .soak = 600s, .long_form = true}
          : Sizes{.kills = 10, .upgrades = 10, .power_cuts = 2, .partitions = 4, .soak = 60s};
  if (const auto soak = LookupEnv(CurrentEnv(), "ORVANE_FAULTS_SOAK")) sizes.soak = ParseDuration(*soak);
  return sizes;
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
    EXPECT_EQ(CountsUpTo(Cut(output, "ready\r\n").after), static_cast<int>(typed));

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

// A hub with a window on a node that is out of reach now and then, for up to eight seconds: either its packets are
// dropped, or the node stops, which is the same to the hub, as its connections stay open and take what is sent. The
// hub is restarted during some of these. Clients type into the window with retries, follow its output from where they
// left off, and list windows and Spaces all the while; none of them may be told that the window or its Space is gone,
// nor lose or get twice a byte.
class Partitions : public ::testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    if (GetParam() != "dropped" || network_) return;
    FAIL() << "no packets dropped: " << CutNetwork::Unavailable().value_or("");
  }
  // What a client must never hear of a window or Space that exists.
  void note(const Error& error, std::string_view during) {
    if (error.code() == Code::kNotFound) missing_.Lock()->push_back(fmt::format("{}: {}", during, error));
  }

  // Before the daemons, which start in it.
  std::optional<CutNetwork> network_ =
      GetParam() == "dropped" && !CutNetwork::Unavailable() ? std::make_optional<CutNetwork>() : std::nullopt;
  TestDaemon node_{{.args = {"--role", "node"}}};
  TestDaemon hub_{{.args = {"--node", "far=" + node_.url()}}};
  const std::string space_ = hub_.CreateSpace("remote", {}, "far");
  const std::string window_ = hub_.CreateWindow({"sh", "-c", "stty -echo; echo ready; exec cat"}, space_);
  NodeOutOfReach reach_{network_, node_};
  Guarded<Strings> missing_;
};

INSTANTIATE_TEST_SUITE_P(, Partitions, ::testing::Values("dropped", "stopped"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(Partitions, OfANodeLoseNothingAcknowledgedAndHideNothing) {
  auto random = seeded();
  hub_.OutputUntil(window_, "ready");
  std::atomic<uint64_t> typed = 0;
  Guarded<std::string> followed;
  std::atomic<bool> ended = false;
  std::atomic<int> listings = 0, unlisted = 0;
  TaskGroup load;
  load.Go("typist", [&](const Context& ctx) {
    for (uint64_t seq = 1; ctx.Sleep(3ms);) {
      if (const auto error = Try([&] {
            if (hub_.Type(window_, fmt::format("{}\n", seq), "typist", seq) >= seq) typed = seq++;
          })) {
        note(*error, "SendInput");
      }
    }
  });
  load.Go("follower", [&](const Context& ctx) {
    struct Follow final : rpc::Stream<api::OutputChunk> {
      void Send(const api::OutputChunk& chunk) override {
        const auto text = into.Lock();
        if (chunk.offset() != text->size()) throw Error("chunk at {} after {} bytes", chunk.offset(), text->size());
        text->append(chunk.data());
      }
      Guarded<std::string>& into;
      explicit Follow(Guarded<std::string>& into) : into(into) {}
    } follow(followed);
    while (!ended && !ctx.Done()) {
      api::AttachSessionRequest request;
      request.set_session_id(window_);
      request.set_from_offset(followed.Lock()->size());
      const auto error = Try([&] { hub_.sessions().AttachSession(CancelScope(ctx, Patiently()), request, follow); });
      if (!error) ended = true;
      if (error && error->message().starts_with("chunk at")) return ADD_FAILURE() << error->message();
      if (error) note(*error, "AttachSession");
      ctx.Sleep(20ms);
    }
  });
  load.Go("lister", [&](const Context& ctx) {
    while (ctx.Sleep(100ms)) {
      const auto error = Try([&] {
        const auto windows = hub_.sessions().ListSessions(Patiently(), {}).sessions();
        const auto spaces = hub_.workspaces().ListWorkspaces(Patiently(), {}).workspaces();
        const bool listed =
            std::ranges::any_of(windows, [&](const api::Session& window) { return window.id() == window_; }) &&
            std::ranges::any_of(spaces, [&](const auto& space) { return space.workspace_id() == space_; });
        ++listings;
        if (!listed) ++unlisted;
      });
      if (error) note(*error, "listing");
    }
  });

  const int partitions = sizes().partitions;
  int restarts = 0;
  for (int round = 0; round < partitions; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(200, 1500)(random)));
    reach_.Cut();
    auto cut = std::chrono::milliseconds(std::uniform_int_distribution(500, 5000)(random));
    if (round % 2 == 1) {  // for longer than the hub takes to give the node up
      hub_.Stop();
      hub_.Start();
      cut += 3s;
      ++restarts;
    }
    std::this_thread::sleep_for(cut);
    reach_.Heal();
  }
  const uint64_t before = typed;
  ASSERT_TRUE(Eventually([&] { return typed > before + 10; }));
  load.Cancel();
  ASSERT_TRUE(load.Wait(Patiently()));
  const uint64_t last = typed + 1;
  hub_.Type(window_, fmt::format("{}\n", last), "typist", last);
  hub_.Type(window_, "\x04");
  const std::string output = hub_.OutputToEnd(window_);
  fmt::print("{} partitions, {} of them with a restart of the hub; {} inputs, {} listings\n", partitions, restarts,
             last, listings.load());

  EXPECT_EQ(CountsUpTo(Cut(output, "ready\r\n").after), static_cast<int>(last));
  EXPECT_THAT(missing_.Copy(), IsEmpty());
  EXPECT_EQ(unlisted, 0) << "of " << listings << " listings";
  const std::string so_far = followed.Copy();
  EXPECT_TRUE(output.starts_with(so_far)) << so_far.size() << " bytes followed of " << output.size();
}

// A hub upgraded live to an executable in its data folder, which has no builds for servers beside it, with a Space on
// an SSH server that goes out of reach for up to five minutes: its node is killed while it is away. However long that
// was, the node is started again and the Space is in use within the 20 s that remote.md gives of the network's heal.
TEST(PartitionsOfAServer, KillingItsNodeAfterALiveUpgradeOfTheHubKeepsItAwayOnlyAsLongAsTheLink) {
  constexpr Duration kBound = 20s;
  auto random = seeded();
  const bool long_form = sizes().long_form;
  const SshServer server;
  TestDaemon hub({.env = {server.EnvEntry()}});
  api::AddServerRequest request;
  request.set_ssh_target("box");
  hub.workspaces().AddServer(Timeout(3 * kPatience), request);
  const std::string space = hub.CreateSpace("remote", {}, "srv-box");
  const auto in_use = [&] {
    return !Try([&] { hub.OutputUntil(hub.CreateWindow({"sh", "-c", "echo ready; exec cat"}, space), "ready"); });
  };
  ASSERT_TRUE(in_use());

  const int rounds = long_form ? 4 : 1;
  std::vector<double> seconds;
  for (int round = 0; round < rounds; ++round) {
    hub.Upgrade(BuiltProgram(round % 2 ? "bin/orvaned" : "test-bin/orvaned-next"));
    server.Cut();
    server.KillNode();
    // Past the half minute after which a silent node is started again, and the watch's look at it. The first is the
    // longest, which in the long form is longer than the two minutes that a revive may take once its server answers.
    const int longest = long_form ? 300 : 50;
    const auto cut = std::chrono::seconds(round == 0 ? longest : std::uniform_int_distribution(45, longest)(random));
    std::this_thread::sleep_for(cut);
    server.Heal();
    const Instant healed = MonotonicNow();
    ASSERT_TRUE(PollUntil(Timeout(4 * kPatience), 200ms, in_use)) << "round " << round + 1;
    seconds.push_back(Seconds(MonotonicNow() - healed));
    EXPECT_LE(seconds.back(), Seconds(kBound)) << fmt::format("round {}: away {} s", round + 1, cut.count());
  }
  fmt::print("{} partitions of a server with its node killed; in use {:.1f} s after each heal\n", rounds,
             fmt::join(seconds, ", "));
  EXPECT_THAT(hub.log(), Not(HasSubstr("daemon build for the server")));
}

// A filesystem of its own for the daemon's data, a few MiB, which the test can fill.
class SmallDisk {
 public:
  explicit SmallDisk(const Path& dir) : dir_(dir) {
    MakeDirs(dir_);
    if (::mount("orvane-trial", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0700") != 0) {
      throw Error::System(errno, "mount a small tmpfs on " + dir_.native());
    }
  }
  ~SmallDisk() { ::umount2(dir_.c_str(), MNT_DETACH); }

  // Until not one byte more fits.
  void Fill() {
    File filler = File::Open(dir_ / "filler", O_WRONLY | O_CREAT | O_APPEND);
    const std::string block(64 * KiB, 'x');
    for (size_t size = block.size(); size > 0;) {
      if (TEMP_FAILURE_RETRY(::write(filler.fd(), block.data(), size)) < 0) size /= 2;
    }
  }
  void Free() { Remove(dir_ / "filler"); }

 private:
  const Path dir_;
};

class FullDisk : public ::testing::Test {
 protected:
  rpc::AutomationServiceClient automations() const { return daemon_.Client<rpc::AutomationServiceClient>(); }
  rpc::TeamServiceClient team() const { return daemon_.Client<rpc::TeamServiceClient>(); }

  std::string saveAutomation(const std::string& name) {
    const TextProto request("automation {{workspace_id: 'default' spec: {}}}",
                            Quote(fmt::format("name: {}\ngraph: {{steps: {{s: {{shell: {{run: 'true'}}}}}}}}", name)));
    return automations().SaveAutomation(Patiently(), request).automation().id();
  }
  std::string saveEmployee(const std::string& name) {
    auto request = Proto<api::SaveEmployeeRequest>(R"({"employee": {"agent": "claude", "jobDescription": "Wait."}})");
    request.mutable_employee()->set_name(name);
    return team().SaveEmployee(Patiently(), request).employee().id();
  }

  TestDaemon daemon_{{.start = false}};
  SmallDisk disk_{daemon_.data_dir()};
  const StandinAgent agent_{daemon_.home().path()};
};

TEST_F(FullDisk, GivesErrorsDamagesNothingAndWorksAgainOnceFreed) {
  daemon_.Start();
  const pid_t pid = daemon_.pid();
  const std::string space = daemon_.CreateSpace("before");
  const std::string window = daemon_.CreateWindow({"sh", "-c", "stty -echo; echo ready; exec cat"}, space);
  daemon_.OutputUntil(window, "ready");
  TestChat chat = TestChat::Create(daemon_);
  EXPECT_EQ(chat.Talk("before"), "echo: before");
  const std::string automation = saveAutomation("Before"), employee = saveEmployee("Before");

  disk_.Fill();
  // Each either fails with words that say why, or works: what fits in space held already may.
  const auto refused = [&](const std::function<void()>& request) -> std::optional<Error> {
    const auto error = Try(request);
    fmt::print("on a full disk: {}\n", error ? error->message() : "done");
    if (error) {
      EXPECT_THAT(error->message(), ::testing::ContainsRegex("no space left on device|disk is full"));
    }
    return error;
  };
  // What was refused is not there later, and what was done is.
  const bool space_refused = refused([&] { daemon_.CreateSpace("during"); }).has_value();
  refused([&] { daemon_.CreateWindow({"cat"}, space); });
  const bool automation_refused = refused([&] { saveAutomation("During"); }).has_value();
  const bool employee_refused = refused([&] { saveEmployee("During"); }).has_value();
  const bool said = !refused([&] { chat.Send("during"); });
  refused([&] { daemon_.Type(window, "during\n"); });
  // A new file or folder needs room; a database may reuse the room its log held already.
  EXPECT_TRUE(space_refused);
  EXPECT_TRUE(employee_refused) << "its memory is a file of its own";
  EXPECT_NO_THROW(daemon_.Handshake());
  EXPECT_EQ(daemon_.pid(), pid);
  EXPECT_TRUE(ProcessAlive(pid));
  EXPECT_THAT(damageIn(daemon_.data_dir()), IsEmpty());

  disk_.Free();
  EXPECT_TRUE(Eventually([&] { return !Try([&] { daemon_.CreateSpace("after"); }); }));
  saveAutomation("After");
  saveEmployee("After");
  daemon_.Type(window, "after\n");
  daemon_.OutputUntil(window, "after");
  EXPECT_TRUE(
      Eventually([&] { return Has(agent_.Prompts(), std::string("after")) || !Try([&] { chat.Send("after"); }); }));
  if (said) {
    const Path log = daemon_.data_dir() / "chats/claude" / (daemon_.Window(chat.id()).agent_session_id() + ".jsonl");
    EXPECT_THAT(ReadFile(log), HasSubstr(R"("during")")) << "a message was accepted on the full disk";
  }
  const std::string fresh = daemon_.CreateWindow({"sh", "-c", "echo fresh"}, space);
  EXPECT_THAT(daemon_.OutputToEnd(fresh), HasSubstr("fresh"));

  daemon_.Stop();
  EXPECT_THAT(damageIn(daemon_.data_dir()), IsEmpty());
  daemon_.Start();
  const auto spaces = daemon_.workspaces().ListWorkspaces(Patiently(), {});
  Strings names;
  for (const auto& listed : spaces.workspaces()) names.push_back(listed.name());
  EXPECT_THAT(names, AllOf(::testing::Contains("before"), ::testing::Contains("after")));
  EXPECT_EQ(Has(names, std::string("during")), !space_refused);
  const auto saved = automations().ListAutomations(Patiently(), TextProto("workspace_id: 'default'"));
  EXPECT_THAT(saved.automations(), SizeIs(automation_refused ? 2 : 3));
  EXPECT_TRUE(std::ranges::any_of(saved.automations(), [&](const auto& a) { return a.id() == automation; }));
  const auto employees = team().ListEmployees(Patiently(), {});
  EXPECT_THAT(employees.employees(), SizeIs(employee_refused ? 2 : 3));
  EXPECT_TRUE(std::ranges::any_of(employees.employees(), [&](const auto& e) { return e.id() == employee; }));
}

// A file system that the cuts are tried on. Both keep a log that orders their metadata, so that a file or folder whose
// folder was not flushed comes back all the same once anything later on the file system is flushed: what they show is
// data that was not flushed, such as a file renamed over another before its bytes were flushed, which comes back empty.
// ext4 hides that too unless it is mounted with noauto_da_alloc, since it flushes such a file itself at the rename.
struct CutFileSystem {
  std::string name;
  Strings mkfs;
  std::string options;
};

void PrintTo(const CutFileSystem& fs, std::ostream* out) { *out << fs.name; }

const CutFileSystem kCutFileSystems[] = {
    {"xfs", {"mkfs.xfs", "-q", "-f"}, "loop"},
    {"ext4", {"mkfs.ext4", "-q", "-F"}, "loop,data=ordered,noauto_da_alloc"},
};

// A file system of its own in a loop file for the daemon's home, which the test cuts as a power cut does: the file
// system stops at once (xfs_io's shutdown without -f, which ext4 takes too), and what had not reached stable storage is
// gone when it is mounted again.
class CutDisk {
 public:
  // Why this machine cannot give one; nothing when it can.
  static std::optional<std::string> Unavailable(const CutFileSystem& fs) {
    if (::geteuid() != 0) return "mounting a file system needs root";
    if (!Exists("/dev/loop-control")) return "this machine has no loop devices (no /dev/loop-control)";
    for (const std::string& program :
         {fs.mkfs[0], std::string("xfs_io"), std::string("mount"), std::string("umount")}) {
      if (!LookPath(program, kSystemPath)) {
        return fmt::format("{} is missing (Debian's xfsprogs, e2fsprogs, util-linux)", program);
      }
    }
    return std::nullopt;
  }

  // The calling thread, and what it starts, move to a mount namespace of their own first: a namespace that another
  // program makes meanwhile (a container, say) would copy the mount and keep the cut file system alive, so that it
  // would come back still cut.
  explicit CutDisk(const CutFileSystem& fs) : options_(fs.options) {
    if (::unshare(CLONE_NEWNS) < 0) ThrowErrno("unshare a mount namespace");
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) ThrowErrno("make the mounts private");
    // Taken whole at once (XFS wants 300 MiB at least): a sparse loop file that cannot grow once this machine's disk is
    // full loses writes that the file system inside took as done, which the trial would take for the daemon's faults.
    const File image = File::Open(image_, O_WRONLY | O_CREAT);
    if (const int error = ::posix_fallocate(image.fd(), 0, 512 * MiB)) {
      throw Error::System(error, "allocate " + image_.native());
    }
    Strings mkfs = fs.mkfs;
    mkfs.push_back(image_);
    run(mkfs);
    MakeDirs(mount_point_);
    run({"mount", "-o", options_, image_, mount_point_});
  }
  ~CutDisk() {
    if (const auto error = Try([&] { unmount(); })) fmt::print("{} left mounted: {}\n", mount_point_, *error);
  }

  const Path& mount_point() const { return mount_point_; }

  void Cut() { run({"xfs_io", "-x", "-c", "shutdown", mount_point_}); }

  // Once every process that held a file on it has ended.
  void Remount() {
    unmount();
    run({"mount", "-o", options_, image_, mount_point_});
  }

 private:
  static void run(Strings argv) {
    argv[0] = *LookPath(argv[0], kSystemPath);
    const RunResult result = RunCommand(Patiently(), {.argv = argv, .merge_stderr = true});
    if (!result.ok()) throw Error("{}: {}: {}", Join(argv, " "), result.status.ToString(), Trim(result.out));
  }

  // A process that has just been killed may hold a file for a moment more.
  void unmount() {
    std::optional<Error> error;
    if (!Eventually([&] { return !(error = Try([&] { run({"umount", mount_point_}); })); })) throw *error;
  }

  const std::string options_;
  const TempDir dir_;  // on the machine's own disk
  const Path image_ = dir_ / "disk.img", mount_point_ = dir_ / "mnt";
};

// What a power cut may cost: what was acknowledged within the last second (kAppendSyncLag), and the time a sync takes,
// which is taken as a second where the disk is not seen to take longer (see SyncProbe).
constexpr Duration kPromisedWindow = 2s;

// How long a sync takes on the cut disk under the load: a file of its own is written and synced again and again. A
// write that comes while a round is under way waits for that round and then its own, so a cut may cost a second and
// two of the longest syncs seen just before it.
class SyncProbe {
 public:
  explicit SyncProbe(Path file) : path_(std::move(file)) {}

  // Until the cut, after which the file system fails every write.
  void Start() {
    synced_.Lock()->clear();
    tasks_.emplace().Go("sync probe", [this](const Context& ctx) {
      File file = File::Open(path_, O_WRONLY | O_CREAT | O_TRUNC);
      while (ctx.Sleep(50ms) && !Try([&] {
               file.Write("x");
               const Instant started = MonotonicNow();
               *in_flight_.Lock() = started;
               file.Sync();
               const Instant ended = MonotonicNow();
               *in_flight_.Lock() = std::nullopt;
               synced_.Lock()->emplace_back(started, ended);
             })) {
      }
    });
  }
  void Stop() {
    tasks_.reset();
    *in_flight_.Lock() = std::nullopt;
  }

  // What a cut at `cut` may cost, from the syncs before it: what a sync took after the cut is no part of it.
  Duration Window(Instant cut) const {
    Duration longest{};
    if (const auto started = *in_flight_.Lock(); started && *started < cut) longest = cut - *started;
    const auto synced = synced_.Lock();  // held for the loop: a range's temporaries end before it begins
    for (const auto& [started, ended] : *synced) {
      if (started < cut && ended > cut - 5s) longest = std::max<Duration>(longest, std::min(ended, cut) - started);
    }
    return std::max<Duration>(kPromisedWindow, kAppendSyncLag + 2 * longest);
  }

 private:
  const Path path_;
  Guarded<std::optional<Instant>> in_flight_;
  Guarded<std::vector<std::pair<Instant, Instant>>> synced_;
  std::optional<TaskGroup> tasks_;
};

// Files that are never empty once written: one that a cut left empty has lost what it held.
bool neverEmpty(const std::string& name) {
  return name.ends_with(".json") || name.ends_with(".sync") || name.ends_with(".md") || name.ends_with(".prev") ||
         IsOneOf(name, {"note", "checkpoint", "pid", "install_id", "cancel"});
}

// What the load was told it had done, with when.
struct Acknowledged {
  Instant at;
  std::string key;  // what it is: an id, or the text of a chat message
  uint64_t seq = 0;
};

// A steady mixed load that writes every kind of state the daemon keeps, for as long as the daemon lives, and keeps
// what was acknowledged. Each call is made once: after a cut nothing is retried.
class CutLoad {
 public:
  explicit CutLoad(const TestDaemon& daemon) : daemon_(daemon) {}

  // A window's note goes with the window, which a cut ends: only the note of this life's window is looked for.
  void Start(const std::string& window, TestChat& chat) {
    notes_.Lock()->clear();
    typed_.Lock()->clear();
    auto& tasks = tasks_.emplace();
    tasks.Go("spaces", [&](const Context& ctx) {
      while (ctx.Sleep(150ms)) {
        add(spaces_, [&] { return std::pair(daemon_.CreateSpace(fmt::format("cut {}", next())), uint64_t{0}); });
      }
    });
    tasks.Go("notes", [&, window](const Context& ctx) {
      while (ctx.Sleep(30ms)) {
        add(notes_, [&] {
          api::SetSessionNoteRequest request;
          request.set_session_id(window);
          const uint64_t seq = next();
          request.set_note(fmt::format("note {}", seq));
          daemon_.sessions().SetSessionNote(Timeout(5s), request);
          return std::pair(window, seq);
        });
      }
    });
    // What is typed comes back as the terminal's echo, which the window's scrollback keeps.
    tasks.Go("typing", [&, window](const Context& ctx) {
      while (ctx.Sleep(50ms)) {
        add(typed_, [&] {
          const uint64_t seq = next();
          daemon_.Type(window, fmt::format("typed {}\n", seq));
          return std::pair(window, seq);
        });
      }
    });
    tasks.Go("chat", [&](const Context& ctx) {
      while (ctx.Sleep(40ms)) {
        add(said_, [&] {
          const std::string text = fmt::format("cut-{}", next());
          chat.Send(text);
          return std::pair(text, uint64_t{0});
        });
      }
    });
    tasks.Go("saver", [&](const Context& ctx) {
      while (ctx.Sleep(100ms)) save();
    });
  }
  void Stop() { tasks_.reset(); }

  // What was acknowledged at least `window` before `cut` joins what must be kept; the rest may be lost.
  void Cut(Instant cut, Duration window) {
    for (Guarded<std::vector<Acknowledged>>* kind :
         {&spaces_, &notes_, &typed_, &said_, &automations_, &runs_, &employees_, &settings_}) {
      auto acknowledged = kind->Lock();
      std::erase_if(*acknowledged, [&](const Acknowledged& ack) { return ack.at > cut - window; });
    }
    typed_checked_ += typed_.Lock()->size();
  }

  std::vector<Acknowledged> spaces() const { return spaces_.Copy(); }
  std::vector<Acknowledged> notes() const { return notes_.Copy(); }
  std::vector<Acknowledged> said() const { return said_.Copy(); }
  std::vector<Acknowledged> automations() const { return automations_.Copy(); }
  std::vector<Acknowledged> employees() const { return employees_.Copy(); }
  std::vector<Acknowledged> typed() const { return typed_.Copy(); }
  size_t typed_checked() const { return typed_checked_; }  // in every life, where typed() holds the last one's
  void ForgetNewestSpace() { spaces_.Lock()->pop_back(); }
  std::vector<Acknowledged> runs() const { return runs_.Copy(); }

  // What the automation settings may read after a cut: the value last acknowledged before the window, or one asked for
  // since. A call that failed before that value was acknowledged must not have undone it. `cut_done` is when the disk
  // had stopped taking writes for sure: the moment that the window counts back from comes before the command that cuts
  // it has even started, which on a loaded machine takes a while, and a call asked for meanwhile may reach the disk.
  std::set<uint64_t> SettingsAfter(Instant cut_done) const {
    std::set<uint64_t> allowed;
    const auto kept = settings_.Lock();
    Instant since;
    if (!kept->empty()) {
      allowed.insert(kept->back().seq);
      since = kept->back().at;
    } else {
      allowed.insert(2);  // what the daemon reads where none was set
    }
    const auto asked = settings_asked_.Lock();
    for (const auto& [at, value] : *asked) {
      if (at >= since && at <= cut_done) allowed.insert(value);
    }
    return allowed;
  }

 private:
  uint64_t next() { return ++seq_; }

  void add(Guarded<std::vector<Acknowledged>>& kind, const auto& call) {
    std::optional<std::pair<std::string, uint64_t>> done;
    if (!Try([&] { done = call(); })) kind.Lock()->push_back({MonotonicNow(), done->first, done->second});
  }

  void save() {
    const uint64_t n = next();
    auto automations = daemon_.Client<rpc::AutomationServiceClient>();
    std::string automation_id;
    add(automations_, [&] {
      const TextProto automation(
          "automation {{workspace_id: 'default' spec: {}}}",
          Quote(fmt::format("name: Cut {}\ngraph: {{steps: {{s: {{shell: {{run: 'true'}}}}}}}}", n)));
      automation_id = automations.SaveAutomation(Timeout(5s), automation).automation().id();
      return std::pair(automation_id, uint64_t{0});
    });
    // One run in three, so that the engine's two at once are not all it does.
    if (!automation_id.empty() && n % 3 == 0) {
      add(runs_, [&] {
        const auto started = automations.RunAutomation(Timeout(5s), TextProto("id: '{}'", automation_id));
        return std::pair(started.run().id(), uint64_t{0});
      });
    }
    const uint64_t max_agents = 1 + n % 8;
    const Instant asked = MonotonicNow();
    settings_asked_.Lock()->emplace_back(asked, max_agents);
    if (!Try([&] {
          automations.SetAutomationSettings(Timeout(5s), TextProto("settings {{max_agents: {}}}", max_agents));
        })) {
      settings_.Lock()->push_back({MonotonicNow(), "max_agents", max_agents});
    }
    // With a memory of its own, which it keeps in a file.
    add(employees_, [&] {
      auto employee =
          Proto<api::SaveEmployeeRequest>(R"({"employee": {"agent": "claude", "jobDescription": "Wait."}})");
      employee.mutable_employee()->set_name(fmt::format("Worker {}", n));
      employee.set_initial_memory(fmt::format("memory {}", n));
      const auto saved = daemon_.Client<rpc::TeamServiceClient>().SaveEmployee(Timeout(5s), employee);
      return std::pair(saved.employee().id(), n);
    });
  }

  const TestDaemon& daemon_;
  std::atomic<uint64_t> seq_ = 0;  // one count for all, so that every text is new
  Guarded<std::vector<Acknowledged>> spaces_, notes_, typed_, said_, automations_, runs_, employees_, settings_;
  Guarded<std::vector<std::pair<Instant, uint64_t>>> settings_asked_;
  size_t typed_checked_ = 0;
  std::optional<TaskGroup> tasks_;  // for one life of the daemon
};

// The highest number that follows `word` in the text, or 0.
uint64_t lastNumberAfter(std::string_view text, std::string_view word) {
  uint64_t last = 0;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const auto words = Words(text.substr(at + word.size()));
    if (!words.empty()) last = std::max(last, ParseInt<uint64_t>(words[0]).value_or(0));
  }
  return last;
}

// The latest of each key's acknowledged numbers.
std::map<std::string, uint64_t> latest(const std::vector<Acknowledged>& acknowledged) {
  std::map<std::string, uint64_t> last;
  for (const Acknowledged& ack : acknowledged) last[ack.key] = std::max(last[ack.key], ack.seq);
  return last;
}

class PowerCuts : public ::testing::TestWithParam<CutFileSystem> {
 protected:
  void SetUp() override {
    if (const auto why = CutDisk::Unavailable(GetParam())) FAIL() << "no power cuts tried: " << *why;
    if (const auto error = Try([&] { disk_.emplace(GetParam()); })) {
      FAIL() << "no power cuts tried: " << GetParam().name
             << " in a loop file cannot be mounted here: " << error->message();
    }
    daemon_.emplace(DaemonOptions{.env = {"ORVANE_SUPERVISE=1"}, .start = false, .home_parent = disk_->mount_point()});
    agent_.emplace(daemon_->home().path());
    ::sync();
    daemon_->Start();
  }

  // What a cut left on the disk, before the daemon is started again.
  Strings damageOnDisk() const {
    Strings damage = damageIn(daemon_->data_dir());
    for (const Path& file : filesBelow(daemon_->home().path())) {
      if (neverEmpty(file.filename()) && Stat(file).value_or(FileInfo{}).size == 0) {
        damage.push_back(fmt::format("{} is empty", file));
      }
    }
    return damage;
  }

  // What a start must have cut or removed: the zeros or the torn line that a cut left at the end of a log that nothing
  // writes any more, and the temporary files of writes cut off a while before.
  Strings leftAfterStart(Time started) const {
    Strings left;
    const Path data = daemon_->data_dir();
    for (const Path& file : filesBelow(data)) {
      const std::string name = file.filename(), bytes = TryReadFile(file).value_or("");
      const bool is_chat_log = name.ends_with(".jsonl") && Contains(file.native(), "/chats/");
      if ((is_chat_log && !bytes.empty() && !bytes.ends_with('\n')) ||
          (name == "scrollback.log" && bytes.ends_with('\0'))) {
        left.push_back(
            fmt::format("{} ends in {}", file, Quote(bytes.substr(bytes.size() - std::min<size_t>(bytes.size(), 16)))));
      }
      // Its status changed as it was made; its bytes may be an older file's, when it was linked to that.
      struct stat info {};
      if (name.starts_with(".tmp-") && ::lstat(file.c_str(), &info) == 0 &&
          info.st_ctim.tv_sec < UnixSeconds(started - 1min)) {
        left.push_back(fmt::format("{} is the temporary file of a write cut off {} s before the start", file,
                                   UnixSeconds(started) - info.st_ctim.tv_sec));
      }
    }
    return left;
  }

  // What a cut may leave of the agent's own history of the chat, which it appends to without a sync.
  void cutAgentHistory(const std::string& conversation, std::mt19937_64& random) const {
    for (const Path& transcript : Glob(daemon_->home() / ".claude/projects", "*/" + conversation + ".jsonl")) {
      const uint64_t size = Stat(transcript).value_or(FileInfo{}).size;
      const uint64_t kept = std::uniform_int_distribution<uint64_t>(0, size / 2)(random);
      if (std::bernoulli_distribution(0.5)(random)) {
        ::truncate(transcript.c_str(), static_cast<off_t>(kept));
      } else {
        // The file keeps its size, but what the last writes put in it reads as zeros.
        File file = File::Open(transcript, O_WRONLY);
        file.Seek(kept);
        file.Write(std::string(size - kept, '\0'));
      }
    }
  }

  // Each thing of the kind that the load was told of, as the daemon has it.
  Strings lostOnDisk(const CutLoad& load) const {
    Strings lost;
    const Path data = daemon_->data_dir();
    for (const auto& [window, seq] : latest(load.notes())) {
      const std::string note = TryReadFile(data / "sessions" / window / "note").value_or("");
      if (lastNumberAfter(note, "note ") < seq)
        lost.push_back(fmt::format("note {} of {}: {}", seq, window, Quote(note)));
    }
    for (const auto& [window, seq] : latest(load.typed())) {
      const std::string scrollback = TryReadFile(data / "sessions" / window / "scrollback.log").value_or("");
      if (lastNumberAfter(scrollback, "typed ") < seq) lost.push_back(fmt::format("typed {} in {}", seq, window));
    }
    for (const auto& [employee, seq] : latest(load.employees())) {
      const std::string memory = TryReadFile(data / "team" / employee / "MEMORY.md").value_or("");
      if (lastNumberAfter(memory, "memory ") < seq)
        lost.push_back(fmt::format("memory {} of {}: {}", seq, employee, Quote(memory)));
    }
    Append(lost, lostFromChats(load));
    return lost;
  }

  // In the logs in use: those set aside as .bak files do not count.
  Strings lostFromChats(const CutLoad& load) const {
    Strings lost;
    std::string logs;
    for (const Path& file : filesBelow(daemon_->data_dir() / "chats")) {
      if (file.native().ends_with(".jsonl")) logs += TryReadFile(file).value_or("");
    }
    for (const Acknowledged& said : load.said()) {
      if (!Contains(logs, Quote(said.key))) lost.push_back("chat message " + said.key);
    }
    return lost;
  }

  std::set<std::string> spacesListed() const {
    std::set<std::string> listed;
    const auto spaces = daemon_->workspaces().ListWorkspaces(Patiently(), {});
    for (const auto& space : spaces.workspaces()) listed.insert(space.workspace_id());
    return listed;
  }

  Strings lostInDaemon(const CutLoad& load, Instant cut, Instant cut_done) const {
    Strings lost;
    std::set<std::string> listed = spacesListed();
    auto client = daemon_->Client<rpc::AutomationServiceClient>();
    for (const Acknowledged& run : load.runs()) {
      if (Try([&] { client.GetRun(Patiently(), TextProto("id: '{}'", run.key)); })) lost.push_back("run " + run.key);
    }
    const uint32_t max_agents = client.GetAutomationSettings(Patiently(), {}).settings().max_agents();
    if (const auto allowed = load.SettingsAfter(cut_done); !allowed.contains(max_agents)) {
      lost.push_back(fmt::format("the setting max_agents reads {}, not one of {}", max_agents, Join(allowed, ", ")));
    }
    const auto automations = daemon_->Client<rpc::AutomationServiceClient>().ListAutomations(
        Patiently(), TextProto("workspace_id: 'default'"));
    for (const auto& automation : automations.automations()) listed.insert(automation.id());
    const auto employees = daemon_->Client<rpc::TeamServiceClient>().ListEmployees(Patiently(), {});
    for (const auto& employee : employees.employees()) listed.insert(employee.id());
    for (const auto& [kind, acknowledged] :
         {std::pair("Space", load.spaces()), std::pair("automation", load.automations()),
          std::pair("employee", load.employees())}) {
      for (const Acknowledged& ack : acknowledged) {
        if (!listed.contains(ack.key)) {
          lost.push_back(
              fmt::format("{} {}, acknowledged {:.2f} s before the cut", kind, ack.key, Seconds(cut - ack.at)));
        }
      }
    }
    for (const Path& file : filesBelow(daemon_->data_dir())) {
      if (Contains(file.filename().native(), ".broken-")) lost.push_back(fmt::format("{} was set aside", file));
    }
    return lost;
  }

  std::optional<CutDisk> disk_;
  std::optional<TestDaemon> daemon_;
  std::optional<StandinAgent> agent_;
};

INSTANTIATE_TEST_SUITE_P(, PowerCuts, ::testing::ValuesIn(kCutFileSystems),
                         [](const auto& info) { return info.param.name; });

TEST_P(PowerCuts, LoseNothingAcknowledgedBeforeTheirLastSecondsAndEmptyNoFile) {
  auto random = seeded();
  const int cuts = sizes().power_cuts;
  CutLoad load(*daemon_);
  SyncProbe probe(disk_->mount_point() / "probe");
  Duration widest = kPromisedWindow;
  // One conversation in every life, so that each start finds the agent's history as the last cut left it.
  api::CreateSessionRequest resume;
  for (int round = 1; round <= cuts; ++round) {
    const std::string window = daemon_->CreateWindow({"sh", "-c", "exec cat"});
    std::optional<TestChat> chat = TestChat::Create(*daemon_, resume);
    resume.set_agent_session_id(daemon_->Window(chat->id()).agent_session_id());
    load.Start(window, *chat);
    probe.Start();
    const Instant started = MonotonicNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(1000, 4000)(random)));
    // A life at least a second longer than what a cut may cost, so that a slow disk leaves something of it to check.
    for (int i = 0; i < 200 && MonotonicNow() < started + probe.Window(MonotonicNow()) + 1s; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    // The disk stops taking writes somewhere in between: what was acknowledged counts back from the first moment, and
    // what may have reached the disk was asked for by the second.
    const Instant cut = MonotonicNow();
    disk_->Cut();
    const Instant cut_done = MonotonicNow();
    const Duration promised = probe.Window(cut);
    widest = std::max(widest, promised);
    daemon_->Stop(SIGKILL);
    KillProcessesAtHome(daemon_->home().path());
    load.Stop();
    probe.Stop();
    load.Cut(cut, promised);
    disk_->Remount();
    ASSERT_THAT(damageOnDisk(), IsEmpty()) << "after cut " << round;
    ASSERT_THAT(lostOnDisk(load), IsEmpty())
        << "after cut " << round << ", what was acknowledged within " << Seconds(promised) << " s of it allowed to go";
    // Every other time the registry is emptied as a disk without the mends would have left it, to see that the
    // version kept beside it comes back rather than a fresh registry.
    const bool damage_registry = round % 2 == 0;
    const Path registry = daemon_->data_dir() / "workspaces.json";
    if (damage_registry) WriteFile(registry, "");
    // The daemon's log is on the disk that is cut, so only what this life wrote is counted.
    const auto recoveries = [&] {
      return Split(daemon_->log(), fmt::format("state file recovered from its previous version path={} ", registry))
                 .size() -
             1;
    };
    // And every other time the agent's history loses more than the cut took, down to nothing.
    if (!damage_registry) cutAgentHistory(resume.agent_session_id(), random);
    const size_t recovered_before = recoveries();
    const Time restarted = Now();
    daemon_->Start();
    ASSERT_THAT(leftAfterStart(restarted), IsEmpty()) << "after cut " << round;
    if (damage_registry) {
      ASSERT_EQ(recoveries(), recovered_before + 1) << "after cut " << round;
      // That version lacks what the last change added: at most the newest Space.
      if (!load.spaces().empty() && !spacesListed().contains(load.spaces().back().key)) load.ForgetNewestSpace();
      for (const Path& copy : Glob(DirName(registry), "workspaces.json.broken-*")) Remove(copy);
    }
    ASSERT_THAT(lostInDaemon(load, cut, cut_done), IsEmpty())
        << "after cut " << round << ", what was acknowledged within " << Seconds(promised) << " s of it allowed to go";
    ASSERT_THAT(daemon_->log(), Not(HasSubstr("state file lost"))) << "after cut " << round;
  }
  // The last cut's history too is taken up once more, and replaces nothing that the chat was told.
  TestChat::Create(*daemon_, resume).Talk("after the cuts");
  ASSERT_THAT(lostFromChats(load), IsEmpty()) << "once the conversation was resumed after the last cut";
  fmt::print(
      "{} power cuts on {}; kept {} Spaces, {} chat messages, {} automations, {} runs, {} employees with their memory, "
      "{} lines typed into windows; at most {:.2f} s before a cut was allowed to go\n",
      cuts, GetParam().name, load.spaces().size(), load.said().size(), load.automations().size(), load.runs().size(),
      load.employees().size(), load.typed_checked(), Seconds(widest));
}

// What a process holds, as /proc tells it.
struct Holdings {
  size_t rss_kib = 0, threads = 0, descriptors = 0, zombies = 0;

  static Holdings Of(pid_t pid) {
    Holdings held{.rss_kib = RssOf(pid)};
    const std::string status = ReadFile(fmt::format("/proc/{}/status", pid));
    for (const auto& line : Split(status, "\n")) {
      const Halves field = Cut(line, ":");
      const std::string_view key = field.before, value = field.after;
      if (key == "Threads") held.threads = ParseInt<size_t>(Trimmed(value)).value_or(0);
    }
    held.descriptors = TryListDir(fmt::format("/proc/{}/fd", pid)).size();
    for (const DirEntry& entry : TryListDir("/proc")) {
      if (!ParseInt<pid_t>(entry.name)) continue;
      const auto stat = ProcessStat(*ParseInt<pid_t>(entry.name));
      if (stat && stat->at(3) == "Z" && stat->at(3 + 1) == std::to_string(pid)) ++held.zombies;
    }
    return held;
  }
  static size_t RssOf(pid_t pid) {
    const std::string status = TryReadFile(fmt::format("/proc/{}/status", pid)).value_or("");
    for (const auto& line : Split(status, "\n")) {
      if (const Halves field = Cut(line, ":"); field.before == "VmRSS")
        return ParseInt<size_t>(Cut(Trimmed(field.after), " ").before).value_or(0);
    }
    return 0;
  }
  std::string Text() const {
    return fmt::format("RSS {} KiB, {} threads, {} descriptors, {} zombies", rss_kib, threads, descriptors, zombies);
  }
};

// What the second half of a soak may add to the least resident size at its middle, or a quarter of it if more.
constexpr size_t kSecondHalfSlackKib = 16 * 1024;
// What the allocator may hold besides the daemon's live heap, or as much as that heap if more.
constexpr size_t kHeldFreeSlackKib = 16 * 1024;

// The bytes that the daemon's heap holds in use, as its heap profile says: the sum of its samples.
size_t liveHeapKib(const TestDaemon& daemon) {
  auto response = http::Client().Get(Patiently(), daemon.url() + "/debug/pprof/heap");
  google::protobuf::UnknownFieldSet profile;
  EXPECT_TRUE(profile.ParseFromString(http::Gunzip(ReadAll(Patiently(), response), MiB)));
  size_t bytes = 0;
  for (int i = 0; i < profile.field_count(); ++i) {
    google::protobuf::UnknownFieldSet sample;
    if (profile.field(i).number() != 2 || !sample.ParseFromString(profile.field(i).length_delimited())) continue;
    for (int j = 0; j < sample.field_count(); ++j) {
      if (sample.field(j).number() == 2) bytes += sample.field(j).varint();
    }
  }
  return bytes / KiB;
}

// Resident pages that belong to no file: the heap, the free memory that the allocator keeps, the threads' stacks.
size_t anonymousKib(pid_t pid) {
  const std::string status = ReadFile(fmt::format("/proc/{}/status", pid));
  return ParseInt<size_t>(Words(Cut(status, "RssAnon:").after).at(0)).value_or(0);
}

class Soak : public ::testing::Test {
 protected:
  Soak() { daemon_.OutputUntil(typed_, "ready"); }

  // One round of everything a client does. An exited window stays listed for half an hour and a finished run's
  // events for two minutes, so these come only now and then: a steady load, not a growing one.
  void round(int n) {
    daemon_.Type(typed_, fmt::format("<{}>\n", n));
    daemon_.OutputUntil(typed_, fmt::format("<{}>", n));
    if (n % 50 == 0) {
      const std::string window = daemon_.CreateWindow({"sh", "-c", R"(read line; echo "<$line>")"});
      daemon_.Type(window, fmt::format("{}\n", n));
      EXPECT_THAT(daemon_.OutputToEnd(window), HasSubstr(fmt::format("<{}>", n)));
    }
    EXPECT_EQ(chat_.Talk(fmt::format("soak {}", n)), fmt::format("echo: soak {}", n));

    const TextProto automation(
        "automation {{workspace_id: 'default' enabled: true spec: {}}}",
        Quote(fmt::format("name: Soak {}\ngraph: {{steps: {{s: {{shell: {{run: 'true'}}}}}}}}", n)));
    const std::string id = automations().SaveAutomation(Patiently(), automation).automation().id();
    if (n % 50 == 0)
      automations().RunAutomation(Patiently(), TextProto("id: '{}'", id));
    else
      automations().DeleteAutomation(Patiently(), TextProto("id: '{}'", id));

    auto employee = Proto<api::SaveEmployeeRequest>(R"({"employee": {"agent": "claude", "jobDescription": "Wait."}})");
    employee.mutable_employee()->set_name(fmt::format("Soak {}", n));
    const std::string employee_id = team().SaveEmployee(Patiently(), employee).employee().id();
    team().DeleteEmployee(Patiently(), TextProto("id: '{}'", employee_id));
    daemon_.sessions().ListSessions(Patiently(), {});
  }

  rpc::AutomationServiceClient automations() const { return daemon_.Client<rpc::AutomationServiceClient>(); }
  rpc::TeamServiceClient team() const { return daemon_.Client<rpc::TeamServiceClient>(); }

  TestDaemon daemon_;
  const StandinAgent agent_{daemon_.home().path()};
  TestChat chat_ = TestChat::Create(daemon_);
  const std::string typed_ = daemon_.CreateWindow({"sh", "-c", "stty -echo; echo ready; exec cat"});
};

TEST_F(Soak, ASteadyLoadLeaksNothing) {
  const Duration length = sizes().soak;
  const pid_t pid = daemon_.pid();
  int rounds = 0;
  // A round every 100 ms at most, as a busy user's clients would. Returns the least resident size after a round: a
  // buffer that the allocator holds for a moment does not count, what the daemon keeps does.
  const auto until = [&](Instant end) {
    size_t floor_kib = SIZE_MAX;
    for (Instant next = MonotonicNow(); next < end; next += 100ms) {
      round(++rounds);
      floor_kib = std::min(floor_kib, Holdings::RssOf(pid));
      std::this_thread::sleep_until(std::max(next + 100ms, MonotonicNow()));
    }
    return floor_kib;
  };
  const Instant start = MonotonicNow();
  until(start + length / 20);
  const size_t warm_kib = until(start + length / 10);  // warmed up
  const Holdings warm = Holdings::Of(pid);
  until(start + 2 * length / 5);
  const size_t half_kib = until(start + length / 2);
  const Holdings half = Holdings::Of(pid);
  until(start + 9 * length / 10);
  const size_t end_kib = until(start + length);
  const size_t live_kib = liveHeapKib(daemon_), anonymous_kib = anonymousKib(pid);
  Holdings last;
  const bool settled = Eventually([&] {
    last = Holdings::Of(pid);
    return last.threads <= warm.threads && last.descriptors <= warm.descriptors && last.zombies == 0;
  });
  fmt::print(
      "soak of {} s, {} rounds\n  warm: {}\n  half: {}\n  end:  {}\n  least RSS (KiB): warm {}, half {}, end {}\n"
      "  at the end (KiB): {} anonymous, {} of it live heap\n",
      std::chrono::duration_cast<std::chrono::seconds>(length).count(), rounds, warm.Text(), half.Text(), last.Text(),
      warm_kib, half_kib, end_kib, anonymous_kib, live_kib);
  EXPECT_TRUE(settled) << "warm: " << warm.Text() << "\nend: " << last.Text();
  // The bounded caches (specs, the chat's turns, exited windows for half an hour, the databases' pages) fill for a
  // while, so the second half may add some megabytes; more is what the daemon keeps of each round, as a leak of a few
  // kilobytes a round in the long form.
  EXPECT_LE(end_kib, half_kib + std::max<size_t>(kSecondHalfSlackKib, half_kib / 4))
      << "least RSS at half " << half_kib << " KiB";
  // Nor may the allocator hold on to what passed through it, as it does when it keeps the pages of large buffers. A
  // sanitiser brings an allocator of its own, which keeps what was freed on purpose and reports no live heap.
#ifndef ORVANE_SANITIZED
  EXPECT_LE(anonymous_kib, live_kib + std::max(kHeldFreeSlackKib, live_kib)) << "live heap " << live_kib << " KiB";
#endif
}

}  // namespace
}  // namespace orvane
