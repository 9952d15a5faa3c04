// One agent process, in a group of its own so that all it starts can be ended with it. Thread-safe; owned by the
// supervisor.
#pragma once

#include <atomic>

#include "base/process.h"
#include "base/tasks.h"

namespace orvane::chat {

// How long an agent that has closed its output is given to exit.
inline constexpr Duration kExitWait = 1s;

inline constexpr int kSignalExitBase = 128;

class AgentProcess {
 public:
  struct Launch {
    Strings argv;
    Env env;  // its PATH is where the program is looked for
    Path cwd;
    std::shared_ptr<Writer> errors;  // takes its standard error
    Duration stop_grace;
  };

  // The end of `ctx` sends it SIGTERM. Throws when it cannot be started.
  AgentProcess(const Context& ctx, const Launch& launch);

  pid_t pid() const { return process_.pid(); }

  // Writes are kept whole, and fail with ErrAgentClosed once it no longer listens. One that ends in mid-line, its
  // context's end having cut it short, leaves the agent nothing that it could make sense of: those after it fail, and
  // `input_torn` ends.
  Writer& input() { return input_; }
  Context input_torn() const { return input_.torn(); }

  // Ends soon after the process does, even when something that it left behind holds the pipe open.
  Reader& output() { return output_; }

  // Ends when the process has.
  Context lifetime() const { return exited_.context(); }

  // To its group. SIGTERM closes its input too, and SIGKILL follows the first signal after the grace.
  void Signal(int signal);
  bool was_signalled() const { return signalled_; }

  // Closes its input, and sends SIGTERM when that does not end it within the grace.
  void Stop();

  // Until it and its group are gone and its standard error is read. Returns its status, or 128 plus its signal.
  int Wait();

 private:
  class Input : public Writer {
   public:
    explicit Input(Stream& pipe) : pipe_(pipe) {}
    void Write(const Context& ctx, std::string_view bytes) override;
    void Close();
    Context torn() const { return torn_.context(); }

   private:
    Stream& pipe_;
    Semaphore turn_;  // guards the pipe
    Latch closing_, torn_;
  };

  class Output : public Reader {
   public:
    Output(Stream& pipe, Context patience) : pipe_(pipe), patience_(std::move(patience)) {}
    size_t Read(const Context& ctx, std::span<char> buffer) override;

   private:
    Stream& pipe_;
    const Context patience_;
  };

  void watch(const Context& ctx);
  void endGroup();

  const Duration stop_grace_;
  Process process_;
  Latch exited_, group_ended_, pipes_abandoned_, errors_read_;
  std::atomic<bool> signalled_ = false;
  Input input_{process_.in};
  Output output_{process_.out, pipes_abandoned_.context()}, errors_{process_.err, pipes_abandoned_.context()};
  TaskGroup tasks_;
  OnCancel terminate_;
};

}  // namespace orvane::chat
