// The tables of team.sqlite, as the steps that build them.
#pragma once

#include "base/sqlite.h"

namespace orvane::team {

// Runs the steps that the database lacks. Throws for one that a newer daemon wrote.
void MigrateSchema(sqlite::Database& db);

}  // namespace orvane::team
