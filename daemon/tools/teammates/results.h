// What the teammate operations answer, as text and as JSON.
#pragma once

#include "tools/files/team_files.h"

namespace orvane::tools {

// The stored record plus what is derived from it for display. It adds no data members, so a record
// from a response holds all that it needs.
struct TeamEmployeeView : TeamEmployeeFile {
  // Depends on the session id alone: any id at all means running.
  std::string Status() const { return session_id.empty() ? "sleeping" : "running"; }
  void Fields(json::Fields& field);
};

struct TeamListResult {
  std::vector<TeamEmployeeView> employees;  // without their job descriptions and settings

  std::string Text() const;
  void Fields(json::Fields& field) { field("employees", employees); }
};

struct TeamGetResult {
  TeamEmployeeView employee;

  std::string Text() const;
  void Fields(json::Fields& field) { field("employee", employee); }
};

struct TeamSaveResult {
  // Picks the wording of Text: a new teammate or a changed one.
  bool created = false;
  TeamEmployeeView employee;

  std::string Text() const;
  void Fields(json::Fields& field);
};

struct TeamDeleteResult {
  // Has to be kept from the request, since a delete through HubRoute returns an empty response.
  std::string deleted_id;

  std::string Text() const { return fmt::format("Deleted teammate {} from this Space's Team.", deleted_id); }
  void Fields(json::Fields& field) { field("deleted_id", deleted_id); }
};

}  // namespace orvane::tools
