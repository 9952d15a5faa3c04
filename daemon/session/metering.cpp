#include "session/metering.h"

#include "base/crypto.h"
#include "base/log.h"

namespace orvane::session {
namespace {

constexpr Duration kCacheProxyStopGrace = 2s;

}  // namespace

Metering::Metering(const Path& data_dir, std::string version)
    : data_dir_(data_dir), version_(std::move(version)), install_id_(metering::ResolveInstallID(data_dir)) {
  OpenStores();
}

Metering::~Metering() { CloseStores(Timeout(kCacheProxyStopGrace)); }

void Metering::OpenStores() {
  const std::lock_guard lock(stores_);
  if (*sink_.Lock()) return;
  std::shared_ptr<metering::Sink> sink = metering::Sink::Open(install_id_, data_dir_);
  if (!sink) return;
  *sink_.Lock() = std::move(sink);
  try {
    *stats_.Lock() = std::make_shared<metering::StatsReader>(data_dir_);
  } catch (const Error& error) {
    log::Warn("analytics: статистика недоступна", "err", error);
  }
  cleaner_ = metering::Cleaner::Start(data_dir_);
  sender_ = metering::Sender::Start(install_id_, data_dir_, version_);
}

void Metering::CloseStores(const Context& ctx) {
  const std::lock_guard lock(stores_);
  if (const auto sink = std::exchange(*sink_.Lock(), nullptr)) sink->Close();
  stats_.Lock()->reset();
  cleaner_.reset();
  if (sender_) sender_->Close(ctx);
  sender_.reset();
}

metering::Store* Metering::store() const {
  const auto sink = sink_.Copy();
  return sink ? sink->store() : nullptr;
}

void Metering::Record(metering::Event event) {
  if (const auto sink = sink_.Copy()) sink->Record(std::move(event));
}

WindowUsage::Recorder Metering::UsageRecorder() {
  return [this](const Sess& window, const Path& transcript, const agents::UsageDelta& delta) {
    metering::TokenUsageEvent event{WindowAttrs(install_id_, window)};
    event.ts = delta.ts == Time{} ? Now() : delta.ts;
    event.dedup_key = window.ID() + "|" + delta.key;
    if (!delta.key.empty()) event.answer_key = Sha256Hex(fmt::format("{}\n{}", transcript.native(), delta.key));
    event.model = delta.model;
    event.input = delta.input;
    event.output = delta.output;
    event.cache_read = delta.cache_read;
    event.cache_write = delta.cache_write;
    event.cache_write_5m = delta.cache_write_5m;
    event.cache_write_1h = delta.cache_write_1h;
    event.messages = delta.messages;
    Record(std::move(event));
  };
}

void Metering::StartProxy(WindowEnv& env, int inherited_fd, Hooks hooks) {
  hooks_ = std::move(hooks);
  Fd inherited(inherited_fd);  // closed here unless the proxy takes it
  if (IsOffWord(Trim(GetEnv("ORVANE_CACHE_PROXY")))) {
    return log::Info("cacheproxy: выключен", "env", "ORVANE_CACHE_PROXY");
  }
  if (inherited) {
    try {
      serveProxy(env, Listener(std::move(inherited)));
      if (proxy_.Lock()->get()) return;
    } catch (const Error& error) {
      log::Warn("cacheproxy: унаследованный сокет не принят, слушаю заново", "err", error);
    }
  }
  const uint16_t port = metering::CacheProxyPort();
  Listener listener;
  try {
    listener = Listener::Tcp(fmt::format("127.0.0.1:{}", port));
  } catch (const Error& error) {
    return log::Warn("cacheproxy: не поднят, окна пойдут напрямую", "port", port, "err", error);
  }
  serveProxy(env, std::move(listener));
}

void Metering::serveProxy(WindowEnv& env, Listener listener) {
  Url upstream;
  try {
    upstream = metering::CacheProxyUpstream();
  } catch (const Error& error) {
    return log::Warn("cacheproxy: не поднят, окна пойдут напрямую", "err", error);
  }
  const std::string address = listener.Address();
  try {
    metering::CacheProxyOptions options{.on_limits = hooks_.on_limits,
                                        .on_session = hooks_.on_session,
                                        .on_answer = hooks_.on_answer,
                                        .on_served = hooks_.on_served};
    auto proxy = std::make_shared<metering::CacheProxy>(data_dir_, std::move(listener), upstream, std::move(options));
    env.SetCacheProxyURL(proxy->URL());
    log::Info("cacheproxy: наблюдатель кэша поднят", "url", proxy->URL(), "upstream", upstream.ToString(), "log",
              metering::kJournalName);
    *proxy_.Lock() = std::move(proxy);
  } catch (const Error& error) {
    log::Warn("cacheproxy: не поднят, окна пойдут напрямую", "addr", address, "err", error);
  }
}

int Metering::DetachProxy(const Context& ctx, WindowEnv& env, Thaw& thaw) {
  std::shared_ptr<metering::CacheProxy> proxy = std::exchange(*proxy_.Lock(), nullptr);
  if (!proxy) return -1;
  Fd fd;
  try {
    fd = proxy->Detach(ctx);
  } catch (const Error& error) {
    log::Warn("cacheproxy: сокет не передан новому образу", "err", error);
    *proxy_.Lock() = std::move(proxy);
    return -1;
  }
  proxy.reset();
  const int raw = fd.Release();
  // A rollback serves the same socket again; after the exec the next image owns it.
  thaw.Add(MakePermit([this, &env, raw] {
    log::TryOrWarn([&] { serveProxy(env, Listener(Fd(raw))); }, "cacheproxy: не возобновлён");
  }));
  return raw;
}

void Metering::StopProxy(const Context& ctx) {
  if (const auto proxy = proxy_.Copy()) {
    Try([&] { proxy->Close(ctx); });
  }
}

void LifecycleRecorder::WindowStarted(const SessPtr& window) {
  usage_.WindowStarted(window);
  commands_.WindowStarted(*window);
  emit(*window, false, 0);
}

void LifecycleRecorder::WindowEnded(const SessPtr& window) {
  const int64_t turns = usage_.Finalize(*window);
  commands_.Finalize(*window);
  emit(*window, true, turns);
}

void LifecycleRecorder::emit(const Sess& window, bool finalized, int64_t turns) {
  metering::SessionLifecycleEvent event{WindowAttrs(metering_.InstallID(), window)};
  event.ts = Now();
  event.created_at = window.CreatedAt() == Time{} ? event.ts : window.CreatedAt();
  event.window_type = static_cast<int>(window.WindowType());
  event.active_from = event.active_to = event.created_at;
  event.finalized = finalized;
  if (finalized) {
    event.exited_at = event.active_to = event.ts;
    event.exit_code = window.ExitCode();
    if (const auto cause = window.ExitCause()) event.reason = cause->message();
    event.turns = turns;
  }
  metering_.Record(std::move(event));
}

}  // namespace orvane::session
