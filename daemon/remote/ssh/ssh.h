// One Linux server, driven through the user's own `ssh` and `scp`. Both run in batch mode, so access is by key only.
// Everything there lies under ~/.orvane. An immutable value; every operation runs a child of its own.
#pragma once

#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/path.h"
#include "base/text.h"

namespace orvane::remote {

inline constexpr Sentinel ErrHostKey{"unknown host key"};

using ProgramFinder = std::function<std::optional<Path>(std::string_view name)>;

struct ServerFacts {
  std::string os;    // "Linux x86_64"
  std::string arch;  // "amd64" or "arm64"
  std::string home;
  std::string machine;  // its /etc/machine-id, or its host name where it has none

  // Where its node lives, whatever name or address reached it: entries that share it share one node.
  std::string NodePlace() const { return machine + ":" + home; }
};

// Reads what ProbeOutput returned. Throws for a system that no node runs on.
ServerFacts ParseProbe(std::string_view output);

class SSH {
 public:
  // Where the node listens on the server's loopback address.
  static constexpr uint16_t kNodePort = 7343;

  // Throws for a target that is no plain address or alias, and when a program is missing.
  SSH(std::string_view target, const ProgramFinder& look);

  const std::string& Target() const { return target_; }

  // A shell script's standard output.
  std::string Run(const Context& ctx, const std::string& script) const;
  // A relative `remote_path` starts at the login directory.
  void Upload(const Context& ctx, const Path& local_path, const std::string& remote_path) const;

  std::string ProbeOutput(const Context& ctx) const;
  ServerFacts Probe(const Context& ctx) const { return ParseProbe(ProbeOutput(ctx)); }

  // Of the node.
  void Start(const Context& ctx) const;
  void Stop(const Context& ctx) const;

  // Creates the folder, which may begin with "~/", and returns its absolute path.
  std::string MkdirAbs(const Context& ctx, const std::string& directory) const;

  // Keeps `local_port` forwarded to the node until `ctx` ends, starting ssh again whenever it exits.
  void KeepTunnel(const Context& ctx, uint16_t local_port, Clock& clock = Clock::Real()) const;

 private:
  std::string target_;
  Path ssh_, scp_;
};

// Always succeeds, after five seconds at most.
std::string StopScript();

// A shell command that succeeds while the node runs.
std::string NodeRunsTest();

}  // namespace orvane::remote
