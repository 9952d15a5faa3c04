/*
 * Keeps the chat's log file and its metadata in step with the agent's session. Open picks the
 * file, Follow moves or links it when the session id changes, and ChooseImport decides whether
 * replayed history replaces what the file holds. Events given to Append wait in a held list until
 * Release, then go straight to write, which redacts and stores them. File failures mostly end as
 * warnings through attempt, so a chat can go on without a log; write then drops its events.
 */
#include "chat/supervisor/journal.h"

#include <unistd.h>

#include "base/log.h"
#include "chat/history.h"
#include "chat/redact.h"
#include "chat/supervisor/open_tool_calls.h"

namespace orvane::chat {
namespace {

constexpr int32_t kAgentWindowType = 2;
// Limits how much of a refused id, which comes from the agent, reaches the daemon's log.
constexpr size_t kLoggedSessionIDBytes = 200;

// Runs a file operation whose failure is only worth a warning. Returns whether it succeeded.
bool attempt(std::string_view warning, const Path& path, const std::function<void()>& operation) {
  const auto error = Try(operation);
  if (error) log::Warn(warning, "path", path, "err", *error);
  return !error;
}

// What a supervisor that was killed left unfinished in its log.
struct LooseEnds {
  // Take sees the log's entries in order, adds what opens and removes what closes, so what remains
  // at the end is unfinished.
  Strings permission_ids;
  std::optional<std::string> turn_id;
  std::set<std::string> queued_turn_ids;
  OpenToolCalls tool_calls;  // also those that a turn ended before, as a version before this one left them

  void Take(const Event& event) {
    tool_calls.Take(event);
    if (const auto* request = event.As<PermissionRequest>()) {
      // Erasing first keeps one copy of an id that was requested twice, so repair writes one
      // resolution for it.
      std::erase(permission_ids, request->request_id);
      permission_ids.push_back(request->request_id);
    } else if (const auto* resolved = event.As<PermissionResolved>()) {
      std::erase(permission_ids, resolved->request_id);
    } else if (const auto* turn = event.As<Turn>()) {
      turn_id = turn->started() ? std::optional(event.turn_id) : std::nullopt;
      if (turn->ended()) tool_calls.ForgetEnded();
      // Once its turn has started or ended, a message is no longer waiting.
      queued_turn_ids.erase(event.turn_id);
    } else if (const auto* message = event.As<UserMessage>(); message && message->queued) {
      queued_turn_ids.insert(event.turn_id);
    } else if (const auto* notice = event.As<Notice>(); notice && isUnsentWarning(*notice)) {
      // These messages were already reported as unsent; without this, each later repair would
      // report them again.
      queued_turn_ids.clear();
    }
  }

  static bool isUnsentWarning(const Notice& notice) {
    // Rebuilds the notice from its own leading number and compares the whole: "3 queued message(s)
    // ..." gives 3 and matches. If the wording of UnsentMessagesNotice changes, warnings already
    // in logs are no longer recognized.
    return notice == UnsentMessagesNotice(ParseInt<size_t>(Cut(notice.text, " ").before).value_or(0));
  }
};

// Whether `message` names a command of the agent's own ("/compact", "/model opus"): a name after one slash, then
// blanks or nothing. The agent runs such a command itself and keeps it in its history as no message of the user's.
bool isAgentCommand(const UserMessage& message) {
  const std::string_view text = TrimLeft(message.text);
  if (!text.starts_with('/') || text.size() < 2 || !IsAsciiLetter(text[1])) return false;
  // For "/model opus" the blank is at 6, so 5 characters from 1 give "model". Without a blank the
  // count is huge and substr stops at the end. A second slash, as in "/usr/bin", makes it a path
  // and not a command.
  const std::string_view name = text.substr(1, text.find_first_of(" \t\r\n") - 1);
  return name.find('/') == std::string_view::npos;
}

// Whether the agent's history holds `message` at its place `at`. An agent may have been given the message after what
// came with it, such as an employee's new instructions.
bool holdsNext(const Strings& history, size_t at, const UserMessage& message) {
  if (at >= history.size()) return false;
  const std::string& given = history[at];
  // An empty message must match exactly, or any entry that ends in a blank line would pass for it.
  return given == message.text || (!message.text.empty() && given.ends_with("\n\n" + message.text));
}

}  // namespace

Notice KeptLogNotice() {
  return {"warn",
          "The agent's own history of this conversation holds less than this chat; the chat keeps its history as it "
          "was, but the agent may not remember the earlier messages."};
}

Notice UnsentMessagesNotice(size_t count) {
  return {"warn", fmt::format("{} queued message(s) were not sent: the agent exited", count)};
}

Journal::Journal(const SuperviseConfig& config)
    : config_(config),
      meta_{.id = config.id,
            .workspace_id = config.workspace_id,
            .chat_name = config.chat_name,
            .bin = BaseName(config.bin),
            .argv = config.argv,
            .cwd = config.cwd,
            .window_type = kAgentWindowType,
            .socket = SocketPath(config.window_dir()),
            .pid = ::getpid(),
            .created_at = Now(),
            .cache_proxy_url = config.cache_proxy_url,
            .employee_id = config.employee_id,
            .usage_start = config.usage_start} {
  // Written before a log is chosen, so log_path is still empty here; Open writes it again.
  writeMeta();
}

void Journal::Open(const std::string& session_id) {
  meta_.log_path = ResolveLogPath(config_.data_dir, config_.bin, session_id);
  if (meta_.log_path.empty()) {
    log::Warn("chat-supervise: no safe log name", "bin", meta_.bin, "sid", session_id);
  } else {
    meta_.agent_session_id = session_id;
    attempt("chat-supervise: log not opened", meta_.log_path, [&] { openLog(); });
  }
  // Comes after openLog, which may have changed log_path to a forked one.
  writeMeta();
}

void Journal::openLog() {
  try {
    log_ = std::make_unique<Log>(meta_.log_path);
    // The history that would replace what the log holds is known once the agent has started.
    if (config_.importing() && log_->Size() > 0) {
      began_empty_ = false;
      // Repair waits as well: ChooseImport either sets this log aside or repairs it.
      return static_cast<void>(import_undecided_ = true);
    }
  } catch (const Error& error) {
    if (!error.Is(ErrLogLocked)) throw;
    // Another holder has the lock, so this chat gets a file of its own, named with the chat's id.
    // Other errors go on to attempt in Open.
    meta_.log_path = ForkedLogPath(meta_.log_path, config_.id);
    log_ = std::make_unique<Log>(meta_.log_path);
    Append({Notice{"warn",
                   "This conversation is open in another window; this window's messages are saved to a separate "
                   "history."}});
  }
  began_empty_ = log_->Size() == 0;
  if (!began_empty_) repair();
}

// Sets the log aside, so that an import begins with an empty one.
void Journal::rotate() {
  const Path &path = meta_.log_path, backup = BackupPath(path, Now());
  // Stays true when the check itself fails, so a log that could not be read is kept as a backup.
  bool is_worth_keeping = true;
  Try([&] { is_worth_keeping = HasConversation(path); });
  // On failure the old log stays in use, which ChooseImport notices by its size.
  if (!attempt("chat-supervise: log not rotated", path, [&] { log_->Rename(backup); })) return;
  // The sync state described the log that has just been renamed.
  TryRemoveAll(SyncPath(path));
  is_worth_keeping ? PruneBackups(path) : static_cast<void>(TryRemoveAll(backup));
  log_.reset();
  log_ = std::make_unique<Log>(path);
}

void Journal::ChooseImport(const std::optional<Strings>& history_messages) {
  // Acts once, and only if openLog left the question open.
  if (!std::exchange(import_undecided_, false)) return;
  // `found` is also the place in the history where the next match must be. With a history of a, b,
  // c and a log of a, /compact, b, the command is skipped, both counters reach 2 and the log is
  // replaced. A log of a, x, b against a, b gives 3 logged and 2 found, and is kept.
  size_t logged = 0, found = 0;
  const bool scanned = attempt("chat-supervise: log not scanned", meta_.log_path, [&] {
    ReadEvents(meta_.log_path, 0, [&](const Entry& entry) {
      const auto* message = entry.event.As<UserMessage>();
      if (!message) return;
      if (history_messages && holdsNext(*history_messages, found, *message)) {
        ++found, ++logged;
      } else if (!isAgentCommand(*message)) {
        ++logged;
      }
    });
  });
  const size_t history = history_messages ? history_messages->size() : SIZE_MAX;
  if (scanned && (!history_messages || found == logged)) {
    rotate();
    began_empty_ = log_->Size() == 0;
    // A fresh log has nothing to repair. If rotate could not set the old one aside, it is repaired
    // like a kept one.
    if (began_empty_) return;
  } else {
    log::Warn("chat-supervise: the agent's history holds less than the log, which is kept", "path", meta_.log_path,
              "logged", logged, "history", history, "in_history", found);
    kept_over_import_ = true;
  }
  repair();
}

void Journal::repair() {
  LooseEnds loose;
  attempt("chat-supervise: log not scanned", meta_.log_path,
          [&] { ReadEvents(meta_.log_path, 0, [&](const Entry& entry) { loose.Take(entry.event); }); });
  // Uses write and not Append, so the repairs follow directly on the old entries and precede
  // events still held. Tool calls are failed before their turn is closed, as in Intake::EndTurn.
  for (const std::string& id : loose.permission_ids) write({PermissionResolved{id}});
  for (Event& end : loose.tool_calls.Fail()) write(std::move(end));
  if (loose.turn_id) write({Turn::Failed("interrupted"), *loose.turn_id});
  if (!loose.queued_turn_ids.empty()) write({UnsentMessagesNotice(loose.queued_turn_ids.size())});
}

void Journal::Settle(const std::string& session_id) {
  // The log was already chosen by an earlier Open, so the session the agent reports can only move
  // it.
  if (!meta_.log_path.empty()) return static_cast<void>(Follow(session_id));
  // Its notice goes through Append and waits for Release; no log is open yet to write it to.
  if (!session_id.empty() && !ValidSessionID(session_id)) refuseSessionID(session_id);
  // In order of preference: the first id that is valid as a file name wins.
  const Strings candidates = {session_id, config_.new_session_id, config_.resume_id, config_.id};
  const auto safe = std::ranges::find_if(candidates, ValidSessionID);
  Open(safe == candidates.end() ? "" : *safe);
}

bool Journal::Follow(const std::string& session_id) {
  // No id, or the same one, changes nothing and counts as accepted. False is returned only for an
  // unsafe id.
  if (session_id.empty() || session_id == meta_.agent_session_id) return true;
  if (!ValidSessionID(session_id)) {
    refuseSessionID(session_id);
    return false;
  }
  const Path target = LogPath(config_.data_dir, config_.bin, session_id);
  // The metadata below takes the new id even if the move fails; log_path then still names the old
  // file.
  if (log_ && target != meta_.log_path) moveLog(target);
  meta_.agent_session_id = session_id;
  writeMeta();
  return true;
}

void Journal::moveLog(const Path& target) {
  if (Exists(target)) {
    // An existing log is not overwritten. The link at the target's name points to the file that
    // this chat goes on using.
    attempt("chat-supervise: log link not written", target, [&] { WriteLogLink(target, meta_.log_path); });
    Append({Notice{"info",
                   "The agent switched to a conversation with an earlier chat history; this window keeps its history "
                   "here."}});
  } else if (attempt("chat-supervise: log not renamed", target, [&] { log_->Rename(target); })) {
    // log_path changes only after a successful rename. The sync state under the old name and any
    // link under the new one no longer apply.
    TryRemoveAll(SyncPath(std::exchange(meta_.log_path, target)));
    TryRemoveAll(LinkPath(target));
  }
}

void Journal::refuseSessionID(const std::string& session_id) {
  // An agent that repeats the same unsafe id causes one warning, not one for each report.
  if (std::exchange(refused_session_id_, session_id) == session_id) return;
  log::Warn("chat-supervise: agent reported an unsafe session id, ignored", "sid",
            FirstBytes(session_id, kLoggedSessionIDBytes));
  Append({Notice{"warn",
                 "The agent reported a session id that is not a safe file name; the chat history stays in the current "
                 "file."}});
}

void Journal::Append(Event event) {
  if (event.at_ms == 0) event.at_ms = NowMs();
  held_ ? held_->push_back(std::move(event)) : write(std::move(event));
}

void Journal::Release(const std::function<void()>& first) {
  // Emptied before `first` runs, so what that appends is written at once and lands ahead of the
  // held events: held n, with h1 and h2 from `first`, gives h1, h2, n. A second call throws, since
  // nothing is held any more.
  Events held = std::exchange(held_, std::nullopt).value();
  first();
  for (Event& event : held) write(std::move(event));
}

void Journal::write(Event event) {
  if (!log_) return;
  if (auto* notice = event.As<Notice>()) notice->text = Redact(notice->text);
  if (auto* turn = event.As<Turn>()) turn->error = Redact(turn->error);
  // Read before the event is moved into the log, as the warning below needs it.
  const std::string_view kind = event.kind();
  const auto error = Try([&] { log_->Append(std::move(event)); });
  // Events may still arrive after Close; they are dropped without a warning.
  if (error && !error->Is(ErrLogClosed)) log::Warn("chat-supervise: event not written", "kind", kind, "err", *error);
}

void Journal::Sync() {
  if (!synced_ || !log_) return;
  // A given transcript belongs to the session the chat began with. After a switch to another id,
  // the path is derived from the current session instead.
  const bool in_first_session = IsOneOf(FirstNonEmpty({config_.resume_id, config_.new_session_id}), {"", session_id()});
  const bool is_given = in_first_session && !config_.transcript.empty();
  if (const auto state =
          StatHistory(is_given ? config_.transcript : HistoryPath(meta_.bin, config_.cwd, session_id()))) {
    attempt("chat-supervise: sync state not written", meta_.log_path, [&] { WriteSync(meta_.log_path, *state); });
  }
}

void Journal::Close() {
  // log_ stays set, so a later write meets ErrLogClosed rather than a null log.
  if (log_) attempt("chat-supervise: log close", meta_.log_path, [&] { log_->Close(); });
}

void Journal::writeMeta() {
  const Path dir = config_.window_dir();
  // Runs again whenever the log path or session id is settled, so readers of the metadata can find
  // the current log.
  attempt("chat-supervise: meta not written", MetaPath(dir), [&] { WriteMeta(dir, meta_); });
}

}  // namespace orvane::chat
