// What every test may use: matchers for errors, waiting for a condition, a scratch folder, a private environment.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/sync.h"

namespace orvane {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// How long a test waits for what should happen at once. Generous, since the machine may be busy.
inline constexpr Duration kPatience = 30s;
inline Context Patiently() { return Timeout(kPatience); }

// EXPECT_TRUE(Eventually([&] { return window.exited(); }));
[[nodiscard]] inline bool Eventually(const std::function<bool()>& condition) {
  return PollUntil(Patiently(), 5ms, condition);
}

// An action that a matcher runs: any callable, whatever it returns.
using ThrowMatcher = ::testing::Matcher<std::function<void()>>;

// EXPECT_THAT([&] { Parse("x"); }, ThrowsText("bad number")): the message contains the text.
ThrowMatcher ThrowsText(std::string text);
ThrowMatcher ThrowsCode(Code code, std::string text = "");
ThrowMatcher ThrowsSentinel(const Sentinel& sentinel);

// A new folder, removed with all in it.
class TempDir {
 public:
  // In the system's temporary directory, or in `parent`.
  explicit TempDir(const Path& parent = {}) : path_(*RealPath(MakeTempDir("orvane-test-", parent))) {}
  TempDir(const TempDir&) = delete;
  ~TempDir() { TryRemoveAll(path_); }

  const Path& path() const { return path_; }
  Path operator/(const Path& name) const { return path_ / name; }

  // These create the folders above `name`, and return its path.
  Path Write(const Path& name, std::string_view bytes) const;
  Path Append(const Path& name, std::string_view bytes) const;
  Path Script(const Path& name, std::string_view body) const;  // an executable sh script

 private:
  const Path path_;
};

// An environment built from nothing, at home in `home`: only HOME, TMPDIR, SHELL, LANG, TZ and a PATH of `home`/bin and
// the system's folders.
Env BareEnv(const Path& home);

// A scratch home that is this process's whole environment (see BareEnv) while it lives. Make it before any thread.
class TempHome : public TempDir {
 public:
  TempHome();
  ~TempHome();
  void SetEnv(const std::string& name, const std::string& value);

 private:
  const Env saved_ = CurrentEnv();
};

// Collects the log while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture() { log::SetSink(std::move(previous_)); }
  std::string text() const { return text_.Copy(); }

 private:
  Guarded<std::string> text_;
  log::Sink previous_;
};

// A program of this build: BuiltProgram("bin/orvaned"), BuiltProgram("test-bin/some_stand_in").
Path BuiltProgram(const Path& name);

}  // namespace orvane
