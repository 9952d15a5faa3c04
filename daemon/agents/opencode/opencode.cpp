#include "agents/opencode/opencode.h"

#include "base/files.h"
#include "base/sqlite.h"

namespace orvane::agents {

OpenCodeAgent::OpenCodeAgent()
    : HeadlessAgent({.bin = "opencode",
                     .label = "opencode",
                     .vendor = "SST",
                     .install_script = "https://opencode.ai/install",
                     .resume_flag = "--session"}) {}

Path OpenCodeDBPath() {
  const Path data = GetEnv("XDG_DATA_HOME");
  return JoinPath(data.empty() ? HomeDir() / ".local/share" : data, "opencode/opencode.db");
}

int64_t OpenCodeSessionUpdated(const Path& database, const std::string& session_id) {
  const auto info = Stat(database);
  if (!info) ThrowErrno("stat {}", database);
  if (!info->is_regular()) throw Error("opencode: {} is not a regular file", database);

  sqlite::Database db(database, {.read_only = true, .busy_timeout = 500ms});
  const auto updated = Wrapping("opencode", [&] {
    return db.QueryValue<int64_t>("SELECT time_updated FROM session WHERE id = ? AND time_updated IS NOT NULL",
                                  session_id);
  });
  if (!updated) throw Error::System(ENOENT, "opencode: session " + session_id);
  return *updated;
}

}  // namespace orvane::agents
