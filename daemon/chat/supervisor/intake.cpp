/*
 * Events pass through Take into the journal, either at once or, while an agent starts, by way of a
 * held list that CompleteStart or CompleteRestart empties. release splits that list: replayed
 * history goes to the caller's function, live events to handle, which updates the pending
 * permissions, the open tool calls and the reported turn end before it appends. BeginTurn and
 * EndTurn bracket a live turn, and the turn id they set and clear is what handle gives to events
 * that carry none.
 */
#include "chat/supervisor/intake.h"

#include "chat/claude/import.h"

namespace orvane::chat {
namespace {

// Writes replayed history into the journal, and counts its messages.
class HistoryImport {
 public:
  explicit HistoryImport(Journal& journal) : journal_(journal) {}

  void Add(Event event) {
    // Replayed permission events are left out: nobody can answer them now, and they would not
    // match anything in permissions_.
    if (event.As<PermissionRequest>() || event.As<PermissionResolved>()) return;
    if (const auto* text = event.As<AgentText>(); !text) {
      messages_ += event.As<UserMessage>() != nullptr;
      // Anything but agent text ends the current reply, so later text counts as a new message even
      // under the same id. A user message and then a reply in three pieces with one id count as 2.
      // Thoughts neither count nor reset.
      reply_.reset();
    } else if (const std::pair reply(event.turn_id, text->message_id); !text->thought && reply != reply_) {
      ++messages_;
      reply_ = reply;
    }
    if (const auto* turn = event.As<Turn>()) open_turn_ = turn->started() ? std::optional(event.turn_id) : std::nullopt;
    event.imported = true;
    journal_.Append(std::move(event));
  }

  // Returns the number of messages.
  int Finish() {
    // A history that stops inside a turn gets an end here, or the log would show that turn as
    // still running.
    if (open_turn_) Add({Turn::Ended("end_turn"), *open_turn_});
    return messages_;
  }

 private:
  Journal& journal_;
  int messages_ = 0;
  std::optional<std::pair<std::string, std::string>> reply_;  // the turn and the id of the one that is coming in pieces
  std::optional<std::string> open_turn_;
};

// The user's messages in what the agent replayed, or nothing when it replayed only the end of its history.
std::optional<Strings> historyMessages(const Events& held, const SessionInfo& info) {
  Strings messages;
  // An empty list says that the agent replayed no user messages; nullopt says that the list would
  // be incomplete.
  if (!info.replays_history) return messages;
  for (const Event& event : held) {
    const auto* notice = event.As<Notice>();
    if (notice && notice->text == claude::kOlderHistoryNotShown) return std::nullopt;
    if (const auto* message = event.As<UserMessage>()) messages.push_back(message->text);
  }
  return messages;
}

Notice loadedNotice(int messages, const std::string& bin) {
  const agents::Agent* agent = agents::ByBin(bin);
  return {"info", fmt::format("Loaded {} {} from {} history", messages, messages == 1 ? "message" : "messages",
                              agent ? agent->Label() : bin)};
}

}  // namespace

void Intake::Take(Event event) {
  // Stamped before holding, so a held event keeps its time of arrival and not that of its release.
  if (event.at_ms == 0) event.at_ms = NowMs();
  if (held_) return held_->push_back(std::move(event));
  if (const auto* info = event.As<SessionInfoEvent>()) settings_.Prune(info->config_options);
  handle(std::move(event));
}

void Intake::CompleteStart(const SessionInfo& info) {
  // The order matters: Settle makes sure a log has been chosen, ChooseImport reads the held events
  // before release moves them away, and only then does Release let anything be written.
  journal_.Settle(info.agent_session_id);
  journal_.ChooseImport(historyMessages(*held_, info));
  journal_.Release([&] {
    HistoryImport import(journal_);
    release(info, [&](Event event) {
      // A log that already had content keeps it, and the replay is dropped, or its messages would
      // appear twice.
      if (journal_.began_empty()) import.Add(std::move(event));
    });
    const int messages = import.Finish();
    if (config_.importing() && messages > 0) journal_.Append({loadedNotice(messages, BaseName(config_.bin))});
    if (journal_.kept_over_import() || (config_.kept_log && !journal_.began_empty())) {
      journal_.Append({KeptLogNotice()});
    }
  });
}

void Intake::CompleteRestart(const SessionInfo& info) {
  journal_.Follow(info.agent_session_id);
  // Replayed history is discarded, while live events held during the restart still go through
  // handle.
  release(info, [](const Event&) {});
}

void Intake::release(const SessionInfo& info, const std::function<void(Event)>& on_history) {
  // An agent's options change while its settings are being applied, so only their last state may prune a choice.
  std::vector<ConfigOption> last_options;
  // Throws std::bad_optional_access when nothing is being held, so Hold must come before each
  // later start.
  Events held = std::exchange(held_, std::nullopt).value();
  for (Event& event : held) {
    const auto* session = event.As<SessionInfoEvent>();
    if (session && !session->config_options.empty()) last_options = session->config_options;
    // A notice is the transport's own unless the history holds it, as a compaction's.
    const bool is_history = info.replays_history && !session && (!event.As<Notice>() || event.imported);
    is_history ? on_history(std::move(event)) : handle(std::move(event));
  }
  settings_.Prune(last_options);
}

void Intake::handle(Event event) {
  // An event that names no turn belongs to the one in progress; between turns the id stays empty.
  if (event.turn_id.empty()) event.turn_id = turn_id_;
  if (const auto* turn = event.As<Turn>()) {
    // Only remembered, for ReportedEnd. An end that comes outside a turn is dropped, as are all
    // starts.
    if (in_turn() && turn->ended()) reported_end_ = *turn;
    return;
  }
  if (auto* info = event.As<SessionInfoEvent>()) {
    settings_.Learn(info->config_options);
    // Follow refuses an id that is unsafe as a file name; it is cleared so that the logged event
    // does not carry it.
    if (!journal_.Follow(info->agent_session_id)) info->agent_session_id.clear();
  } else if (const auto* request = event.As<PermissionRequest>()) {
    // A request raised again under the same id is logged again but stays pending once, so one
    // answer settles it.
    if (findPermission(request->request_id) == permissions_.end()) permissions_.push_back(event);
  } else if (const auto* resolved = event.As<PermissionResolved>()) {
    const auto pending = findPermission(resolved->request_id);
    // Already settled, for instance by Resolve, which logged the answer itself; a second
    // resolution is not logged.
    if (pending == permissions_.end()) return;
    permissions_.erase(pending);
  }
  // Must precede Append, which moves the event away.
  if (in_turn()) tool_calls_.Take(event);
  journal_.Append(std::move(event));
}

void Intake::BeginTurn(std::string turn_id) {
  turn_id_ = std::move(turn_id);
  // Otherwise an end reported for the previous turn would be returned for this one if the
  // transport reports none.
  reported_end_.reset();
  journal_.Append({Turn::Started(), turn_id_});
}

void Intake::EndTurn(Turn end) {
  if (end.stop_reason.empty()) end.stop_reason = "end_turn";
  for (Event& failed : tool_calls_.Fail()) journal_.Append(std::move(failed));
  // The exchange both names the turn in the event and clears it, so in_turn() is false from here
  // on.
  journal_.Append({std::move(end), std::exchange(turn_id_, "")});
}

void Intake::CheckOffered(const std::string& request_id, const std::string& option_id) {
  const auto pending = findPermission(request_id);
  if (pending == permissions_.end() || option_id.empty()) return;
  const auto& options = pending->As<PermissionRequest>()->options;
  if (std::ranges::find(options, option_id, &PermissionOption::option_id) != options.end()) return;
  Strings offered;
  for (const PermissionOption& option : options) offered.push_back(Quote(option.option_id));
  throw Error(Code::kInvalidArgument, "permission request {} offers no option {} (offered: {})", Quote(request_id),
              Quote(option_id), offered.empty() ? "none" : Join(offered, ", "));
}

std::optional<Event> Intake::Resolve(const std::string& request_id, const std::string& option_id) {
  const auto pending = findPermission(request_id);
  if (pending == permissions_.end()) return std::nullopt;
  // The payload is moved out and the turn id copied before the erase, which invalidates the
  // iterator.
  Event request{std::move(pending->payload), pending->turn_id};
  permissions_.erase(pending);
  journal_.Append({PermissionResolved{request_id, option_id}, request.turn_id});
  return request;
}

void Intake::WithdrawPermissions() {
  for (const Event& request : std::exchange(permissions_, {})) {
    // Resolved without an option, which stands for no choice made.
    journal_.Append({PermissionResolved{request.As<PermissionRequest>()->request_id}});
  }
}

// The projection dereferences the request unchecked, which holds because handle puts nothing but
// permission requests into permissions_.
Events::iterator Intake::findPermission(const std::string& request_id) {
  return std::ranges::find(permissions_, request_id,
                           [](const Event& event) { return event.As<PermissionRequest>()->request_id; });
}

}  // namespace orvane::chat
