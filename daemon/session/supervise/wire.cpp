/*
 * Turns messages into the frames that cross ctl.sock and back, and keeps each window's SessionMeta
 * as JSON on disk. EncodeFrame builds a whole frame in memory, while FrameReader takes frames off
 * a stream and holds a header it has read until the payload is in. ReadMeta only reads the stored
 * file, but ReadOrRecoverMeta may also change what is on disk.
 */
#include "session/supervise/wire.h"

#include "base/env.h"
#include "base/files.h"
#include "host/json_backup.h"
#include "session/data_dir.h"

namespace orvane::session {
namespace {

constexpr size_t kHeaderBytes = 5;

Path metaPath(const Path& data_dir, std::string_view id) { return SessionDir(data_dir, id) / "meta.json"; }

}  // namespace

std::string EncodeFrame(MsgType type, std::string_view payload) {
  // FrameReader::Read throws at the same bound, so an oversized payload fails here, before it
  // reaches the connection.
  if (payload.size() > kMaxFramePayloadBytes) throw Error("wire: payload too large: {}", payload.size());
  // A kInput frame for one newline is the six bytes 02 00 00 00 01 0A.
  return (static_cast<char>(type) + BigEndian<uint32_t>(payload.size())).append(payload);
}

std::string NumberedInput::Encode() const {
  // The cast below would cut a longer length: 65,537 would go out as 1, and the rest of the id
  // would be read as input.
  if (client.size() > UINT16_MAX) throw Error("wire: client id too long: {}", client.size());
  return BigEndian(seq) + BigEndian(static_cast<uint16_t>(client.size())) + std::string(client) + std::string(bytes);
}

std::optional<NumberedInput> NumberedInput::Decode(std::string_view payload) {
  Frame frame{MsgType::kNumberedInput, payload};
  const auto seq = frame.Take<uint64_t>();
  const auto length = frame.Take<uint16_t>();
  if (!seq || !length || frame.payload.size() < *length) return std::nullopt;
  // Both views point into `payload`, which must outlive them. The input may be empty: seq 7 and
  // client "ab" alone make 12 bytes.
  return NumberedInput{*seq, frame.payload.substr(0, *length), frame.payload.substr(*length)};
}

std::optional<Frame> FrameReader::Read(const Context& ctx) {
  // A header stays here when the wait for its payload is cut short, so the next call does not take
  // payload bytes for a header.
  if (!header_) {
    const auto bytes = reader_.ReadExactly(ctx, kHeaderBytes);
    if (!bytes) return std::nullopt;
    Frame head{static_cast<MsgType>(bytes->front()), bytes->substr(1)};
    header_.emplace(head.type, *head.Take<uint32_t>());
  }
  const auto [type, size] = *header_;
  // Checked before the payload is read, since the length field could ask for almost 4 GiB. The
  // header is kept, so later calls throw too.
  if (size > kMaxFramePayloadBytes) throw Error("wire: frame too large: {}", size);
  const auto payload = reader_.ReadExactly(ctx, size);
  // An end inside a frame is an error; only one before a header is the normal end.
  if (!payload) throw Error(ErrUnexpectedEof);
  header_.reset();
  return Frame{type, *payload};
}

void WireStatus::Fields(json::Fields& field) {
  field("state", state);
  field("exit_code", exit_code);
  field("size", size);
  field("current_dir", current_dir);
  field("last_command", last_command);
  field("attention", attention);
  field("window_type", window_type);
  field("agent_session_id", agent_session_id);
}

void SessionMeta::Fields(json::Fields& field) {
  field("id", id);
  field("workspace_id", workspace_id);
  field("chat_name", chat_name);
  field("argv", argv);
  field("cwd", cwd);
  field("window_type", window_type, json::kOmitEmpty);
  field("agent_session_id", agent_session_id, json::kOmitEmpty);
  field("cache_proxy_url", cache_proxy_url, json::kOmitEmpty);
  field("socket", socket);
  field("pid", pid);
  field("created_at", created_at);
  field("numbers_input", numbers_input, json::kOmitEmpty);
  field("pushes_status", pushes_status, json::kOmitEmpty);
  field("usage_start", usage_start, json::kOmitEmpty);
}

void WriteMeta(const Path& data_dir, const SessionMeta& meta) {
  WriteFileAtomic(metaPath(data_dir, meta.id), json::Encode(meta, json::kIndented), {.keep_previous = true});
}

namespace {

std::optional<SessionMeta> decodeMeta(const std::string& text) {
  auto meta = json::TryDecode<SessionMeta>(text);
  // Earlier supervisors wrote the folder that was asked for, which is empty for a window started at home.
  if (meta && meta->cwd.empty()) meta->cwd = GetEnv("HOME");
  return meta;
}

}  // namespace

std::optional<SessionMeta> ReadMeta(const Path& data_dir, std::string_view id) {
  return decodeMeta(TryReadFile(metaPath(data_dir, id), kMaxFramePayloadBytes).value_or(""));
}

std::optional<SessionMeta> ReadOrRecoverMeta(const Path& data_dir, std::string_view id) {
  const Path path = metaPath(data_dir, id);
  std::optional<std::string> text;
  std::optional<Error> damage = Try([&] { text = ReadFileIfExists(path, kMaxFramePayloadBytes); });
  // No text and no error means that there is no file, so there is nothing to recover.
  if (!text && !damage) return std::nullopt;
  if (text) {
    if (auto meta = decodeMeta(*text)) return meta;
    SessionMeta meta;
    // decodeMeta does not tell why it failed, so the text is decoded again for the message that
    // Recover gets.
    damage = json::DecodeInto(*text, meta);
  }
  const auto recovered = host::Recover(path, damage ? damage->message() : "empty", [](const std::string& previous) {
    return json::TryDecode<SessionMeta>(previous).has_value();
  });
  // The previous version may have an empty folder too, so it goes through decodeMeta as well.
  return decodeMeta(recovered.value_or(""));
}

}  // namespace orvane::session
