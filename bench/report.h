// What benchmarks share: timing, and the rows of the one table that `make bench` prints. A figure is always set against
// a peer measured in the same run, or against a fixed limit.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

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

// Of all the process's threads, those that ended too.
inline double CpuSeconds(pid_t pid) {
  const Strings stat = ProcessStat(pid).value();
  return (ParseInt(stat.at(14)).value() + ParseInt(stat.at(15)).value()) / 100.0;
}

// The figures of interleaved runs: the table shows their median, with their spread beside it.
class Runs {
 public:
  void Add(double figure) { figures_.push_back(figure); }

  double Median() const {
    std::vector<double> sorted = figures_;
    std::ranges::sort(sorted);
    const size_t middle = sorted.size() / 2;
    return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  }

  // "46-68"
  std::string Spread() const {
    const auto [low, high] = std::ranges::minmax(figures_);
    return fmt::format("{:.3g}-{:.3g}", low, high);
  }

  size_t size() const { return figures_.size(); }

 private:
  std::vector<double> figures_;
};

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
// kTableFile. A `note` follows the row.
inline void Report(std::string_view what, double ours, std::string_view unit, std::string_view peer, double theirs,
                   Goal goal, std::string_view note = "") {
  const double ratio = ours / theirs;
  const bool met = goal.is_minimum ? ratio >= goal.ratio : ratio <= goal.ratio;
  std::string row =
      fmt::format("{:<46} {:>9.5g} {:<7} | {:<26} {:>9.5g} | x{:<7.2f} goal {} {:<5} {}", what, ours, unit, peer,
                  theirs, ratio, goal.is_minimum ? ">=" : "<=", goal.ratio, met ? "ok" : "SHORT");
  row += note.empty() ? "\n" : fmt::format("  {}\n", note);
  fmt::print("{}", row);
  std::fflush(stdout);
  if (!kTableFile.empty()) File::OpenForAppend(kTableFile).Write(row);
}

// The medians of interleaved runs, with both spreads in the note.
inline void Report(std::string_view what, const Runs& ours, std::string_view unit, std::string_view peer,
                   const Runs& theirs, Goal goal) {
  Report(what, ours.Median(), unit, peer, theirs.Median(), goal,
         fmt::format("median of {}; runs {} against {}", ours.size(), ours.Spread(), theirs.Spread()));
}

inline void ReportBelow(std::string_view what, double ours, std::string_view unit, double limit) {
  Report(what, ours, unit, "the limit", limit, AtMost(1));
}

inline void ReportBelow(std::string_view what, const Runs& ours, std::string_view unit, double limit) {
  Report(what, ours.Median(), unit, "the limit", limit, AtMost(1),
         fmt::format("median of {}; runs {}", ours.size(), ours.Spread()));
}

}  // namespace orvane::bench
