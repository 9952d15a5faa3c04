#include "node/host_sampler.h"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "base/files.h"

namespace orvane::node {
namespace {

constexpr Duration kCacheTTL = 1s;
constexpr double kClockTicks = 100;
constexpr double kPsiWarning = 10, kPsiCritical = 40;

std::map<std::string, uint64_t> meminfo() {
  std::map<std::string, uint64_t> values;
  const std::string text = TryReadFile("/proc/meminfo").value_or("");
  for (const std::string_view line : Split(text, "\n")) {
    const Halves pair = Cut(line, ":");
    const auto words = Words(pair.after);
    if (!words.empty()) values[std::string(pair.before)] = ParseInt<uint64_t>(words[0]).value_or(0) * 1024;
  }
  return values;
}

}  // namespace

std::optional<Proc> ParseProcStat(std::string_view line, uint64_t& ticks, uint64_t page_size) {
  const size_t open = line.find('('), close = line.rfind(')');
  if (open == line.npos || close == line.npos || close < open) return std::nullopt;
  const auto pid = ParseInt<int>(Trim(line.substr(0, open)));
  if (!pid) return std::nullopt;
  const auto fields = Words(line.substr(close + 1));
  if (fields.size() < 22) return std::nullopt;
  const auto ppid = ParseInt<int>(fields[1]);
  const auto user = ParseInt<uint64_t>(fields[11]), system = ParseInt<uint64_t>(fields[12]);
  const auto rss = ParseInt<int64_t>(fields[21]);
  if (!ppid || !user || !system || !rss) return std::nullopt;
  ticks = *user + *system;
  return Proc{.pid = *pid, .ppid = *ppid, .rss = static_cast<uint64_t>(std::max<int64_t>(*rss, 0)) * page_size};
}

api::MemoryPressure ParseMemoryPressure(std::string_view text) {
  for (const std::string_view line : Split(text, "\n")) {
    if (!line.starts_with("some ")) continue;
    for (const std::string_view field : Words(line)) {
      if (!field.starts_with("avg10=")) continue;
      const auto value = ParseDouble(field.substr(6));
      if (!value) return api::MEMORY_PRESSURE_UNSPECIFIED;
      if (*value >= kPsiCritical) return api::MEMORY_PRESSURE_CRITICAL;
      return *value >= kPsiWarning ? api::MEMORY_PRESSURE_WARNING : api::MEMORY_PRESSURE_NORMAL;
    }
  }
  return api::MEMORY_PRESSURE_UNSPECIFIED;
}

std::vector<api::SessionResources> Aggregate(const std::vector<Proc>& procs,
                                             const std::map<std::string, pid_t>& roots) {
  std::map<int, const Proc*> by_pid;
  std::map<int, std::vector<int>> children;
  for (const Proc& proc : procs) {
    by_pid[proc.pid] = &proc;
    if (proc.ppid != proc.pid) children[proc.ppid].push_back(proc.pid);
  }
  std::vector<api::SessionResources> result;
  for (const auto& [id, root] : roots) {  // a map, so sorted by window id
    if (!by_pid.contains(root)) continue;
    api::SessionResources& resources = result.emplace_back();
    resources.set_session_id(id);
    std::set<int> seen;
    std::vector<int> stack = {root};
    while (!stack.empty()) {
      const int pid = stack.back();
      stack.pop_back();
      if (!seen.insert(pid).second || !by_pid.contains(pid)) continue;
      const Proc& proc = *by_pid[pid];
      resources.set_rss(resources.rss() + proc.rss);
      resources.set_cpu_percent(resources.cpu_percent() + proc.cpu);
      resources.set_processes(resources.processes() + 1);
      for (const int child : children[pid]) stack.push_back(child);
    }
  }
  return result;
}

std::pair<api::HostSnapshot, std::vector<Proc>> HostSampler::Snapshot() {
  auto state = state_.Lock();
  if (state->at && MonotonicNow() - *state->at < kCacheTTL) return {state->host, state->procs};
  state->procs = readProcs(*state);
  state->host = readHost(*state);
  for (const Proc& proc : state->procs) {
    if (proc.pid == ::getpid()) state->host.set_daemon_rss(proc.rss);
  }
  state->at = MonotonicNow();
  return {state->host, state->procs};
}

std::vector<Proc> HostSampler::readProcs(State& state) {
  const std::vector<Path> paths = Glob("/proc", "[0-9]*/stat");
  const Instant now = MonotonicNow();
  const double elapsed = Seconds(now - state.cpu_at);
  const uint64_t page_size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  std::map<int, uint64_t> ticks;
  std::vector<Proc> procs;
  for (const Path& path : paths) {
    const auto line = TryReadFile(path, 4096);
    uint64_t used = 0;
    auto proc = line ? ParseProcStat(*line, used, page_size) : std::nullopt;
    if (!proc) continue;
    ticks[proc->pid] = used;
    if (const auto before = state.ticks.find(proc->pid);
        before != state.ticks.end() && elapsed > 0 && used >= before->second) {
      proc->cpu = static_cast<double>(used - before->second) / kClockTicks / elapsed * 100;
    }
    procs.push_back(*proc);
  }
  state.cpu_at = now;
  state.ticks = std::move(ticks);
  return procs;
}

api::HostSnapshot HostSampler::readHost(State& state) {
  api::HostSnapshot host;
  host.set_cpu_cores(static_cast<uint32_t>(std::max(::sysconf(_SC_NPROCESSORS_ONLN), 1L)));
  if (const auto line = TryReadFile("/proc/stat", 64 * KiB)) {
    const auto words = Words(Cut(*line, "\n").before);
    uint64_t total = 0, idle = 0;
    for (size_t i = 1; i < words.size(); ++i) {
      const uint64_t value = ParseInt<uint64_t>(words[i]).value_or(0);
      total += value;
      if (i == 4 || i == 5) idle += value;  // idle and iowait
    }
    const uint64_t busy = total - idle;
    if (state.host_total > 0 && total > state.host_total) {
      host.set_cpu_percent(static_cast<double>(busy - std::min(busy, state.host_busy)) /
                           static_cast<double>(total - state.host_total) * 100);
    }
    state.host_busy = busy;
    state.host_total = total;
  }
  double loads[3] = {};
  if (::getloadavg(loads, 3) == 3) {
    host.set_load1(loads[0]);
    host.set_load5(loads[1]);
    host.set_load15(loads[2]);
  }
  const auto memory = meminfo();
  const auto value = [&](const char* key) { return memory.contains(key) ? memory.at(key) : 0; };
  host.set_mem_total(value("MemTotal"));
  if (value("MemAvailable") < value("MemTotal")) host.set_mem_app(value("MemTotal") - value("MemAvailable"));
  host.set_swap_total(value("SwapTotal"));
  if (value("SwapFree") < value("SwapTotal")) host.set_swap_used(value("SwapTotal") - value("SwapFree"));
  host.set_mem_pressure(ParseMemoryPressure(TryReadFile("/proc/pressure/memory").value_or("")));
  if (struct statvfs fs; !disk_path_.empty() && ::statvfs(disk_path_.c_str(), &fs) == 0) {
    host.set_disk_free(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize);
    host.set_disk_total(static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize);
  }
  host.set_thermal(api::THERMAL_STATE_UNSPECIFIED);
  host.set_battery_percent(-1);
  if (struct sysinfo info; ::sysinfo(&info) == 0) host.set_uptime_sec(static_cast<uint64_t>(info.uptime));
  return host;
}

}  // namespace orvane::node
