/*
 * Finds Grok's conversations on disk and tells their ids, directories and titles. A working
 * directory leads to its project folder, a session id to a folder inside it, and that folder to
 * the transcript and its summary.json. GrokAgent's methods build or list such paths, and
 * GrokSession reads the id and the directory back out of the folder names. Titles go through one
 * cache of parsed summaries that lasts as long as the process.
 */
#include "agents/grok/grok.h"

#include "agents/transcript/titles.h"
#include "base/json.h"
#include "base/url.h"

namespace orvane::agents {
namespace {

constexpr std::string_view kTranscriptName = "updates.jsonl";
constexpr size_t kMaxSummaryBytes = 1 * MiB;

struct ActiveSession {
  std::string id, cwd;
  int64_t pid = 0;

  void Fields(json::Fields& field) {
    field("session_id", id);
    field("pid", pid);
    field("cwd", cwd);
  }
};

struct Summary {
  std::string generated_title, session_summary;

  void Fields(json::Fields& field) {
    field("generated_title", generated_title);
    field("session_summary", session_summary);
  }
};

// A "%" that begins no escape stands for itself.
std::string percentDecode(std::string_view name) {
  // Decodes byte by byte, so "%C3%A9" gives the two bytes of "é". In "a%zzb%41%4" only "%41" is an
  // escape, and the result is "a%zzbA%4".
  std::string text;
  for (size_t at = 0; at < name.size(); ++at) {
    const auto escape = name[at] == '%' ? PathUnescape(name.substr(at, 3)) : std::nullopt;
    text += escape ? escape->front() : name[at];
    // The loop's own step skips the "%", this one its two digits.
    if (escape) at += 2;
  }
  return text;
}

Path sessionsRoot() { return HomeDir() / ".grok/sessions"; }

// Compares decoded names because one directory can be spelled "%2Fw" or "%2fw". With no match it
// returns the name Grok's folder would have by PathEscape, which need not exist.
Path projectDir(const std::string& cwd) {
  const Path root = sessionsRoot();
  for (const Path& project : Subdirectories(root)) {
    if (percentDecode(project.filename().native()) == cwd) return project;
  }
  return root / PathEscape(cwd);
}

std::string activeSessionID(const std::string& cwd, int pid) {
  using Sessions = std::vector<ActiveSession>;
  const std::string text = TryReadFile(HomeDir() / ".grok/active_sessions.json").value_or("");
  std::string by_directory;
  // A missing or malformed file counts as a list without sessions.
  for (const ActiveSession& session : json::TryDecode<Sessions>(text).value_or(Sessions())) {
    // Entries without a pid decode to 0, so the check keeps a caller that passes 0 from matching
    // them. A match by process ends the search, even after a match by directory.
    if (pid > 0 && session.pid == pid && !session.id.empty()) return session.id;
    if (session.cwd == cwd && by_directory.empty()) by_directory = session.id;
  }
  return by_directory;
}

std::vector<HistoryFile> transcripts() {
  std::vector<HistoryFile> files;
  for (const Path& project : Subdirectories(OrNowhere(sessionsRoot))) {
    for (const Path& session : Subdirectories(project)) {
      if (auto file = HistoryFile::At(session / kTranscriptName)) files.push_back(std::move(*file));
    }
  }
  return files;
}

Summary summaryIn(const Path& directory) {
  static FileCache<Summary> cache([](File& file, uint64_t, Summary& summary) {
    summary = json::TryDecode<Summary>(ReadAll({}, file, kMaxSummaryBytes)).value_or(Summary());
    // Only this field is cut here, since GeneratedTitle() must return the other one whole.
    summary.session_summary = TruncateTitle(summary.session_summary);
  });
  return cache.Get(directory / "summary.json").value_or(Summary());
}

}  // namespace

std::string GrokSession::cwd() const { return percentDecode(directory_.parent_path().filename().native()); }

std::string GrokSession::GeneratedTitle() const { return summaryIn(directory_).generated_title; }

std::string GrokSession::Title() const {
  const Summary summary = summaryIn(directory_);
  // The cut comes before the choice, so a generated title of one space gives way to the summary.
  return FirstNonEmpty({TruncateTitle(summary.generated_title), summary.session_summary});
}

GrokAgent::GrokAgent()
    : HeadlessAgent({.bin = "grok",
                     .label = "Grok",
                     .vendor = "xAI",
                     .install_script = "https://x.ai/cli/install.sh",
                     .usage = true}) {}

std::string GrokAgent::ResolveSessionID(const std::string& cwd, int pid) const {
  std::string id = activeSessionID(cwd, pid);
  if (!id.empty()) return id;
  // Starts below any real time. Among folders of equal age the first one stays, and with no folder
  // the id stays empty.
  Time newest = Time::min();
  for (const Path& session : Subdirectories(projectDir(cwd))) {
    const auto info = Stat(session);
    if (!info || info->modified <= newest) continue;
    newest = info->modified;
    id = session.filename();
  }
  return id;
}

Path GrokAgent::TranscriptPath(const std::string& cwd, const std::string& session_id) const {
  // The id becomes one element of a path. Without this check "." would name the project folder
  // itself and ".." the root of all sessions.
  if (!FitsInFileName(session_id) || IsOneOf(session_id, {".", ".."})) return {};
  return projectDir(cwd) / session_id / kTranscriptName;
}

std::string GrokAgent::SessionTitle(const std::string& cwd, const std::string& session_id) const {
  Path transcript;
  Try([&] { transcript = TranscriptPath(cwd, session_id); });
  // Needs no transcript on disk, because the title is read from the summary.json beside its path.
  return transcript.empty() ? "" : GrokSession(transcript).Title();
}

std::vector<SessionInfo> GrokAgent::ListSessions() const {
  std::vector<SessionInfo> sessions;
  for (const HistoryFile& file : transcripts()) {
    const GrokSession session(file.path);
    sessions.push_back(file.Session(session.id(), session.cwd(), session.Title()));
  }
  return sessions;
}

// ListSessions() does without this filter and so also shows a session whose transcript is still
// empty.
std::vector<HistoryFile> GrokAgent::HistoryFiles() const { return WithoutEmpty(transcripts()); }

}  // namespace orvane::agents
