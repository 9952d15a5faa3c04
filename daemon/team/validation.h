// What an employee's fields may hold, whoever sets them. Thread-safe.
#pragma once

#include "team/office.h"

namespace orvane::team {

// The fields that a client sets, trimmed and with their defaults. Throws at the first that is not allowed.
Employee ValidateInput(const Context& ctx, Host& host, const Employee& input);

}  // namespace orvane::team
