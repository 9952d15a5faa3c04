// What the daemon and a `supervise` process say on ctl.sock, and the meta.json by which the daemon finds it.
// A frame is a type byte, a 32-bit length and the payload. All numbers are big-endian.
#pragma once

#include "base/io.h"
#include "base/json.h"
#include "session/sess.h"

namespace orvane::session {

inline constexpr size_t kMaxFramePayloadBytes = 16 * MiB;

enum class MsgType : uint8_t {
  kAttach = 1,  // u64 offset; the connection carries only output from then on
  kInput,
  kResize,  // u16 columns, u16 rows
  kKill,    // i32 signal
  kStatusReq,
  kSnapshotReq,
  kNumberedInput,  // u64 seq, u16 length of the client id, the client id, bytes; applied once for each number
  kWatchStatus,    // kStatusResp comes on the connection at once, and again whenever the status changes
  kChunk = 10,     // u64 offset, u8 replay flag, bytes
  kExited,         // i32 exit status
  kStatusResp,     // WireStatus
  kSnapshotResp,   // u64 offset, bytes
};

template <class Int>
std::string BigEndian(Int value) {
  std::string bytes;
  for (int shift = 8 * (sizeof value - 1); shift >= 0; shift -= 8) bytes += static_cast<char>(value >> shift);
  return bytes;
}

struct Frame {
  MsgType type;
  std::string_view payload;

  // Takes a number off the front of the payload; nothing when too little is left.
  template <class Int>
  std::optional<Int> Take() {
    if (payload.size() < sizeof(Int)) return std::nullopt;
    uint64_t value = 0;
    for (const uint8_t byte : payload.substr(0, sizeof(Int))) value = value << 8 | byte;
    payload.remove_prefix(sizeof(Int));
    return static_cast<Int>(value);
  }
};

std::string EncodeFrame(MsgType type, std::string_view payload = "");

// The payload of kNumberedInput.
struct NumberedInput {
  uint64_t seq = 0;
  std::string_view client, bytes;

  // The client id is at most UINT16_MAX bytes.
  std::string Encode() const;
  // Nothing when the payload is shorter than its header says.
  static std::optional<NumberedInput> Decode(std::string_view payload);
};

// For one thread. A read that its context ends loses nothing.
class FrameReader {
 public:
  explicit FrameReader(Reader& source) : reader_(source) {}

  // Nothing at the end. The payload is valid until the next call.
  std::optional<Frame> Read(const Context& ctx);

 private:
  BufferedReader reader_;
  std::optional<std::pair<MsgType, uint32_t>> header_;
};

struct WireStatus {
  State state = State::kRunning;
  int exit_code = 0;
  uint64_t size = 0;
  std::string current_dir, last_command;
  int attention = 0;
  WindowType window_type = WindowType::kUnspecified;
  std::string agent_session_id;

  void Fields(json::Fields& field);
  bool operator==(const WireStatus&) const = default;
};

struct SessionMeta {
  std::string id, workspace_id, chat_name;
  Strings argv;
  std::string cwd;
  WindowType window_type = WindowType::kUnspecified;
  std::string agent_session_id, cache_proxy_url;
  Path socket;
  pid_t pid = 0;  // of the supervisor
  Time created_at;
  bool numbers_input = false;  // it takes kNumberedInput
  bool pushes_status = false;  // it takes kWatchStatus
  std::optional<agents::UsageStart> usage_start;

  void Fields(json::Fields& field);
};

// Keeps the version it replaces beside it (PreviousPath).
void WriteMeta(const Path& data_dir, const SessionMeta& meta);
std::optional<SessionMeta> ReadMeta(const Path& data_dir, std::string_view id);
// ReadMeta, but a meta.json that is there and cannot be read is set aside and its previous version put back, as
// host::Recover does, which logs either way. For the daemon's start, not while a supervisor may still write it.
std::optional<SessionMeta> ReadOrRecoverMeta(const Path& data_dir, std::string_view id);

}  // namespace orvane::session
