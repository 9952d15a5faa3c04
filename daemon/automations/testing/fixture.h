// The service over a fake hub and a driven clock. It starts on Monday 2026-01-05 at noon, and the zone is UTC.
#pragma once

#include "automations/parts.h"
#include "automations/testing/fake_host.h"
#include "automations/testing/messages.h"
#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"

namespace orvane::automations {

// A spec of one agent step for `claude`, with further top-level keys.
std::string OneStep(const std::string& name, const std::string& more = "", const std::string& prompt = "Look around");

class ServiceTest : public ::testing::Test, public Deliverer {
 protected:
  ServiceTest() { Restart(); }
  ~ServiceTest() override { service.reset(); }

  // A new process over the same store.
  void Restart();

  // These pass once and wait for all that they set off.
  void Poll(int times = 1);
  void Tick();
  void Settle() { parts().core.tasks.Wait(); }

  // The host sleeps: only the wall clock moves.
  void SleepHost(Duration d);

  // As the user: an enabled automation in "space". Returns its id.
  std::string Add(const std::string& spec);
  api::Automation Save(const api::Automation& automation);
  api::Automation Get(const std::string& id);
  std::string Start(const std::string& automation_id, const TextMap& inputs = {});

  api::Run RunOf(const std::string& run_id);
  std::string StandingOf(const std::string& run_id) { return Standing(RunOf(run_id)); }
  std::vector<api::Run> RunsOf(const std::string& automation_id);  // oldest first
  Strings StandingsOf(const std::string& automation_id);

  // Polls until the run has ended.
  api::Run RunToEnd(const std::string& run_id);

  // The node reports that, and the hub polls.
  void Report(const std::string& id, const api::RunStatus& status);

  Parts& parts() { return service->parts(); }
  Delivered Deliver(const Context& ctx, const DeliverRequest& request) override;

  const Context ctx;
  TempHome home;
  FakeClock clock;
  host::WakeGuard wake{clock};
  FakeHost hub;
  FakeNode& node = *hub.node;
  bool jitter = false;  // from the next Restart
  Guarded<std::vector<api::AutomationRunEvent>> events;
  Guarded<std::vector<DeliverRequest>> deliveries;
  int proposals_announced = 0;
  std::unique_ptr<Service> service;
};

}  // namespace orvane::automations
