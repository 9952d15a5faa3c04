/*
 * Signs in to a real daemon against a scripted account backend, with the test in the browser's
 * place. StartLogin gives an address whose query names the redirect, the state and the challenge;
 * comeBack then calls that redirect as the browser would, and the daemon exchanges the code at the
 * backend. What follows is read from the status, the stored files and the log.
 */
#include "base/crypto.h"
#include "base/json.h"
#include "base/url.h"
#include "http/testing/test_server.h"
#include "korvel/v0/account.rpc.h"
#include "test_daemon.h"

namespace orvane {
namespace {

constexpr char kToken[] = "token-that-must-stay-secret";

class SignIn : public ::testing::Test {
 protected:
  // Checked after every test. The members still exist while this body runs, so the log can be
  // read.
  ~SignIn() override { EXPECT_THAT(daemon_.log(), Not(HasSubstr(kToken))); }

  // A code is good when it is the challenge that belongs to the verifier.
  void backend(const Context& ctx, http::Request& request, http::ResponseWriter& response) {
    // Signing out is recorded and then fails, which shows that the daemon forgets the token
    // whatever the backend says.
    if (request.method == "DELETE") {
      *signed_out_.Lock() = fmt::format("{} {}", request.path, request.headers.Get("Authorization"));
      return response.SendError(ctx, 500, "does not matter");
    }
    const json::Value body = json::Decode(ReadAll(ctx, *request.body));
    // The challenge is the Base64url SHA-256 of the verifier. Since the test sends the challenge
    // as its code, the backend can check the pair without remembering any sign-in, and a daemon
    // that sent another sign-in's verifier would get 403.
    if (body["code"].AsString() != Base64Url(Sha256(body["codeVerifier"].AsString()))) {
      return response.SendError(ctx, 403, "closed");
    }
    // The token comes in a header; the body tells only who the user is.
    response.headers.Set("Grpc-Metadata-Authorization", kToken);
    response.Send(ctx, 200, "application/json", R"({"user": {"id": "7", "username": "ann", "email": "a@b.c"}})");
  }

  auto account() { return daemon_.Client<rpc::AccountServiceClient>(); }
  api::AuthStatusResponse status() { return account().AuthStatus(Patiently(), {}); }
  Query startLogin() { return Query::Parse(Url::Parse(account().StartLogin(Patiently(), {}).auth_url()).query); }

  // What the browser is shown: the status and the page.
  static std::string comeBack(const Query& login, const std::string& code, const std::string& state) {
    const Query query{{{"code", code}, {"state", state}}};
    auto response = http::Client().Get(Patiently(), login.Get("redirect_uri") + "?" + query.Encode());
    return fmt::format("{} {}", response.status, ReadAll(Patiently(), response));
  }

  // `stored` tells whether the token is in the storage under test; it must hold after the sign-in
  // and no longer after the sign-out.
  void signInRestartAndOut(api::TokenStorage storage, const std::function<bool()>& stored) {
    daemon_.Start();
    const Query login = startLogin();
    EXPECT_THAT(comeBack(login, login.Get("code_challenge"), login.Get("state")), StartsWith("200"));
    EXPECT_TRUE(stored());
    // The restart empties the daemon's memory, so the email and the token sent at sign-out can
    // only come from what was stored.
    daemon_.Stop();
    daemon_.Start();
    EXPECT_EQ(status().email(), "a@b.c");
    EXPECT_EQ(status().storage(), storage);

    account().Logout(Patiently(), {});
    EXPECT_EQ(signed_out_.Copy(), std::string("/user/api/v1/logout Bearer ") + kToken);
    EXPECT_FALSE(status().signed_in() || stored());
    // Signing out once more, with nothing stored, must not throw.
    account().Logout(Patiently(), {});
  }

  // The order matters: the backend writes to `signed_out_`, and the daemon is given the backend's
  // address. Destruction runs the other way, so the daemon goes first. It is not started here,
  // which lets a test add to its environment before.
  Guarded<std::string> signed_out_;
  http::TestServer backend_{[this](auto&&... args) { backend(args...); }};
  TestDaemon daemon_{{.env = {"ORVANE_ACCOUNT_URL=" + backend_.url() + "/"}, .start = false}};
};

TEST_F(SignIn, IsKeptInAFileWhereThereIsNoKeyring) {
  signInRestartAndOut(api::TOKEN_STORAGE_FILE, [&] {
    const auto file = Stat(daemon_.data_dir() / "account.json");
    // Only the owner may read or write the file.
    return file && (file->mode & 0777) == 0600;
  });
}

TEST_F(SignIn, IsKeptInARealKeyring) {
  // A bus of the test's own, inside the temporary home. Its address goes into the environment
  // before the script and the daemon run, so that both use the same one.
  const std::string bus = "unix:path=" + (daemon_.home() / "bus").native();
  daemon_.options().env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
  // The loop waits until the keyring has taken its name on the bus; a daemon started sooner could
  // find none.
  const RunResult started = daemon_.Run({"-ec", R"(
      dbus-daemon --session --fork --address="$DBUS_SESSION_BUS_ADDRESS"
      printf password | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
      until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
        string:org.freedesktop.secrets | grep -q true; do sleep 0.02; done)"},
                                        "sh");
  ASSERT_TRUE(started.ok()) << started.err;
  signInRestartAndOut(api::TOKEN_STORAGE_KEYCHAIN, [&] {
    // With a keyring there, the token must not be in the file as well.
    EXPECT_FALSE(Exists(daemon_.data_dir() / "account.json"));
    return Contains(daemon_.Run({"lookup", "service", "app.orvane.daemon"}, "secret-tool").out, kToken);
  });
}

TEST_F(SignIn, TakesOnlyTheAnswerToItsOwnQuestion) {
  daemon_.Start();
  const Query login = startLogin();
  // Code and state are both right, so only the Host header can be the reason for the 403.
  const Query answer{{{"code", login.Get("code_challenge")}, {"state", login.Get("state")}}};
  const http::Headers rebound = {{"Host", "attacker.example"}};  // a page whose name now leads to loopback
  EXPECT_EQ(http::Client()
                .Do(Patiently(), {.url = login.Get("redirect_uri") + "?" + answer.Encode(), .headers = rebound})
                .status,
            403);
  EXPECT_THAT(comeBack(login, login.Get("code_challenge"), "forged"),
              AllOf(StartsWith("400"), HasSubstr("match the sign-in")));
  EXPECT_THAT(comeBack(login, "", login.Get("state")), HasSubstr("No code in the response"));
  // None of the three wrong answers has ended the sign-in.
  EXPECT_TRUE(status().login_pending());

  // The second sign-in takes the place of the first, whose right answer must no longer sign anyone
  // in.
  const Query second = startLogin();
  Try([&] { comeBack(login, login.Get("code_challenge"), login.Get("state")); });  // its port may be closed already
  // This code differs from the challenge, so the backend answers 403. The browser sees 502, and
  // the status keeps the backend's words; it shows no `loginPending`, since a failed exchange ends
  // the sign-in.
  EXPECT_THAT(comeBack(second, "refused", second.Get("state")),
              AllOf(StartsWith("502"), HasSubstr("open for this account")));
  EXPECT_EQ(rpc::ToJson(status()),
            R"({"storage":"TOKEN_STORAGE_FILE",)"
            R"("lastError":"exchange code: backend: HTTP 403: closed","telemetryEnabled":true})");
}

TEST_F(SignIn, ASecondStartCancelsTheFirstAndSaysSoUntilItEnds) {
  daemon_.Start();
  const Query first = startLogin();
  const Query second = startLogin();
  EXPECT_NE(first.Get("state"), second.Get("state"));
  // The error belongs to the first sign-in, the pending state to the second.
  EXPECT_EQ(rpc::ToJson(status()), R"({"storage":"TOKEN_STORAGE_FILE","loginPending":true,)"
                                   R"("lastError":"sign-in cancelled","telemetryEnabled":true})");
  std::string late;
  Try([&] { late = comeBack(first, first.Get("code_challenge"), first.Get("state")); });  // its port may be closed
  // Empty when the connection failed, and otherwise a refusal.
  EXPECT_THAT(late, AnyOf(IsEmpty(), StartsWith("400")));
  EXPECT_EQ(status().last_error(), "sign-in cancelled");

  EXPECT_THAT(comeBack(second, second.Get("code_challenge"), second.Get("state")), StartsWith("200"));
  // A finished sign-in clears the error.
  EXPECT_EQ(rpc::ToJson(status()), R"({"signedIn":true,"email":"a@b.c","username":"ann","userId":"7",)"
                                   R"("storage":"TOKEN_STORAGE_FILE","telemetryEnabled":true})");
}

TEST_F(SignIn, TheEnvironmentOverrulesTheTelemetrySwitch) {
  // The blank and the capital letter must not keep the value from counting as off.
  daemon_.options().env.push_back("ORVANE_TELEMETRY= Off");
  daemon_.Start();
  const auto answer = account().SetTelemetry(Patiently(), Proto<api::SetTelemetryRequest>(R"({"enabled": true})"));
  // False fields are left out, so telemetry is off here although the request turned it on.
  EXPECT_EQ(rpc::ToJson(answer), R"({"forcedOff":true})");
  // The user's choice is saved nevertheless.
  EXPECT_THAT(ReadFile(daemon_.data_dir() / "settings.json"), HasSubstr(R"("telemetry": true)"));
}

// A settings file that holds no table reads as the version before it, and the next change puts that version back.
TEST_F(SignIn, KeepTheTelemetrySwitchWhenTheSettingsHoldNothing) {
  daemon_.Start();
  account().SetTelemetry(Patiently(), Proto<api::SetTelemetryRequest>(R"({"enabled": false})"));
  const auto keepAwake = [&] { daemon_.Client<rpc::StatsServiceClient>().SetKeepAwake(Patiently(), {}); };
  // A second change, so that the version before the current one holds the switch as well.
  keepAwake();
  const Path settings = daemon_.data_dir() / "settings.json";
  // Both are valid JSON, but neither is an object.
  for (const std::string_view damage : {"null", "[]"}) {
    // Stopped first, so that the running daemon cannot write over the damage.
    daemon_.Stop();
    WriteFile(settings, damage);
    daemon_.Start();
    EXPECT_FALSE(status().telemetry_enabled()) << damage;
    keepAwake();
    EXPECT_THAT(ReadFile(settings), HasSubstr(R"("telemetry": false)")) << damage;
  }
  EXPECT_THAT(daemon_.log(), HasSubstr("state file recovered from its previous version"));
}

}  // namespace
}  // namespace orvane
