#include "remote/ports/scanner.h"

#include <arpa/inet.h>
#include <unistd.h>

#include "base/collections.h"
#include "base/files.h"
#include "base/io.h"
#include "base/net.h"
#include "base/text.h"

namespace orvane::remote {
namespace {

constexpr Duration kCacheLife = 2s;
// A line of the kernel's socket tables is 150 bytes; a longer one is nothing that we read.
constexpr size_t kMaxTableLine = 1 * KiB;

struct ListenSocket {
  uint16_t port;
  std::string host;  // the loopback address that reaches it
};
using Sockets = std::map<uint64_t, ListenSocket>;  // by inode

// The kernel prints an address as 32-bit words in the host's byte order.
std::optional<std::string> dialTarget(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  in6_addr address{};
  for (size_t word = 0; word < hex.size() / 8; ++word) {
    const auto value = ParseInt<uint32_t>(hex.substr(8 * word, 8), 16);
    if (!value) return std::nullopt;
    address.s6_addr32[word] = *value;
  }
  if (hex.size() == 32 && !IN6_IS_ADDR_V4MAPPED(&address)) {
    return IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address) ? std::optional("::1") : std::nullopt;
  }
  const uint32_t v4 = ntohl(address.s6_addr32[hex.size() == 32 ? 3 : 0]);
  if (v4 == 0) return "127.0.0.1";
  if (v4 >> 24 != 127) return std::nullopt;
  return fmt::format("127.{}.{}.{}", v4 >> 16 & 0xFF, v4 >> 8 & 0xFF, v4 & 0xFF);
}

// Calls `visit` with each line of a socket table. A busy machine's table holds megabytes of connections, read anew
// every few seconds, so it is read a line at a time rather than whole.
void eachLine(const Path& table, const std::function<void(std::string_view)>& visit) {
  try {
    auto file = File::OpenRegular(table);
    if (!file) return;
    BufferedReader reader(*file);
    while (const auto line = reader.ReadLine({}, kMaxTableLine)) {
      if (!line->too_long) visit(line->text);
    }
  } catch (const Error&) {
    // Processes come and go, and so may the table.
  }
}

Sockets listeningSockets(const Path& proc, const std::set<uint16_t>& excluded) {
  Sockets sockets;
  for (const char* name : {"net/tcp", "net/tcp6"}) {
    eachLine(proc / name, [&](std::string_view line) {
      if (!Contains(line, " 0A ")) return;  // most lines are connections
      const auto fields = Words(line);
      if (fields.size() < 10 || fields[3] != "0A") return;
      const Halves local = Cut(fields[1], ":");
      const auto host = dialTarget(local.before);
      const uint16_t port = ParseInt<uint16_t>(local.after, 16).value_or(0);
      const uint64_t inode = ParseInt<uint64_t>(fields[9]).value_or(0);
      if (host && port != 0 && inode != 0 && !excluded.contains(port)) sockets[inode] = {port, *host};
    });
  }
  return sockets;
}

class ProcessTable {
 public:
  explicit ProcessTable(const Path& proc) : proc_(proc) {
    for (const DirEntry& entry : TryListDir(proc)) {
      if (const auto pid = ParseInt<pid_t>(entry.name)) add(*pid, TryReadFile(entry.path / "stat").value_or(""));
    }
  }

  // Each of `sockets` that a process from `root` down holds, with the process's name; parents come first. The daemon
  // and what lies below it belong to no window.
  void Visit(pid_t root, const Sockets& sockets,
             const std::function<void(const ListenSocket&, const std::string& process)>& visit) const {
    std::set<pid_t> seen = {::getpid()};
    for (std::vector<pid_t> stack = {root}; !stack.empty();) {
      const pid_t pid = stack.back();
      stack.pop_back();
      if (!names_.contains(pid) || !seen.insert(pid).second) continue;
      for (const DirEntry& descriptor : TryListDir(proc_ / std::to_string(pid) / "fd")) {
        if (const ListenSocket* socket = Find(sockets, socketInode(descriptor.path))) visit(*socket, names_.at(pid));
      }
      Append(stack, ValueOr(children_, pid));
    }
  }

 private:
  // "<pid> (<name>) <state> <parent> ...", where the name may hold anything.
  void add(pid_t pid, std::string_view stat) {
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (close == stat.npos || open > close) return;
    const auto rest = Words(stat.substr(close + 1, 32));
    const auto parent = rest.size() < 2 ? std::nullopt : ParseInt<pid_t>(rest[1]);
    if (!parent) return;
    names_[pid] = RepairUtf8(stat.substr(open + 1, close - open - 1));
    children_[*parent].push_back(pid);
  }

  static uint64_t socketInode(const Path& descriptor) {
    const std::string link = ReadLink(descriptor).value_or("");
    if (!link.starts_with("socket:[")) return 0;
    return ParseInt<uint64_t>(TrimSuffix(TrimPrefix(link, "socket:["), "]")).value_or(0);
  }

  const Path& proc_;
  std::map<pid_t, std::string> names_;
  std::map<pid_t, std::vector<pid_t>> children_;
};

}  // namespace

void Scanner::Exclude(uint16_t port) {
  excluded_.Lock()->insert(port);
  cache_.Lock()->scanned_at.reset();
}

std::vector<ListeningPort> Scanner::PortsOf(const std::string& window_id, const std::function<Roots()>& roots) {
  const auto cache = cache_.Lock();
  if (!cache->scanned_at || clock_.Monotonic() - *cache->scanned_at >= kCacheLife) *cache = scan(roots());
  return ValueOr(cache->ports, window_id);
}

Scanner::Cache Scanner::scan(const Roots& roots) const {
  Cache found;
  if (const Sockets sockets = listeningSockets(proc_, excluded_.Copy()); !sockets.empty() && !roots.empty()) {
    const ProcessTable processes(proc_);
    for (const auto& [window_id, root] : roots) {
      std::map<uint16_t, std::string> holders;
      processes.Visit(root, sockets, [&](const auto& socket, const auto& name) { holders.emplace(socket.port, name); });
      for (const auto& [port, process] : holders) found.ports[window_id].push_back({port, process});
    }
  }
  found.scanned_at = clock_.Monotonic();
  return found;
}

std::optional<std::string> Scanner::ListenAddr(pid_t root, uint16_t port) const {
  Sockets sockets = listeningSockets(proc_, excluded_.Copy());
  std::erase_if(sockets, [&](const auto& entry) { return entry.second.port != port; });
  if (sockets.empty()) return std::nullopt;
  std::string host;
  ProcessTable(proc_).Visit(root, sockets, [&](const ListenSocket& socket, const std::string&) {
    if (host.empty() || host == "::1") host = socket.host;
  });
  return host.empty() ? std::nullopt : std::optional(JoinHostPort(host, std::to_string(port)));
}

}  // namespace orvane::remote
