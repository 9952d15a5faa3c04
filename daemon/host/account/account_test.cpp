#include "host/account/account.h"

#include "base/net.h"
#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"

namespace orvane::host {
namespace {

TEST(Account, ASignInThatNobodyFinishesTimesOutAndClosesItsPort) {
  const TempHome home;
  FakeClock clock;
  Account account({.data_dir = home.path(), .site_url = "https://site.invalid", .clock = &clock});
  const Url redirect = Url::Parse(Query::Parse(Url::Parse(account.StartLogin()).query).Get("redirect_uri"));
  ASSERT_TRUE(clock.WaitForSleepers());
  EXPECT_TRUE(account.Status().login_pending);
  clock.Advance(300s);
  EXPECT_TRUE(Eventually([&] { return Try([&] { DialTcp(Patiently(), redirect.Address()); }).has_value(); }));
  EXPECT_EQ(account.Status().last_error, "sign-in timed out");
  EXPECT_FALSE(account.Status().login_pending);
}

TEST(Account, SignsOutHereWhenTheBackendCannotBeReached) {
  const TempHome home;
  const std::string unreachable = "http://" + Listener::Tcp("127.0.0.1:0").Address();  // closed again at once
  home.Write(".orvane/account.json", R"({"token": "t", "email": "a@b.c"})");
  Account account({.data_dir = home.path() / ".orvane", .api_url = unreachable});
  ASSERT_TRUE(account.Status().signed_in);
  account.Logout(Patiently());
  EXPECT_FALSE(account.Status().signed_in);
  EXPECT_FALSE(Exists(home.path() / ".orvane/account.json"));
  account.Logout(Patiently());
}

}  // namespace
}  // namespace orvane::host
