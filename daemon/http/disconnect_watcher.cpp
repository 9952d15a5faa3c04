#include "http/disconnect_watcher.h"

#include <poll.h>
#include <sys/epoll.h>

namespace orvane::http {
namespace {

bool halfClosed(int socket) {
  pollfd polled{socket, POLLRDHUP, 0};
  return ::poll(&polled, 1, 0) == 1 && (polled.revents & (POLLRDHUP | POLLHUP));
}

}  // namespace

DisconnectWatcher::DisconnectWatcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!epoll_) ThrowErrno("epoll_create");
  task_.Go("http watcher", [this](const Context& ctx) { run(ctx); });
}

Permit DisconnectWatcher::Watch(int socket, const Latch& gone, bool half_close) {
  auto watches = watches_.Lock();
  const uint64_t id = watches->next_id++;
  // EPOLLHUP and EPOLLERR, always reported, come only when both directions are down.
  epoll_event event{.events = EPOLLONESHOT | (half_close ? EPOLLRDHUP : 0u), .data = {.u64 = id}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, socket, &event) < 0) ThrowErrno("epoll_ctl");
  watches->latches.emplace(id, gone);
  return MakePermit([this, socket, id] {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, socket, nullptr);
    watches_.Lock()->latches.erase(id);
  });
}

Permit DisconnectWatcher::ProbeWhenHalfClosed(int socket, std::function<void()> probe) {
  uint64_t id = 0;
  bool sooner = false;
  {
    auto watches = watches_.Lock();
    id = watches->next_id++;
    const Instant now = MonotonicNow();
    const Probe& added = watches->probes.emplace(id, Probe{socket, std::move(probe), now}).first->second;
    watches->schedule.emplace(added.due(), id);
    watches->last_added = now;
    // As a rule the watcher already wakes sooner, for a probe that began before or to look again: then it need not be
    // told. One that is awake looks at the schedule before it sleeps again.
    sooner = added.due() < watches->wakes_by;
  }
  if (sooner) probes_changed_.Ring();
  return MakePermit([this, id] {
    const std::lock_guard probing(probing_);
    auto watches = watches_.Lock();
    const auto found = watches->probes.find(id);
    if (found->second.next < std::size(kProbeTimes)) watches->schedule.erase({found->second.due(), id});
    watches->probes.erase(found);
  });
}

std::optional<Instant> DisconnectWatcher::nextWake() {
  auto watches = watches_.Lock();
  Instant wake = watches->schedule.empty() ? Instant::max() : watches->schedule.begin()->first;
  if (const Instant now = MonotonicNow(); watches->last_added > now - kKeepWaking) {
    wake = std::min(wake, now + kProbeTimes[0]);
  }
  watches->wakes_by = wake;
  if (wake == Instant::max()) return std::nullopt;
  return wake;
}

void DisconnectWatcher::probeDue() {
  const std::lock_guard probing(probing_);
  std::vector<const Probe*> due;
  {
    auto watches = watches_.Lock();
    const Instant now = MonotonicNow();
    auto& schedule = watches->schedule;
    while (!schedule.empty() && schedule.begin()->first <= now + kProbeSlack) {
      const uint64_t id = schedule.begin()->second;
      schedule.erase(schedule.begin());
      Probe& probe = watches->probes.at(id);
      // One probe for the times that a busy watcher let pass.
      while (probe.next < std::size(kProbeTimes) && probe.due() <= now + kProbeSlack) ++probe.next;
      if (probe.next < std::size(kProbeTimes)) schedule.emplace(probe.due(), id);
      due.push_back(&probe);
    }
  }
  // Entries are erased only under probing_, so these stay as they are; each call takes a lock of its owner's.
  for (const Probe* probe : due) {
    if (halfClosed(probe->socket)) probe->send();
  }
}

void DisconnectWatcher::run(const Context& ctx) {
  for (;;) {
    const std::optional<Instant> due = nextWake();
    pollfd polled[] = {{epoll_.get(), POLLIN, 0}, {probes_changed_.fd(), POLLIN, 0}};
    if (!Poll(due ? ctx.WithDeadline(*due) : ctx, polled)) {
      if (ctx.Done()) return;
      probeDue();
      continue;
    }
    probes_changed_.Answer();
    for (epoll_event event; ::epoll_wait(epoll_.get(), &event, 1, 0) == 1;) {
      auto watch = watches_.Lock()->latches.extract(uint64_t{event.data.u64});
      if (watch) watch.mapped().Set();
    }
  }
}

}  // namespace orvane::http
