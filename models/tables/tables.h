// The one registration point of the table registry (start-up step 11). Each subsystem that
// owns tables adds its records in `utils::Status <ns>::RegisterTables(drivers::TableRegistry&)`,
// declared in "<its folder>/tables.h"; GropMapTables calls every one of them, in the order
// of the system's table list, then switches the SQL statement trace off when env_prod is set.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "drivers/sqldb.h"
#include "utils/status.h"

namespace tables {

utils::Status GropMapTables(drivers::SqlDb& db, bool envProd);

// Every table the system maps, in registration order (what the schema must create).
const std::vector<std::string_view>& SystemTables();

// Columns that must be registered with drivers::kSecret (the trace prints them masked);
// GropMapTables refuses a registration that leaves one unmarked.
const std::vector<std::pair<std::string_view, std::string_view>>& SecretColumns();
utils::Status CheckSecretColumns(const drivers::TableRegistry& reg);

}  // namespace tables
