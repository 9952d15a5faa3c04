// The tables of automations.sqlite, and the steps by which a file of any age arrives at them.
#pragma once

#include "base/sqlite.h"

namespace orvane::automations {

inline constexpr int kSchemaVersion = 14;

// Takes the database to `version`, one transaction a step. Refuses a file that a newer daemon has written.
void Migrate(sqlite::Database& db, int version = kSchemaVersion);

}  // namespace orvane::automations
