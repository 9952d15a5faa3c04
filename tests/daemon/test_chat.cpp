/*
 * Drives one chat session through the daemon's session service and turns its event stream into
 * values a test can compare. Reads share offset_, which ReadUntil moves with every event it
 * receives, so a read continues where the one before stopped. ReadTurn and Talk build on
 * ReadUntil, and TextOf flattens what they return. The daemon is held by reference and must
 * outlive the object.
 */
#include "test_chat.h"

#include "base/json.h"

namespace orvane {
namespace {

constexpr Sentinel ErrReadEnough{"read enough"};

}  // namespace

TestChat TestChat::Create(const TestDaemon& daemon, api::CreateSessionRequest request) {
  request.set_view(api::WINDOW_VIEW_CHAT);
  if (request.chat().argv().empty()) request.mutable_chat()->add_argv("claude");
  return TestChat(daemon, daemon.sessions().CreateSession(Patiently(), request).session().id());
}

pid_t TestChat::SupervisorPid() const {
  return json::Decode(ReadFile(daemon_.data_dir() / "sessions" / id_ / "chatmeta.json"))["pid"].AsInt();
}

uint64_t TestChat::Send(const std::string& text, const std::string& client, uint64_t seq) const {
  api::SendChatMessageRequest request;
  request.set_session_id(id_);
  request.set_text(text);
  request.set_client_id(client);
  request.set_seq(seq);
  return daemon_.sessions().SendChatMessage(Patiently(), request).applied_seq();
}

void TestChat::Configure(const std::string& config_id, const std::string& value) const {
  api::SetChatConfigOptionRequest request;
  request.set_session_id(id_);
  request.set_config_id(config_id);
  request.set_value(value);
  daemon_.sessions().SetChatConfigOption(Patiently(), request);
}

TestChat::Events TestChat::ReadUntil(const std::function<bool(const api::ChatEvent&)>& last, Duration patience) {
  api::AttachChatRequest request;
  request.set_session_id(id_);
  request.set_from_offset(offset_);
  Events events;
  rpc::StreamTo<api::ChatEvent> out([&](const api::ChatEvent& event) {
    events.push_back(event);
    offset_ = event.offset();
    // Throwing is how the callback ends a stream that would otherwise go on. The event is stored
    // and offset_ moved before this, so the awaited event is part of the result.
    if (last && last(event)) throw Error(ErrReadEnough);
  });
  const auto error = Try([&] { daemon_.sessions().AttachChat(Timeout(patience), request, out); });
  // A timeout or a failed call reaches the caller from here. offset_ keeps its progress, so the
  // events read before the failure are dropped and the next read starts after them.
  if (error && !error->Is(ErrReadEnough)) throw *error;
  if (last && !error) throw Error("the chat ended after {} events, before the awaited one", events.size());
  return events;
}

TestChat::Events TestChat::ReadTurn(Duration patience) {
  const auto ends_turn = [](const api::ChatEvent& event) { return event.turn().phase() == api::CHAT_TURN_PHASE_ENDED; };
  return ReadUntil(ends_turn, patience);
}

std::string TestChat::Talk(const std::string& text, Duration patience) {
  // The read takes the first end of a turn after offset_, so an earlier turn must have been read
  // to its end before this, or its end would cut the answer off.
  Send(text);
  return TextOf(ReadTurn(patience));
}

std::string TestChat::TextOf(const Events& events) {
  std::vector<const api::ChatText*> pieces;
  for (const api::ChatEvent& event : events) {
    const api::ChatText& piece = event.text();
    if (piece.withdrawn()) {
      // A withdrawal removes only the pieces before it, so later text with the same id counts
      // again: "a" of message 1, "b" of message 2, a withdrawal of 1 and then "c" of message 1
      // give "bc". The pointers refer into `events`, which isn't changed here.
      std::erase_if(pieces, [&](const api::ChatText* before) { return before->message_id() == piece.message_id(); });
    } else if (event.has_text()) {
      pieces.push_back(&piece);
    }
  }
  std::string text;
  for (const api::ChatText* piece : pieces) text += piece->text();
  return text;
}

}  // namespace orvane
