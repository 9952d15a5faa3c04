/*
 * Defines the JSON names of a journal line and its parts, and appends bytes to a log file that is
 * rotated by size. The log's file handle and byte count change under one lock, so that a write,
 * its size check and a rotation act as one step.
 */
#include "metering/cacheproxy/journal.h"

namespace orvane::metering {
namespace {

constexpr int kStatusOK = 200;

}  // namespace

// The counts are written even when 0; only the two text fields are left out when empty.
void TokenUsage::Fields(json::Fields& field) {
  field("input_tokens", input_tokens);
  field("cache_creation_input_tokens", cache_write);
  field("cache_read_input_tokens", cache_read);
  field("ephemeral_5m_input_tokens", cache_write_5m);
  field("ephemeral_1h_input_tokens", cache_write_1h);
  field("output_tokens", output_tokens);
  field("stop_reason", stop_reason, json::kOmitEmpty);
  field("stream_error", stream_error, json::kOmitEmpty);
}

void Composition::Fields(json::Fields& field) {
  field("tools", tools, json::kOmitEmpty);
  field("tools_n", tools_n, json::kOmitEmpty);
  field("system", system, json::kOmitEmpty);
  field("user_text", user_text, json::kOmitEmpty);
  field("assistant_text", assistant_text, json::kOmitEmpty);
  field("thinking", thinking, json::kOmitEmpty);
  field("tool_use", tool_use, json::kOmitEmpty);
  field("tool_result", tool_result, json::kOmitEmpty);
  field("media", media, json::kOmitEmpty);
  field("media_n", media_n, json::kOmitEmpty);
  field("other", other, json::kOmitEmpty);
}

// A status of 200 is not enough, since a stream can fail after its headers: usage must be present,
// which is tested before it is read, and free of a stream error.
bool JournalLine::Served() const {
  return status == kStatusOK && error.empty() && usage && usage->stream_error.empty();
}

void JournalLine::Fields(json::Fields& field) {
  field("ts", ts);
  field("model", model, json::kOmitEmpty);
  field("session", session, json::kOmitEmpty);
  field("window", window, json::kOmitEmpty);
  field("answer", answer, json::kOmitEmpty);
  field("request", request, json::kOmitEmpty);
  field("status", status);
  field("ms", ms);
  field("bytes_in", bytes_in);
  field("parse_error", parse_error, json::kOmitEmpty);
  field("error", error, json::kOmitEmpty);
  field("retries", retries, json::kOmitEmpty);
  field("tools", tools, json::kOmitEmpty);
  field("system", system, json::kOmitEmpty);
  field("messages", messages, json::kOmitEmpty);
  field("cache_control", cache_control, json::kOmitEmpty);
  field("cache_ttl", cache_ttl, json::kOmitEmpty);
  field("beta", beta, json::kOmitEmpty);
  field("beta_1h", beta_1h, json::kOmitEmpty);
  field("resp_encoding", resp_encoding, json::kOmitEmpty);
  // Not omitted when empty: 0 says that the very first unit differs, while -1 says that there was
  // nothing to compare.
  field("first_changed", first_changed);
  field("prev_blocks", prev_blocks);
  field("n_blocks", n_blocks);
  field("usage", usage, json::kOmitEmpty);
  field("composition", composition, json::kOmitEmpty);
}

RotatingLog::RotatingLog(Path path, uint64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {
  auto state = state_.Lock();
  // Appending to an existing file starts from its present size, so the limit holds across
  // restarts.
  state->file = File::OpenForAppend(path_);
  state->size = state->file.Size();
}

void RotatingLog::Write(std::string_view bytes) {
  auto state = state_.Lock();
  if (!state->file) throw Error("write {}: file already closed", path_);
  // With a limit of 100 and 90 bytes present, a write of 20 rotates first. An empty file is not
  // rotated, so one oversized write goes in whole.
  if (state->size > 0 && state->size + bytes.size() > max_bytes_) rotate(*state);
  state->file.Write(bytes);
  state->size += bytes.size();
}

// A failed rename or open leaves the line to the file that is open.
void RotatingLog::rotate(State& state) {
  const Path older = path_.native() + ".1";
  // The size is left as it is, so the next write tries the rotation again.
  if (Try([&] { Rename(path_, older); })) return;
  try {
    // If opening throws, the assignment does not happen and the old handle stays in use.
    state.file = File::OpenForAppend(path_);
    state.size = 0;
  } catch (const Error&) {
  }
}

void RotatingLog::Close() { state_.Lock()->file.Close(); }

// The older file comes first, so reading in this order follows the order of writing. The suffix
// must match the one used in rotate.
std::vector<Path> JournalPaths(const Path& data_dir) {
  return {data_dir / (std::string(kJournalName) + ".1"), data_dir / std::string(kJournalName)};
}

}  // namespace orvane::metering
