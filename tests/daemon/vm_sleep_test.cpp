// Idle VMs put to sleep by the hub and woken by their next use, against a stand-in runtime whose containers run the
// built node, in both of its dialects. The hub looks for idle VMs once a minute; here its look is called at the times
// at which it would come.
#include "hub/vms/vms.h"
#include "standins/vm_runtime.h"

namespace orvane {
namespace {

class VmSleep : public ::testing::TestWithParam<const char*> {
 protected:
  VmSleep() {
    home.SetEnv("ORVANE_VM_IMAGE", "orvane-node:7");
    standin.AddImage("orvane-node:7", BuiltProgram("bin/orvaned"));
    MakeDirs(data_dir);
  }
  ~VmSleep() override {
    for (const std::string& container : standin.Containers()) Try([&] { runtime.Delete(Patiently(), container); });
  }

  hub::TeamVms::Vm create() {
    api::CreateWorkspaceRequest request;
    request.mutable_profile()->set_name("Box");
    request.set_isolation(std::string_view(GetParam()) == "docker" ? api::ISOLATION_DOCKER
                                                                   : api::ISOLATION_APPLE_CONTAINER);
    request.mutable_vm_resources()->set_cpus(1);
    vms->spaces().Create(Timeout(3 * kPatience), {}, request);
    return vms->ListVms().at(0);
  }

  bool down(const std::string& node_id) const { return core.nodes.Remote(node_id)->Down(); }

  TempHome home;
  const Path data_dir = home / ".orvane";
  const StandinVmRuntime standin{home, GetParam()};
  const remote::vm::CLI runtime{standin.program()};
  node::Node local;
  hub::Core core{local, {}, "dev"};
  std::optional<hub::Vms> vms{std::in_place, core, runtime, data_dir};
};

INSTANTIATE_TEST_SUITE_P(Dialects, VmSleep, ::testing::Values("docker", "container"));

TEST_P(VmSleep, AnIdleVmSleepsAndWakesForItsNextUse) {
  const hub::TeamVms::Vm vm = create();
  const std::string container = "orvane-" + vm.node_id;
  const Time now = Clock::Real().Now();
  EXPECT_THAT(vms->Hibernate(Patiently(), now + 29min, 30min), IsEmpty());
  ASSERT_TRUE(standin.Running(container));

  EXPECT_EQ(vms->Hibernate(Patiently(), now + 31min, 30min), Strings{vm.node_id});
  EXPECT_FALSE(standin.Running(container));
  EXPECT_TRUE(down(vm.node_id));
  EXPECT_THAT(ReadFile(data_dir / "logs" / ("vm-" + vm.node_id + ".log")), HasSubstr("вывод узла до остановки VM"));
  EXPECT_THAT(vms->Hibernate(Patiently(), now + 2h, 30min), IsEmpty()) << "a sleeping VM is left alone";

  // A run that needs it wakes it, with its Space, and keeps it awake for as long as it runs.
  {
    const Permit awake = vms->WakeMachineOf(Patiently(), vm.workspace_id);
    EXPECT_TRUE(standin.Running(container));
    EXPECT_FALSE(down(vm.node_id));
    const auto listed = core.nodes.Remote(vm.node_id)->ListWorkspaces(Patiently(), {});
    EXPECT_TRUE(std::ranges::any_of(listed.workspaces(),
                                    [&](const auto& space) { return space.workspace_id() == vm.workspace_id; }));
    EXPECT_THAT(vms->Hibernate(Patiently(), now + 3h, 30min), IsEmpty());
  }
  EXPECT_EQ(vms->Hibernate(Patiently(), Clock::Real().Now() + 31min, 30min), Strings{vm.node_id});
  EXPECT_FALSE(standin.Running(container));
}

}  // namespace
}  // namespace orvane
