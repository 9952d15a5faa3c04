/*
 * Turns the growing output of a run into a short list of labelled moments. Observe keeps one
 * Progress for each run id and reads on from the offset where the last call stopped; Consume cuts
 * the new bytes into lines and lets the agent's parser label them. The map is locked just to find
 * the entry, and the reading is done under the lock of that one run. The shared pointer keeps an
 * entry alive when Forget drops it meanwhile.
 */
#include "runs/activity.h"

#include "agents/headless.h"
#include "base/files.h"

namespace orvane::runs {
namespace {

constexpr size_t kRecentLines = 60;
constexpr size_t kReadBytes = 4 * MiB;
constexpr size_t kMaxLineBytes = 32 * MiB;  // the start of a longer line is dropped, so that it tells nothing

}  // namespace

std::string Activity::Log(const RunDir& dir, int64_t started_at_ms, size_t max_bytes) const {
  std::string text;
  for (const Line& line : recent) {
    // A line noticed before the start counts as 0:00; one 125000 ms after it prints as [2:05].
    const int64_t seconds = std::max<int64_t>(0, (line.at_ms - started_at_ms) / 1000);
    text += fmt::format("[{}:{:02}] {}\n", seconds / 60, seconds % 60, line.label);
  }
  if (const std::string errors = ReadTail(dir.run_log(), max_bytes); !IsBlank(errors))
    text += "--- stderr ---\n" + errors;
  return std::string(LastBytes(text, max_bytes));
}

void ActivityTracker::Progress::Consume(std::string_view bytes, const agents::ActivityParser& parser, int64_t now_ms) {
  offset += bytes.size();
  // With "x" kept from the last call, "ab\ncd" gives the parser "xab" and leaves "cd" to wait for
  // its newline.
  for (Halves cut; (cut = Cut(bytes, "\n")).found; bytes = cut.after) {
    for (const std::string& label : parser.Activity(partial_line.append(cut.before))) {
      ++activity.calls;
      activity.recent.push_back({now_ms, RepairUtf8(label)});
      if (activity.recent.size() > kRecentLines) activity.recent.pop_front();
    }
    partial_line.clear();
  }
  if (partial_line.append(bytes).size() > kMaxLineBytes) partial_line.clear();
  if (partial_line.empty()) partial_line.shrink_to_fit();
}

Activity ActivityTracker::Observe(const RunDir& dir, const RunMeta& meta, int64_t now_ms) {
  const agents::Agent* agent = agents::Headless(meta.agent);
  const auto* parser = agent ? agent->As<agents::ActivityParser>() : nullptr;
  if (!parser) return {};

  const auto shared = runs_.Lock()->try_emplace(meta.run_id, std::make_shared<Guarded<Progress>>()).first->second;
  const auto progress = shared->Lock();
  Try([&] {
    const File output = File::OpenRegular(dir.out_log()).value();
    const uint64_t size = output.Size();
    // A file shorter than what was already read has been started anew, so its counts begin again
    // too.
    if (size < progress->offset) *progress = {};
    progress->Consume(output.ReadAt(progress->offset, std::min<uint64_t>(size - progress->offset, kReadBytes)), *parser,
                      now_ms);
  });
  return progress->activity;
}

void ActivityTracker::Forget(const std::string& run_id) {
  // The dot matters: "r1" also drops "r1.2" but leaves "r12".
  std::erase_if(*runs_.Lock(),
                [&](const auto& run) { return run.first == run_id || run.first.starts_with(run_id + "."); });
}

}  // namespace orvane::runs
