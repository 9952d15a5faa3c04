// A supervisor's files: it chooses the chat log, repairs it, moves it when the agent changes its session, and keeps
// chatmeta.json and the sync record current. No failure here ends the chat; each is logged, and without a log events
// are dropped. Not thread-safe; the conversation guards it.
#pragma once

#include "chat/files.h"
#include "chat/log.h"
#include "chat/supervise.h"

namespace orvane::chat {

class Journal {
 public:
  // Writes the first chatmeta.json.
  explicit Journal(const SuperviseConfig& config);

  // Opens the log of that session; from then on it only moves.
  void Open(const std::string& session_id);

  // The agent has started in that session (which it may not have told): opens the log, or follows it there.
  void Settle(const std::string& session_id);

  // Follows the agent into another session. False when its id is not safe, which the log is told once.
  bool Follow(const std::string& session_id);

  // Redacts notices and errors. Until Release, the event is only held.
  void Append(Event event);

  // Lets `first` append what must come before the events held so far, and holds no more.
  void Release(const std::function<void()>& first);

  // An import replaces what the log holds only with a history that holds the user's messages of the log, in their
  // order: an agent's own history may have lost its end, or all of it, to a crash, and then have gone on. Nothing
  // stands for a history that holds more than it replays.
  void ChooseImport(const std::optional<Strings>& history_messages);
  bool kept_over_import() const { return kept_over_import_; }
  // The log holds what an import may replace, until ChooseImport.
  bool import_undecided() const { return import_undecided_; }

  // Records that the log matches the agent's own history as that is now, and keeps doing so at each Sync.
  void MarkSynced() { synced_ = true; }
  void Sync();

  void Close();

  Log* log() const { return log_.get(); }
  const Path& log_path() const { return meta_.log_path; }
  const std::string& session_id() const { return meta_.agent_session_id; }
  bool began_empty() const { return began_empty_; }

 private:
  void openLog();
  void rotate();
  void repair();
  void moveLog(const Path& target);
  void refuseSessionID(const std::string& session_id);
  void write(Event event);
  void writeMeta();

  const SuperviseConfig& config_;
  Meta meta_;
  std::unique_ptr<Log> log_;
  std::optional<Events> held_{std::in_place};
  std::string refused_session_id_;
  bool began_empty_ = true, synced_ = false, import_undecided_ = false, kept_over_import_ = false;
};

// The warning for a log that an import would have shortened.
Notice KeptLogNotice();

// The warning for accepted messages that no agent will ever see.
Notice UnsentMessagesNotice(size_t count);

}  // namespace orvane::chat
