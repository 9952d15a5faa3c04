// The local node's windows in chat view: their events, and what a user says to them.
#pragma once

#include "korvel/v0/session.rpc.h"
#include "session/manager.h"

namespace orvane::node {

class ChatRpcs : public virtual rpc::SessionService {
 public:
  explicit ChatRpcs(session::Manager& manager) : manager_(manager) {}

  void AttachChat(const Context&, const api::AttachChatRequest&, rpc::Stream<api::ChatEvent>&) override;
  api::SendChatMessageResponse SendChatMessage(const Context&, const api::SendChatMessageRequest&) override;
  api::RespondChatPermissionResponse RespondChatPermission(const Context&,
                                                           const api::RespondChatPermissionRequest&) override;
  api::CancelChatTurnResponse CancelChatTurn(const Context&, const api::CancelChatTurnRequest&) override;
  api::SetChatConfigOptionResponse SetChatConfigOption(const Context&, const api::SetChatConfigOptionRequest&) override;

  // AttachChat for callers in this process. Returns once the window has exited and all of its log was sent. `holding`
  // is told what the reader holds, beside the event that it sends, as a stream's Holding is.
  void AttachChatEvents(const Context& ctx, const std::string& session_id, int64_t from,
                        const std::function<void(api::ChatEvent)>& send,
                        const std::function<void(size_t)>& holding = nullptr);

 private:
  std::shared_ptr<session::ChatRemote> findChat(const std::string& id);

  // Runs a call into the window, which then counts as its input, and gives a failure its code.
  void tell(const session::ChatRemote& window, const std::function<void()>& call);

  session::Manager& manager_;
};

}  // namespace orvane::node
