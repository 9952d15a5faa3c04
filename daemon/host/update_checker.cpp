/*
 * Fetches a manifest, validates it, compares its version with the running one and keeps the result
 * in a locked state. Run only repeats Check, where a minimum gap between attempts limits the
 * requests. The lock is not held during a request, so Status need not wait for the network.
 */
#include "host/update_checker.h"

#include "base/log.h"

namespace orvane::host {
namespace {

constexpr Duration kFirstDelay = 20s, kCheckInterval = 6h, kMinCheckGap = 10s;
constexpr Duration kRequestLimit = 15s;
constexpr size_t kMaxManifestBytes = 64 * KiB, kMaxNotesBytes = 2000;

// Its members compare in the order of precedence.
struct Version {
  std::vector<uint64_t> core;
  // False is less than true, so 1.2.3-rc comes before 1.2.3.
  bool released = true;
  std::vector<std::variant<uint64_t, std::string>> pre_release;  // a number is lower than a word

  auto operator<=>(const Version&) const = default;
};

std::optional<Version> parseVersion(std::string_view text) {
  // The build part is cut off first, as a hyphen may stand in it: 1.2.3+a-b is a release.
  const auto [core, pre_release, has_pre_release] = Cut(Cut(TrimPrefix(Trim(text), "v"), "+").before, "-");
  Version version{.released = !has_pre_release};
  for (const std::string_view part : Split(core, ".")) {
    const auto number = ParseInt<uint64_t>(part);
    if (!number) return std::nullopt;
    version.core.push_back(*number);
  }
  if (version.core.size() != 3 || (has_pre_release && pre_release.empty())) return std::nullopt;
  for (const std::string_view part : Split(pre_release, ".")) {
    const auto number = ParseInt<uint64_t>(part);
    // Kept as a number, so that rc.10 comes after rc.2; as words they would compare the other way
    // round.
    number ? version.pre_release.emplace_back(*number) : version.pre_release.emplace_back(std::string(part));
  }
  return version;
}

}  // namespace

void Manifest::Fields(json::Fields& field) {
  field("version", version);
  field("url", url);
  field("sha256", sha256);
  field("notes", notes);
  field("notes_url", notes_url);
}

Manifest Manifest::Parse(std::string_view text) {
  auto manifest = Wrapping("manifest", [&] { return json::Decode<Manifest>(text); });
  manifest.version = std::string(TrimPrefix(Trim(manifest.version), "v"));
  if (!parseVersion(manifest.version)) throw Error("manifest: bad version {}", Quote(manifest.version));
  if (!manifest.url.starts_with("https://")) throw Error("manifest: download url must be https");
  // A bad address for the notes is dropped and does not fail the manifest, unlike a bad download
  // address.
  if (!manifest.notes_url.starts_with("https://")) manifest.notes_url.clear();
  manifest.notes.resize(FirstBytes(manifest.notes, kMaxNotesBytes).size());
  return manifest;
}

bool Newer(std::string_view a, std::string_view b) {
  const auto first = parseVersion(a), second = parseVersion(b);
  // Versions that differ only in their build part are equal, so neither is newer.
  return first && second && *first > *second;
}

UpdateStatus UpdateChecker::Status() const {
  // The lock lasts for this statement only, so brew() runs outside it.
  UpdateStatus status = state_.Lock()->status;
  status.current = options_.current;
  status.disabled = options_.disabled;
  status.installed_brew = options_.brew();
  return status;
}

UpdateStatus UpdateChecker::Check(const Context& ctx) {
  if (options_.disabled || !claimAttempt()) return Status();
  try {
    const Manifest latest = fetch(ctx);
    const bool available = Newer(latest.version, options_.current);
    // Released at the end of the try block, before Status locks the state again.
    const auto state = state_.Lock();
    if (available && latest.version != state->status.latest.version) {
      log::Info("appupdate: доступна новая версия", "current", options_.current, "latest", latest.version);
    }
    state->status = {.latest = latest, .available = available, .checked_at = options_.clock->Now()};
  } catch (const Error& error) {
    // Only the error changes, so an update found earlier stays available.
    state_.Lock()->status.error = error.message();
    log::Debug("appupdate: манифест недоступен", "url", options_.url, "err", error);
  }
  return Status();
}

void UpdateChecker::Run(const Context& ctx) {
  for (Duration wait = kFirstDelay; !options_.disabled && options_.clock->Sleep(ctx, wait); wait = kCheckInterval) {
    Check(ctx);
  }
}

bool UpdateChecker::claimAttempt() {
  const Instant now = options_.clock->Monotonic();
  const auto state = state_.Lock();
  if (state->last_try && now - *state->last_try < kMinCheckGap) return false;
  // Noted before the request is made, so a failed one counts too, and of two callers at once only
  // one asks.
  state->last_try = now;
  return true;
}

Manifest UpdateChecker::fetch(const Context& ctx) const {
  // One limit covers the request and the reading of its body together.
  const Context limit = ctx.WithTimeout(kRequestLimit);
  const http::Headers headers = {{"User-Agent", "orvaned/" + options_.current}, {"Accept", "application/json"}};
  auto response = http_.Do(limit, {.url = options_.url, .headers = headers});
  if (response.status != 200) throw Error("manifest: HTTP {}", response.status);
  return Manifest::Parse(ReadAll(limit, response, kMaxManifestBytes));
}

}  // namespace orvane::host
