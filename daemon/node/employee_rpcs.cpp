#include "node/employee_rpcs.h"

#include "base/files.h"
#include "chat/files.h"
#include "chat/log.h"
#include "node/answers.h"
#include "tools/exchange/team_exchange.h"

namespace orvane::node {
namespace {

constexpr uint64_t kDefaultReadBytes = 512 * KiB, kMaxReadBytes = 2 * MiB;
constexpr Duration kTeamMaxWait = 5s, kTeamPollInterval = 50ms;

File openChatLog(const Path& data_dir, const api::ReadChatLogRequest& request) {
  const std::string &agent = request.agent(), &session_id = request.agent_session_id();
  if (!IsIdentifier(agent)) throw Error(Code::kInvalidArgument, "invalid agent {}", Quote(agent));
  if (!IsIdentifier(session_id)) throw Error(Code::kInvalidArgument, "invalid agent_session_id {}", Quote(session_id));
  if (request.from_offset() < 0) throw Error(Code::kInvalidArgument, "negative from_offset {}", request.from_offset());
  const Path path = chat::ResolveLogPath(data_dir, agent, session_id);
  // The daemon made chats/ and the folders in it: a link there would have another file handed out as the log.
  FailingAs(Code::kFailedPrecondition, [&] { RefuseLinksBelow(data_dir, path); });
  if (const auto info = Lstat(path); info && !info->is_regular()) {
    throw Error(Code::kInvalidArgument, "chat log path is not a regular file");
  }
  auto log = File::OpenRegular(path, Links::kRefuse);
  if (!log) throw Error(Code::kNotFound, "chat log not found for {}/{}", agent, session_id);
  return std::move(*log);
}

// The whole lines among the next `wanted` bytes, or one longer line.
api::ReadChatLogResponse readLines(const File& log, uint64_t from, uint64_t wanted) {
  const uint64_t size = log.Size();
  if (!chat::IsLineBoundary(log, from, size)) throw Error(chat::ErrInvalidOffset).WithCode(Code::kOutOfRange);
  const uint64_t left = size - from;
  std::string bytes = log.ReadAt(from, std::min(wanted, left));
  size_t length = bytes.rfind('\n') + 1;
  bool eof = bytes.size() == left;
  if (length == 0 && !eof) {
    bytes = log.ReadAt(from, std::min(kMaxReadBytes, left));
    length = bytes.find('\n') + 1;
    if (length == 0 && left > kMaxReadBytes) {
      throw Error(Code::kResourceExhausted, "single chat log line at offset {} exceeds {} bytes", from, kMaxReadBytes);
    }
    eof = length == 0 || length == left;
  }
  bytes.resize(length);

  api::ReadChatLogResponse response;
  response.set_data(std::move(bytes));
  response.set_next_offset(from + length);
  response.set_total_size(size);
  response.set_eof(eof);
  return response;
}

}  // namespace

api::ReadChatLogResponse EmployeeRpcs::ReadChatLog(const Context&, const api::ReadChatLogRequest& request) {
  const uint64_t wanted = request.max_bytes() ? request.max_bytes() : kDefaultReadBytes;
  return Answering([&] {
    return readLines(openChatLog(data_dir_, request), request.from_offset(), std::min(wanted, kMaxReadBytes));
  });
}

api::SyncEmployeeMemoryResponse EmployeeRpcs::SyncEmployeeMemory(const Context&,
                                                                 const api::SyncEmployeeMemoryRequest& request) {
  return files_.SyncEmployeeMemory(request);
}

api::SyncTeamRequestsResponse EmployeeRpcs::SyncTeamRequests(const Context& ctx,
                                                             const api::SyncTeamRequestsRequest& request) {
  tools::ApplyTeamResponses(data_dir_, request);
  api::SyncTeamRequestsResponse found;
  const auto collect = [&] {
    found = tools::CollectTeamRequests(data_dir_, tools::LiveSessions(manager_.windows()));
    return found.requests_size() > 0 || found.manage_requests_size() > 0;
  };
  if (collect() || request.wait_ms() == 0) return found;
  const Duration wait = std::min<Duration>(std::chrono::milliseconds(request.wait_ms()), kTeamMaxWait);
  if (!PollUntil(ctx.WithTimeout(wait), kTeamPollInterval, collect)) {
    ctx.Check();
    collect();
  }
  return found;
}

}  // namespace orvane::node
