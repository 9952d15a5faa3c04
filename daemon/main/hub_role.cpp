#include "host/login_path.h"
#include "host/self_watch.h"
#include "hub/account_front.h"
#include "hub/automations/automations.h"
#include "hub/hub_api.h"
#include "hub/servers/servers.h"
#include "hub/team/team_feature.h"
#include "hub/vms/vms.h"
#include "main/loops.h"
#include "main/roles.h"
#include "main/version.h"
#include "metering/analytics/exporter.h"

namespace orvane::main {
namespace {

constexpr Duration kSelfUpgradeLimit = 120s;
constexpr Duration kExporterStopLimit = 3s, kExporterHandoffLimit = 1s;

// The signed-in user, as the telemetry exporter sees it.
class ExportAccount : public metering::TelemetryAccount {
 public:
  explicit ExportAccount(host::Account& account) : account_(account) {}
  void MarkRejected(const std::string& reason) override { account_.MarkRejected(reason); }
  bool TelemetryEnabled() const override { return account_.TelemetryEnabled(); }
  std::optional<std::string> Token() const override { return account_.Token(); }

 private:
  host::Account& account_;
};

// Members are built in the order in which they stand here, and go in reverse.
class HubRole {
 public:
  explicit HubRole(ServeOptions& options)
      : remotes_(node::LoadRemotes(options.nodes, options.data_dir)),
        daemon_(options),
        account_(host::AccountConfig::FromEnv(options.data_dir)),
        local_(daemon_.manager(), node::Role::kAll),
        core_(local_, remotes_, kVersion),
        bridges_(core_, daemon_.manager().registry()),
        api_(core_, bridges_, daemon_.Control()) {}

  void Run() {
    core_.routes.KeepIn(daemon_.data_dir());
    loops_.Add("node memory", [this](const Context& ctx) { core_.routes.Keep(ctx); });
    loops_.Add("keep-awake", [this](const Context& ctx) { local_.RunKeepAwake(ctx); });
    loops_.Add("health probe", [this](const Context& ctx) { core_.nodes.RunHealthProbe(ctx); });
    if (core_.updates) loops_.Add("update check", [this](const Context& ctx) { core_.updates->Run(ctx); });
    daemon_.upgrades().Join({.pause = [this] { loops_.Stop(); }, .resume = [this] { loops_.Start(); }});
    loops_.Add("forward watch", [this](const Context& ctx) { bridges_.forwards.RunWatch(ctx); });
    daemon_.upgrades().Join({.pause = [this] { bridges_.forwards.CloseAll(); }});

    // A feature that cannot start is logged and left off.
    log::TryOrWarn([this] { enableVms(); }, "изолированные воркспейсы выключены");
    log::TryOrWarn([this] { enableServers(); }, "серверы выключены");
    log::TryOrWarn([this] { enableAutomations(); }, "автоматизации выключены");
    log::TryOrWarn([this] { enableTeam(); }, "team выключен");

    startExporter();
    // Undone in reverse: the loops stop first, then the forwards, which call into the features, then the nodes'
    // listings, which remember what they bring through the features, before those go.
    const Cleanup stop_listings = [this] { core_.routes.StopListings(); };
    const Cleanup stop_forwards = [this] { bridges_.forwards.CloseAll(); };
    loops_.Start();
    const Cleanup stop_loops = [this] { loops_.Stop(); };
    serve();
    exporter_->Stop(Timeout(kExporterStopLimit));
    daemon_.manager().Shutdown(Timeout(kShutdownLimit));
  }

 private:
  void enableVms() {
    remote::vm::CLI found = remote::vm::CLI::FromEnv();
    if (const auto path = host::LookPathLogin(found.bin().native())) found = remote::vm::CLI(*path);
    const remote::vm::CLI& runtime = runtime_.emplace(std::move(found));
    hub::Vms& vms = vms_.emplace(core_, runtime, daemon_.data_dir());
    loops_.Add("vm hibernation",
               [&vms, idle = hub::IdleFromEnv()](const Context& ctx) { vms.RunHibernation(ctx, idle); });
    loops_.Add("vm upgrades", [&vms](const Context& ctx) { vms.upgrades().Run(ctx, hub::kVmUpgradeInterval); });
  }

  // Its last pass comes before the analytics store closes, at the shutdown and before an exec. After an exec that
  // failed, a new exporter takes up the reopened store where the cursors stand.
  void startExporter() {
    runExporter();
    daemon_.upgrades().Join(
        {.close = [this] { exporter_->Stop(Timeout(kExporterHandoffLimit)); }, .reopen = [this] { runExporter(); }});
  }

  void runExporter() {
    exporter_tasks_.Wait();  // the loop of the one before, which a stop ends soon
    metering::Exporter& exporter = exporter_.emplace(daemon_.manager().metering().store(), &export_account_,
                                                     daemon_.manager().metering().InstallID(), account_.APIURL());
    exporter_tasks_.Go("telemetry", [&exporter](const Context& ctx) { exporter.Run(ctx); });
  }

  void enableServers() {
    hub::ServerLinks& links = servers_.emplace(core_, daemon_.data_dir(), host::LookPathLogin).links();
    loops_.Add("server watch", [&](const Context& ctx) { links.RunWatch(ctx); });
    daemon_.upgrades().Join({.pause = [&] { links.Pause(); }, .resume = [&] { links.Resume(); }});
  }

  void enableAutomations() {
    hub::Automations& feature = automations_.emplace(core_, daemon_.data_dir());
    automations::Service& service = feature.service();
    core_.features.Add(feature);
    services_.automations = &service;
    local_.AddActivitySource([&] { return feature.Activity(); });
    loops_.Add("automations", [&](const Context& ctx) { service.Run(ctx); });
    loops_.Add("agent requests", [&](const Context& ctx) { feature.RunAgentSync(ctx); });
    daemon_.upgrades().Join({.close = [&] { service.Close(); }, .reopen = [&] { feature.Reopen(); }});
  }

  void enableTeam() {
    team_.emplace(core_, local_, vms_ ? &*vms_ : nullptr);
    services_.team = &team_->service();
    daemon_.upgrades().Join(team_->Upgrades());
    loops_.Add("memory tidy-up", [this](const Context& ctx) { team_->service().RunMemoryTidyLoop(ctx); });
    loops_.Add("team bridge", [this](const Context& ctx) { team_->RunBridge(ctx); });
  }

  void serve() {
    for (const auto& [id, client] : remotes_) log::Info("подключён узел", "node", id, "url", client->URL());
    // Not one of the loops, since the upgrade that it starts waits for those to stop.
    TaskGroup self_watch;
    self_watch.Go("self-watch", [this](const Context& ctx) {
      const Path path = host::BundleExecutable();
      host::WatchBinary(ctx, Clock::Real(), path,
                        [&] { daemon_.upgrades().Handoff(ctx.WithTimeout(kSelfUpgradeLimit), path); });
    });
    daemon_.Serve(api_.Handler(services_));
  }

  const std::vector<node::Remote> remotes_;
  Daemon daemon_;
  host::Account account_;
  node::Local local_;
  hub::Core core_;
  hub::Bridges bridges_;
  hub::HubApi api_;
  hub::AccountFront account_front_{account_};
  ExportAccount export_account_{account_};
  std::optional<metering::Exporter> exporter_;
  TaskGroup exporter_tasks_;
  hub::Services services_{.account = &account_front_};
  std::optional<remote::vm::CLI> runtime_;
  std::optional<hub::Vms> vms_;
  std::optional<hub::Servers> servers_;
  std::optional<hub::Automations> automations_;
  std::optional<hub::TeamFeature> team_;
  Loops loops_;
};

}  // namespace

void RunHub(ServeOptions& options) { HubRole(options).Run(); }

}  // namespace orvane::main
