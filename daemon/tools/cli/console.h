// The surroundings of one command: its standard streams and its environment.
#pragma once

#include "base/env.h"
#include "base/io.h"

namespace orvane::tools {

inline constexpr int kExitFailed = 1, kExitUsage = 2;

struct Console {
  // Nobody is left to hear that a write failed.
  void Print(std::string_view text) const {
    Try([&] { out.Write({}, text); });
  }
  void Notice(std::string_view text) const {
    Try([&] { err.Write({}, text); });
  }

  // Writes `message` as a line of standard error, and returns `status`.
  int Fail(int status, std::string_view message) const {
    Notice(fmt::format("{}\n", message));
    return status;
  }

  std::string Getenv(std::string_view name) const { return LookupEnv(env, name).value_or(""); }

  Reader& in;
  Writer& out;
  Writer& err;
  Env env;
};

}  // namespace orvane::tools
