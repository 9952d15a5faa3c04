// The container runtime on this machine, Apple `container` or `docker`, driven through its command-line program. It
// knows nothing of Spaces or nodes: every operation is one child process under the caller's context and a limit of its
// own. An immutable value; any number of threads may call it at once.
#pragma once

#include "base/path.h"
#include "base/text.h"
#include "remote/tool_output.h"

namespace orvane::remote::vm {

// Wrapped into the failures of Available and HasImage.
inline constexpr Sentinel ErrUnavailable{"VM runtime unavailable"};

// The port on which the node listens inside a container, and the node's home there.
inline constexpr int kNodePort = 7333;
inline constexpr std::string_view kNodeHome = "/home/dev";
inline constexpr std::string_view kDefaultImage = "orvane-node:latest";

inline constexpr Duration kCommandLimit = 60s, kBuildLimit = 20min;

enum class State { kUnknown, kRunning, kStopped, kMissing };

struct Spec {
  std::string name;
  std::string image;  // empty: kDefaultImage
  Path profile_dir;   // mounted as kNodeHome; made when missing
  Path root_dir;      // mounted at the same path; empty for none
  int port = 0;       // on 127.0.0.1, published to kNodePort
  int cpus = 0;       // 0: no limit
  int memory_mb = 0;  // 0: ORVANE_VM_MEMORY, else 3G
};

struct ImageSource {
  std::string image;
  Path context_dir;  // holds a Dockerfile; empty when the image cannot be built
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Throws ErrUnavailable, with a hint, when the program is missing or its service does not answer.
  virtual void Available(const Context& ctx) const = 0;
  virtual void Build(const Context& ctx, const Path& context_dir, const std::string& tag) const = 0;
  // Succeeds for a container that does not exist.
  virtual void Delete(const Context& ctx, const std::string& name) const = 0;
  // Throws ErrUnavailable when the image is not there.
  virtual void HasImage(const Context& ctx, const std::string& image) const = 0;
  virtual std::string Isolation() const = 0;  // "apple_container" or "docker"
  virtual std::string Name() const = 0;
  virtual void Run(const Context& ctx, const Spec& spec) const = 0;
  virtual void Start(const Context& ctx, const std::string& name) const = 0;
  // Missing only when the runtime itself said so of that container; any other failure throws.
  virtual State StateOf(const Context& ctx, const std::string& name) const = 0;
  virtual void Stop(const Context& ctx, const std::string& name) const = 0;
};

// What a runtime may offer besides: the container's output, both streams in the order written.
class LogSource {
 public:
  virtual ~LogSource() = default;
  // The output comes back with the failure, too, when there was some.
  struct Output {
    std::string bytes;
    std::optional<Error> error;
  };
  virtual Output Logs(const Context& ctx, const std::string& name) const = 0;
};

class CLI final : public Runtime, public LogSource {
 public:
  explicit CLI(Path bin) : bin_(std::move(bin)) {}

  // ORVANE_VM_RUNTIME, or "container".
  static CLI FromEnv();

  const Path& bin() const { return bin_; }
  // Apple mode: the program's own name is exactly "container".
  bool apple() const { return BaseName(bin_) == "container"; }

  void Available(const Context& ctx) const override;
  void Build(const Context& ctx, const Path& context_dir, const std::string& tag) const override;
  void Delete(const Context& ctx, const std::string& name) const override;
  void HasImage(const Context& ctx, const std::string& image) const override;
  std::string Isolation() const override { return apple() ? "apple_container" : "docker"; }
  std::string Name() const override { return bin_.native(); }
  void Run(const Context& ctx, const Spec& spec) const override;
  void Start(const Context& ctx, const std::string& name) const override;
  State StateOf(const Context& ctx, const std::string& name) const override;
  void Stop(const Context& ctx, const std::string& name) const override;
  Output Logs(const Context& ctx, const std::string& name) const override;

  Strings BuildArgs(const Path& context_dir, const std::string& tag) const;
  Strings RunArgs(const Spec& spec) const;

 private:
  struct Ran {
    RunResult result;
    std::optional<Error> failure;  // why it did not succeed, worded for the caller
    bool ran = false;              // it started and exited of itself, with a status
  };
  Ran run(const Context& ctx, const Strings& args, Duration limit) const;
  std::string mustRun(const Context& ctx, const Strings& args, Duration limit = kCommandLimit) const;

  Path bin_;
};

// The state that `inspect` printed. Throws for output that is not JSON.
State ParseState(std::string_view inspect_output);

// ORVANE_VM_IMAGE, or the first build folder with a Dockerfile and a VERSION, or the default image.
ImageSource ResolveImage(const Path& data_dir);

// Where the image search takes this program to be. Tests replace it.
std::function<Path()>& ExecutablePathForImages();

}  // namespace orvane::remote::vm
