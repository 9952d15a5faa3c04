// What benchmarks share: timing, and the rows of the one table that `make bench` prints. A figure is always set against
// a peer measured in the same run, or against a fixed limit.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/files.h"
#include "base/process.h"

namespace orvane::bench {

// The shortest of `rounds` runs.
double BestSeconds(const auto& work, int rounds = 3) {
  Duration best = Duration::max();
  for (int round = 0; round < rounds; ++round) {
    const Instant start = MonotonicNow();
    work();
    best = std::min(best, MonotonicNow() - start);
  }
  return Seconds(best);
}

inline double ResidentMegabytes(pid_t pid) { return ParseInt(ProcessStat(pid).value().at(24)).value() * 4096 / 1e6; }

inline double CpuSeconds(pid_t pid) {
  const Strings stat = ProcessStat(pid).value();
  return (ParseInt(stat.at(14)).value() + ParseInt(stat.at(15)).value()) / 100.0;
}

// What ours divided by the peer's should come to.
struct Goal {
  double ratio;
  bool is_minimum;
};
constexpr Goal AtLeast(double ratio) { return {ratio, true}; }
constexpr Goal AtMost(double ratio) { return {ratio, false}; }

// Where `make bench` gathers every program's rows, to print them last; "" for nowhere. Read before main, since a
// TempHome replaces the environment.
inline const std::string kTableFile = GetEnv("ORVANE_BENCH_TABLE");

// Report("emulator, plain log", 470, "MB/s", "a pseudo-terminal", 96, AtLeast(3)) prints a row, and appends it to
// kTableFile.
inline void Report(std::string_view what, double ours, std::string_view unit, std::string_view peer, double theirs,
                   Goal goal) {
  const double ratio = ours / theirs;
  const bool met = goal.is_minimum ? ratio >= goal.ratio : ratio <= goal.ratio;
  const std::string row =
      fmt::format("{:<46} {:>9.5g} {:<7} | {:<26} {:>9.5g} | x{:<7.2f} goal {} {:<5} {}\n", what, ours, unit, peer,
                  theirs, ratio, goal.is_minimum ? ">=" : "<=", goal.ratio, met ? "ok" : "SHORT");
  fmt::print("{}", row);
  std::fflush(stdout);
  if (!kTableFile.empty()) File::OpenForAppend(kTableFile).Write(row);
}

inline void ReportBelow(std::string_view what, double ours, std::string_view unit, double limit) {
  Report(what, ours, unit, "the limit", limit, AtMost(1));
}

}  // namespace orvane::bench
