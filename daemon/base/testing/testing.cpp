/*
 * Carries out the shared test helpers. The three Throws functions each wrap a predicate in one
 * matcher class, which runs the action and tests the error it threw. The file writers of TempDir
 * create the missing folders above the name they are given. TempHome swaps the environment of the
 * whole process, and LogCapture swaps the log sink, so neither keeps its effect to one thread.
 */
#include "base/testing/testing.h"

namespace orvane {
namespace {

class Throws {
 public:
  using is_gtest_matcher = void;

  Throws(std::string description, std::function<bool(const Error&)> fits)
      : description_(std::move(description)), fits_(std::move(fits)) {}

  bool MatchAndExplain(const std::function<void()>& action, std::ostream* out) const {
    const auto error = Try(action);
    if (out && !error) *out << "which throws nothing";
    if (out && error) *out << "which throws " << Quote(error->message());
    if (out && error && error->code()) *out << " with code " << static_cast<int>(*error->code());
    return error && fits_(*error);
  }
  void DescribeTo(std::ostream* out) const { *out << "throws " << description_; }
  void DescribeNegationTo(std::ostream* out) const { *out << "does not throw " << description_; }

 private:
  std::string description_;
  std::function<bool(const Error&)> fits_;
};

// Takes each value from the first "=" on, so "A=b=c" sets A to "b=c".
void replaceEnv(const Env& env) {
  ::clearenv();
  for (const std::string& entry : env) {
    ::setenv(std::string(EnvName(entry)).c_str(), std::string(Cut(entry, "=").after).c_str(), true);
  }
}

}  // namespace

ThrowMatcher ThrowsText(std::string text) {
  // Copies `text`, because the matcher outlives this call.
  return Throws(Quote(text), [=](const Error& error) { return Contains(error.message(), text); });
}

ThrowMatcher ThrowsCode(Code code, std::string text) {
  // Every message contains the empty string, so with the default `text` the code alone decides.
  return Throws(fmt::format("{} with code {}", Quote(text), static_cast<int>(code)),
                [=](const Error& error) { return error.code() == code && Contains(error.message(), text); });
}

ThrowMatcher ThrowsSentinel(const Sentinel& sentinel) {
  // Holds a reference, so the sentinel must outlive the matcher.
  return Throws(sentinel.text, [&](const Error& error) { return error.Is(sentinel); });
}

Path TempDir::Write(const Path& name, std::string_view bytes) const {
  MakeDirs(DirName(path_ / name));
  WriteFile(path_ / name, bytes);
  return path_ / name;
}

Path TempDir::Append(const Path& name, std::string_view bytes) const {
  MakeDirs(DirName(path_ / name));
  File::OpenForAppend(path_ / name).Write(bytes);
  return path_ / name;
}

Path TempDir::Script(const Path& name, std::string_view body) const {
  WriteFileAtomic(path_ / name, fmt::format("#!/bin/sh\n{}\n", body), {.mode = 0700, .make_dirs = true});
  return path_ / name;
}

Env BareEnv(const Path& home) {
  MakeDirs(home / "tmp");
  return {"HOME=" + home.native(),
          "TMPDIR=" + (home / "tmp").native(),
          "PATH=" + (home / "bin:/usr/bin:/bin").native(),
          "SHELL=/bin/sh",
          "LANG=C.UTF-8",
          "TZ=UTC"};
}

// The member `saved_` is filled before this body runs, so it holds the environment from before the
// swap.
TempHome::TempHome() { replaceEnv(BareEnv(path())); }

TempHome::~TempHome() { replaceEnv(saved_); }

void TempHome::SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), true);
}

// The lock lasts to the end of the statement, which keeps a line and its newline together when
// threads log at once.
LogCapture::LogCapture()
    : previous_(log::SetSink([this](log::Level, std::string_view line) { text_.Lock()->append(line) += '\n'; })) {}

// Drops the file name and its folder: from /b/test-bin/x, "bin/y" gives /b/bin/y.
Path BuiltProgram(const Path& name) { return DirName(DirName(ExecutablePath())) / name; }

}  // namespace orvane
