// Listing employees must not get slower as their conversations grow.
#include "base/testing/testing.h"
#include "report.h"
#include "team/service.h"
#include "team/testing/fake_host.h"

using namespace orvane;

namespace {

constexpr int kEmployees = 20, kListings = 200;

// Each call builds its own directory, host and service, so the two sizes measured share no state.
// Opening an employee comes before logging, because it yields the session id the exchanges are
// logged under.
double millisecondsToList(size_t log_bytes) {
  const TempDir dir;
  team::FakeHost host(dir.path());
  team::Service service(dir.path(), host);
  const chat::Event reply = team::Reply("", std::string(1000, 'x'));
  const chat::Events exchange = {team::User("go on"), reply};
  // Integer division rounds down, and the budget is split evenly: 100 MiB over 20 employees is
  // 5,242,880 bytes each, divided by the encoded size of one question and its reply.
  const size_t exchanges = log_bytes / kEmployees / (chat::Encode(exchange[0]).size() + chat::Encode(reply).size());

  for (int i = 0; i < kEmployees; ++i) {
    api::SaveEmployeeRequest save;
    save.mutable_employee()->set_name(std::to_string(i));
    save.mutable_employee()->set_agent("claude");
    api::OpenEmployeeRequest open;
    open.set_id(service.SaveEmployee({}, save).employee().id());
    const std::string window = service.OpenEmployee({}, open).session_id();
    for (size_t n = 0; n < exchanges; ++n) host.Log(window, exchange);
  }
  // The logs are written before the clock starts, so only the listings are timed; 0.5 s for 200 of
  // them gives 2.5 ms.
  const double seconds = bench::BestSeconds([&] {
    for (int i = 0; i < kListings; ++i) service.ListEmployees({}, {});
  });
  return seconds * 1000 / kListings;
}

}  // namespace

int main() {
  bench::Report("listing 20 employees, 100 MB of chat logs", millisecondsToList(100 * MiB), "ms", "with 1 MB",
                millisecondsToList(1 * MiB), bench::AtMost(1.2));
}
