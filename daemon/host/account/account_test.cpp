#include "host/account/account.h"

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

}  // namespace
}  // namespace orvane::host
