#include "http/disconnect_watcher.h"

#include <sys/epoll.h>

namespace orvane::http {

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

void DisconnectWatcher::run(const Context& ctx) {
  while (Poll(ctx, epoll_.get(), POLLIN)) {
    for (epoll_event event; ::epoll_wait(epoll_.get(), &event, 1, 0) == 1;) {
      auto watch = watches_.Lock()->latches.extract(uint64_t{event.data.u64});
      if (watch) watch.mapped().Set();
    }
  }
}

}  // namespace orvane::http
