// One validation under way: validate.cpp has the document's rules, validate_graph.cpp the graph's. Internal to flow/.
#pragma once

#include "base/error.h"
#include "flow/validate.h"

namespace orvane::flow {

// A letter or "_", then letters, digits, "_" and "-".
bool IsPlainIdentifier(std::string_view text);

// The problems found so far, in the order found.
class Problems {
 public:
  template <class... Args>
  void Add(const std::string& path, const std::string& field, fmt::format_string<const Args&...> format,
           const Args&... args) {
    api::ValidationError& error = errors.emplace_back();
    error.set_path(path);
    error.set_field(field);
    error.set_message(fmt::format(format, args...));
  }

  // Adds what `check` throws.
  void AddThrown(const std::string& path, const std::string& field, const std::function<void()>& check) {
    if (const auto error = Try(check)) Add(path, field, "{}", *error);
  }

  void CheckTimeout(const std::string& path, uint32_t minutes) {
    if (minutes > kMaxTimeoutMinutes) {
      Add(path, "timeout_minutes", "time limit {} min is longer than {}", minutes, kMaxTimeoutMinutes);
    }
  }

  ValidationErrors errors;
};

// The rules of the workflow's graph and of all that nests in it.
void CheckGraph(const api::Workflow& workflow, Problems& problems);

}  // namespace orvane::flow
