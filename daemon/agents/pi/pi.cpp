/*
 * Finds Pi's transcripts and decides which one belongs to a working directory or a session id. The
 * folder's name only narrows the search, and the header inside the file settles it, except where
 * TranscriptPath recognises the id in the file's name. ResolveSessionID and TranscriptPath share
 * findSession, which tries the directory's own folder before the others.
 */
#include "agents/pi/pi.h"

namespace orvane::agents {
namespace {

using HeaderTest = std::function<bool(const PiHeader&)>;

Path sessionsRoot() { return HomeDir() / ".pi/agent/sessions"; }

// Those in the folder of `cwd`: for /home/u/proj that is --home-u-proj--.
std::vector<HistoryFile> ownTranscripts(std::string cwd) {
  const Path root = OrNowhere(sessionsRoot);
  // Joined to an empty root, the folder's name would be a path relative to the current directory.
  if (root.empty()) return {};
  if (cwd.starts_with('/') || cwd.starts_with('\\')) cwd.erase(0, 1);
  // Different directories can end up with one name: /a/c:d and /a/c/d both give --a-c-d--. That is
  // why callers compare the header's cwd.
  std::ranges::replace_if(
      cwd, [](char c) { return c == '/' || c == '\\' || c == ':'; }, '-');
  return JsonlFiles(root / ("--" + cwd + "--"));
}

std::vector<HistoryFile> newestOfEachFolder() {
  std::vector<HistoryFile> files;
  for (const Path& folder : Subdirectories(OrNowhere(sessionsRoot))) {
    if (auto newest = Newest(JsonlFiles(folder))) files.push_back(std::move(*newest));
  }
  return files;
}

// Newest first and stopping at the first match, so older files are not opened. The list is a copy
// because it gets sorted.
Path newestWithHeader(std::vector<HistoryFile> files, const HeaderTest& wanted) {
  std::ranges::stable_sort(files, std::greater(), &HistoryFile::modified);
  for (const HistoryFile& file : files) {
    if (const auto header = PiHeader::Read(file.path); header && wanted(*header)) return file.path;
  }
  return {};
}

// Outside the directory's own folder, only each folder's newest transcript is looked at.
Path findSession(const std::vector<HistoryFile>& own, const HeaderTest& wanted) {
  // A match in the own folder wins even over a newer one elsewhere.
  const Path found = newestWithHeader(own, wanted);
  return found.empty() ? newestWithHeader(newestOfEachFolder(), wanted) : found;
}

}  // namespace

PiAgent::PiAgent()
    : Agent({.bin = "pi",
             .label = "Pi",
             .vendor = "Earendil",
             .install_script = "https://pi.dev/install.sh",
             .install_shell = "sh",
             .resume_flag = "--session",
             .usage = true,
             .commands = true}) {}

std::string PiAgent::ResolveSessionID(const std::string& cwd, int) const {
  const Path path = findSession(ownTranscripts(cwd), [&](const PiHeader& header) { return header.cwd == cwd; });
  // With no match the path is empty, no header is read, and the id comes out empty.
  return PiHeader::Read(path).value_or(PiHeader()).id;
}

Path PiAgent::TranscriptPath(const std::string& cwd, const std::string& session_id) const {
  if (session_id.empty()) return {};
  const std::vector<HistoryFile> own = ownTranscripts(cwd);
  for (const HistoryFile& file : own) {
    // Taken by name alone, so the header may even be broken. The dot keeps the id "med" from
    // matching "x.named".
    if (file.stem().ends_with("." + session_id)) return file.path;
  }
  return findSession(own, [&](const PiHeader& header) { return header.id == session_id; });
}

std::vector<SessionInfo> PiAgent::ListSessions() const {
  std::vector<SessionInfo> sessions;
  for (const HistoryFile& file : HistoryFiles()) {
    // A transcript without a readable header is left out here, though HistoryFiles still lists it.
    if (const auto header = PiHeader::Read(file.path)) sessions.push_back(file.Session(header->id, header->cwd));
  }
  return sessions;
}

std::vector<HistoryFile> PiAgent::HistoryFiles() const {
  return WithoutEmpty(JsonlFilesInSubdirectories(OrNowhere(sessionsRoot)));
}

}  // namespace orvane::agents
