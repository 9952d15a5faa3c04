// Idle VMs put to sleep by the hub and woken by their next use, against a stand-in runtime whose containers run the
// built node, in both of its dialects, and against a real engine when the environment names one. The hub looks for
// idle VMs once a minute; here its look is called at the times at which it would come.
#include "hub/vms/vms.h"
#include "standins/vm_engine.h"

namespace orvane {
namespace {

class VmSleep : public ::testing::TestWithParam<std::string> {
 protected:
  // The image is built on first use, in this process's environment.
  VmSleep() {
    for (const std::string& variable : under_test->ImageEnv()) {
      const Halves halves = Cut(variable, "=");
      home.SetEnv(std::string(halves.before), std::string(halves.after));
    }
    MakeDirs(data_dir);
    vms.emplace(core, runtime, data_dir);
  }
  ~VmSleep() override {
    for (const std::string& container : under_test->Containers()) Try([&] { runtime.Delete(Patiently(), container); });
  }

  hub::TeamVms::Vm create() {
    api::CreateWorkspaceRequest request;
    request.mutable_profile()->set_name("Box");
    request.set_isolation(GetParam() == "container" ? api::ISOLATION_APPLE_CONTAINER : api::ISOLATION_DOCKER);
    request.mutable_vm_resources()->set_cpus(1);
    vms->spaces().Create(Timeout(3 * kPatience), {}, request);
    return vms->ListVms().at(0);
  }

  bool down(const std::string& node_id) const { return core.nodes.Remote(node_id)->Down(); }

  TempHome home;
  const Path data_dir = home / ".orvane";
  const std::unique_ptr<TestVmRuntime> under_test = MakeVmRuntime(home, GetParam());
  const remote::vm::CLI runtime{under_test->program()};
  node::Node local;
  hub::Core core{local, {}, "dev"};
  std::optional<hub::Vms> vms;
};

INSTANTIATE_TEST_SUITE_P(Runtimes, VmSleep, ::testing::ValuesIn(VmRuntimeNames()),
                         [](const auto& info) { return info.param; });

TEST_P(VmSleep, AnIdleVmSleepsAndWakesForItsNextUse) {
  const hub::TeamVms::Vm vm = create();
  const std::string container = "orvane-" + vm.node_id;
  const Time now = Clock::Real().Now();
  EXPECT_THAT(vms->Hibernate(Patiently(), now + 29min, 30min), IsEmpty());
  ASSERT_TRUE(under_test->Running(container));

  EXPECT_EQ(vms->Hibernate(Patiently(), now + 31min, 30min), Strings{vm.node_id});
  EXPECT_FALSE(under_test->Running(container));
  EXPECT_TRUE(down(vm.node_id));
  EXPECT_THAT(ReadFile(data_dir / "logs" / ("vm-" + vm.node_id + ".log")), HasSubstr("вывод узла до остановки VM"));
  EXPECT_THAT(vms->Hibernate(Patiently(), now + 2h, 30min), IsEmpty()) << "a sleeping VM is left alone";

  // A run that needs it wakes it, with its Space, and keeps it awake for as long as it runs.
  {
    const Permit awake = vms->WakeMachineOf(Patiently(), vm.workspace_id);
    EXPECT_TRUE(under_test->Running(container));
    EXPECT_FALSE(down(vm.node_id));
    const auto listed = core.nodes.Remote(vm.node_id)->ListWorkspaces(Patiently(), {});
    EXPECT_TRUE(std::ranges::any_of(listed.workspaces(),
                                    [&](const auto& space) { return space.workspace_id() == vm.workspace_id; }));
    EXPECT_THAT(vms->Hibernate(Patiently(), now + 3h, 30min), IsEmpty());
  }
  EXPECT_EQ(vms->Hibernate(Patiently(), Clock::Real().Now() + 31min, 30min), Strings{vm.node_id});
  EXPECT_FALSE(under_test->Running(container));
}

}  // namespace
}  // namespace orvane
