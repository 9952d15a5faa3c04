// The hub's AccountService.
#pragma once

#include "host/account/account.h"
#include "korvel/v0/account.rpc.h"

namespace orvane::hub {

// Serves the account calls from one host::Account that it neither owns nor copies, so the account
// must outlive it; it keeps no state of its own between calls.
class AccountFront : public rpc::AccountService {
 public:
  explicit AccountFront(host::Account& account) : account_(account) {}

  api::StartLoginResponse StartLogin(const Context&, const api::StartLoginRequest&) override;
  api::AuthStatusResponse AuthStatus(const Context&, const api::AuthStatusRequest&) override;
  api::LogoutResponse Logout(const Context&, const api::LogoutRequest&) override;
  api::SetTelemetryResponse SetTelemetry(const Context&, const api::SetTelemetryRequest&) override;

 private:
  host::Account& account_;
};

}  // namespace orvane::hub
