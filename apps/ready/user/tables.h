// The user table, added to the registry at start-up.
#pragma once

#include "drivers/sqldb.h"
#include "utils/status.h"

namespace user {

// auth_user (User, key id).
utils::Status RegisterTables(drivers::TableRegistry& reg);

}  // namespace user
