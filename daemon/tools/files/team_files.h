// What a window on a node writes to manage teammates or to read its employee's history, and the answer written back.
#pragma once

#include "api/api.h"
#include "korvel/v0/team.pb.h"
#include "tools/files/request_folder.h"
#include "tools/files/run_files.h"

namespace orvane::tools {

inline constexpr FileKind kTeamRequest{".json", 64 * KiB}, kTeamResponse{".result", 4 * MiB};
inline constexpr size_t kMaxTeamQueryBytes = 4 * KiB, kMaxTeamJobDescBytes = 16 * KiB, kMaxTeamInitMemBytes = 8 * KiB;

// Whether the Space can have a team of its own: any but the default one.
bool IsProjectSpace(std::string_view workspace_id);

struct TeamRequestFile {
  std::string id;
  std::string kind;  // "search", "read", or "team_" and "list", "get", "create", "update" or "delete"
  std::string query;
  uint32_t limit = 0;
  int64_t around_offset = 0;
  uint32_t before = 0, after = 0;
  std::string target_employee_id;
  std::string name, role, color, avatar, agent, job_description;
  TextMap chat_settings;
  int64_t expected_updated_at_ms = 0;
  std::string initial_memory;
  int64_t created_at_ms = 0;

  // The fields from `name` to `chat_settings`: all of a teammate that a window may set.
  api::Employee Profile() const;

  void Fields(json::Fields& field);
};

struct TeamHistoryHitFile {
  int64_t offset = 0, at_ms = 0;
  std::string role, snippet;

  static TeamHistoryHitFile Of(const api::HistoryHit& hit) {
    return {hit.offset(), hit.at_ms(), hit.role(), hit.snippet()};
  }
  void Fields(json::Fields& field);
};

struct TeamHistoryLineFile {
  int64_t offset = 0, at_ms = 0;
  std::string role, text;

  static TeamHistoryLineFile Of(const api::HistoryLine& line) {
    return {line.offset(), line.at_ms(), line.role(), line.text()};
  }
  void Fields(json::Fields& field);
};

struct TeamEmployeeFile {
  std::string id, workspace_id, name, role, color, avatar, agent;
  TextMap chat_settings;
  std::string job_description, session_id;
  uint32_t segment_count = 0;
  std::string checkpoint;
  bool instructions_pending = false;
  uint32_t memory_line_count = 0;
  int64_t created_at_ms = 0, updated_at_ms = 0;

  static TeamEmployeeFile Of(const api::Employee& employee);
  void Fields(json::Fields& field);
};

template <class Record>
std::vector<Record> FilesOf(const auto& messages) {
  std::vector<Record> records;
  for (const auto& message : messages) records.push_back(Record::Of(message));
  return records;
}

struct TeamResponseFile {
  std::string id;
  std::vector<TeamHistoryHitFile> hits;
  std::vector<TeamHistoryLineFile> lines;
  std::optional<TeamEmployeeFile> employee;
  std::vector<TeamEmployeeFile> employees;
  std::string error;
  int64_t at_ms = 0;

  void Fields(json::Fields& field);
};

}  // namespace orvane::tools
