// A team service over a fake host and a driven clock, in a scratch home.
#pragma once

#include "base/tasks.h"
#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"
#include "rpc/testing/support.h"
#include "team/service.h"
#include "team/testing/fake_host.h"

namespace orvane::team {

using rpc::Proto;

// `count` facts that differ in every word, one a line: "- fact7 about topic7".
inline std::string Facts(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) text += fmt::format("- fact{0} about topic{0}\n", i);
  return text;
}

class TeamFixture : public ::testing::Test {
 protected:
  TeamFixture() { Restart(); }

  void Restart(TidyOptions tidy = {}) { team_.emplace(data_dir_, host_, Options{&clock_, tidy}); }

  // Of the JSON members of an Employee.
  Employee Save(std::string_view members, const std::string& caller = "", int64_t expected_updated_ms = 0) {
    auto request = Proto<api::SaveEmployeeRequest>(fmt::format(R"({{"employee": {{{}}}}})", members));
    request.set_caller_session_id(caller);
    request.set_expected_updated_at_ms(expected_updated_ms);
    return team_->SaveEmployee({}, request).employee();
  }

  // These are about the one employee that most tests need: Ada, who runs Claude.
  void Hire(std::string_view more = "") { id_ = Save(AdaWith(more)).id(); }
  Employee Edit(std::string_view more) { return Save(AdaWith(more)); }
  std::string AdaWith(std::string_view more) const {
    return fmt::format(R"("id": "{}", "name": "Ada"{}{}{})", id_,
                       Contains(more, R"("agent")") ? "" : R"(, "agent": "claude")", more.empty() ? "" : ", ", more);
  }
  template <class Request>
  Request About() const {
    Request request;
    if constexpr (requires { request.id(); }) {
      request.set_id(id_);
    } else {
      request.set_employee_id(id_);
    }
    return request;
  }
  Employee Get() { return team_->GetEmployee({}, About<api::GetEmployeeRequest>()).employee(); }
  std::string Open() { return team_->OpenEmployee({}, About<api::OpenEmployeeRequest>()).session_id(); }
  std::string NewContext() { return team_->StartNewContext({}, About<api::StartNewContextRequest>()).session_id(); }
  auto Journal() { return team_->ListMemoryJournal({}, About<api::ListMemoryJournalRequest>()).entries(); }

  Folder folder() const { return {data_dir_, id_}; }
  std::string Memory() const { return ReadFile(folder().MemoryFilePath()); }
  void SetMemory(std::string_view text) const { WriteFileAtomic(folder().MemoryFilePath(), text); }

  // What the window gets when the user says "hi".
  std::string Deliver(const std::string& window_id) {
    const PreparedMessage message = team_->PrepareChatMessage({}, window_id, "hi");
    message.commit();
    return message.text;
  }

  TempHome home_;
  const Path data_dir_ = home_ / "data?#%20";
  FakeClock clock_;
  FakeHost host_{data_dir_};
  std::optional<Service> team_;
  std::string id_;
};

}  // namespace orvane::team
