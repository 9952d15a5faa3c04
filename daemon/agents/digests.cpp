/*
 * Keeps an entry for each pair of transcript and digest path, and rebuilds the digest in a
 * background task when the transcript has changed. A request takes the info already stored, claims
 * the entry if a build is due and hands Refresh to the task group, so it does not wait for the
 * build. What callers read of an entry is under its lock, while the reading progress belongs to
 * whoever holds the claim.
 */
#include "agents/digests.h"

#include "agents/digest/render.h"
#include "agents/digest/text.h"
#include "agents/transcript/files.h"
#include "base/log.h"
#include "base/regex.h"

namespace orvane::agents {
namespace {

constexpr Duration kMinBuildInterval = 5s, kSweepInterval = 1min, kIdleLifetime = 30min;

// Searches from the end, and is empty when that role has no turn yet.
std::string lastText(const std::vector<Turn>& turns, Turn::Role role) {
  const auto last = std::find_if(turns.rbegin(), turns.rend(), [&](const Turn& turn) { return turn.role == role; });
  return last == turns.rend() ? "" : CapHint(last->text);
}

}  // namespace

// The digest of one transcript, with the conversation read so far.
class Digests::Entry {
 public:
  Entry(const Agent& agent, std::string cwd, std::string session_id, Path transcript, Path output)
      : agent_(agent),
        cwd_(std::move(cwd)),
        session_id_(std::move(session_id)),
        transcript_(std::move(transcript)),
        output_(std::move(output)) {}

  DigestInfo info() const { return state_.Lock()->info; }
  bool building() const { return state_.Lock()->building; }

  // True when a build is due. The caller must then run Refresh, or Release.
  bool Claim(const FileStamp& stamp, Instant now) {
    // One lock covers both the test and the marking, so two callers cannot claim the same build.
    const auto state = state_.Lock();
    if (state->building || state->tried == stamp || (state->tried && now - state->tried_at < kMinBuildInterval)) {
      return false;
    }
    // Noted before the build, so a failed one is not repeated for the same stamp. A change that is
    // refused within the interval is not noted, and a later request still finds it new.
    state->tried = stamp;
    state->tried_at = now;
    return state->building = true;
  }

  void Release() { state_.Lock()->building = false; }

  void Refresh(const FileStamp& stamp, Time now) {
    const auto error = Try([&] {
      // Builds without holding the lock, so the previous info stays readable meanwhile.
      DigestInfo info = build(stamp, now);
      state_.Lock()->info = std::move(info);
    });
    if (error) {
      // The failure may have come after turns were added but before the offset moved, and reading
      // on from there would add them twice. The next build starts from the beginning.
      progress_.reset();
      // The message is Russian for "the build failed", and digests_test.cpp looks for it.
      log::Warn("digest: сборка не удалась", "agent", agent_.Bin(), "id", session_id_, "err", *error);
    }
    // Comes last, because from here on another task may claim the entry and use progress_.
    Release();
  }

 private:
  struct State {
    DigestInfo info;
    bool building = false;
    std::optional<FileStamp> tried;  // the transcript at the last build, whether that worked or not
    Instant tried_at;
  };
  struct Progress {
    Conversation conversation;
    uint64_t offset = 0;
  };

  DigestInfo build(const FileStamp& stamp, Time now) {
    // Transcripts are taken to grow at the end, so only one that is shorter than the offset is
    // read from the start again.
    if (!progress_ || stamp.size < progress_->offset) {
      progress_ = Progress{};
      progress_->conversation.cwd = cwd_;
    }
    auto& [conversation, offset] = *progress_;
    offset = agent_.As<DigestReader>()->ReadDigest(transcript_, offset, conversation);
    const std::string text = RenderDigest(
        conversation, {agent_.Bin(), agent_.SessionTitle(cwd_, session_id_), cwd_, transcript_, stamp.size, now});
    WriteFileAtomic(output_, text, {.make_dirs = true});
    const std::vector<Turn> turns = conversation.Snapshot();
    return {output_, std::ssize(text), lastText(turns, Turn::Role::kUser), lastText(turns, Turn::Role::kAssistant)};
  }

  // Held by reference, so the agent must outlive the entry and its builds.
  const Agent& agent_;
  const std::string cwd_, session_id_;
  const Path transcript_, output_;
  Guarded<State> state_;
  std::optional<Progress> progress_;  // belongs to the one build under way
};

DigestInfo Digests::DigestFor(const Agent& agent, const std::string& cwd, const std::string& session_id,
                              const Path& transcript) {
  if (!agent.As<DigestReader>() || transcript.empty() || session_id.empty() || directory_.empty()) return {};
  const std::shared_ptr<Entry> entry = entryFor(agent, cwd, session_id, transcript);
  // Read before the claim, so the build started below does not change this answer.
  const DigestInfo info = entry->info();
  if (const auto stamp = StampOf(transcript); stamp && entry->Claim(*stamp, clock_.Monotonic())) {
    const auto refresh = [entry, stamp, now = clock_.Now()](const Context&) { entry->Refresh(*stamp, now); };
    // If the task does not start, nothing else would clear the building flag, and the entry could
    // not be claimed again.
    if (Try([&] { builds_.Go("digest", refresh); })) entry->Release();
  }
  return info;
}

Path Digests::DigestPathFor(std::string_view bin, std::string_view session_id) const {
  // Each run of other characters, slashes included, becomes one underscore, which keeps the name a
  // single path component: claude with the id a/ b gives digest-claude-a_b.md.
  static const Regex unsafe("[^0-9A-Za-z._-]+");
  if (directory_.empty() || session_id.empty()) return {};
  return directory_ / unsafe.ReplaceAll(RepairUtf8(fmt::format("digest-{}-{}.md", bin, session_id)), "_");
}

std::shared_ptr<Digests::Entry> Digests::entryFor(const Agent& agent, const std::string& cwd,
                                                  const std::string& session_id, const Path& transcript) {
  const Path output = DigestPathFor(agent.Bin(), session_id);
  const Instant now = clock_.Monotonic();
  const auto cache = cache_.Lock();
  if (now > cache->next_sweep) {
    cache->next_sweep = now + kSweepInterval;
    // An entry that is building stays, or a second one for the same paths could write the file at
    // the same time. The sweep precedes the lookup, so a request may drop the very entry that it
    // asks for and start afresh.
    std::erase_if(cache->entries, [&](const auto& item) {
      return now - item.second.last_used > kIdleLifetime && !item.second.entry->building();
    });
  }
  Cached& cached = cache->entries[{transcript, output}];
  if (!cached.entry) cached.entry = std::make_shared<Entry>(agent, cwd, session_id, transcript, output);
  cached.last_used = now;
  return cached.entry;
}

}  // namespace orvane::agents
