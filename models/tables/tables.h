// The table registry's start-up step (11). Each subsystem that owns tables adds its records in
// `utils::Status <ns>::RegisterTables(drivers::TableRegistry&)`, declared in "<its folder>/tables.h";
// the entry (zorv-server) hands those functions to GropMapTables in the order of the system's
// table list, so this library knows no subsystem above it. GropMapTables calls them in that
// order, checks the outcome, then switches the SQL statement trace off when env_prod is set.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "drivers/sqldb.h"
#include "utils/status.h"

namespace tables {

// Adds one subsystem's records to the registry.
using Registration = utils::Status (*)(drivers::TableRegistry& reg);

// Runs `registrations` in their order (the first failure is returned, the others still run),
// then refuses a table that is not one of SystemTables() or a secret column left unmarked.
utils::Status GropMapTables(drivers::SqlDb& db, bool envProd,
                            const std::vector<Registration>& registrations);

// Every table the system maps, in registration order (what the schema must create).
const std::vector<std::string_view>& SystemTables();

// Columns that must be registered with drivers::kSecret (the trace prints them masked);
// GropMapTables refuses a registration that leaves one unmarked.
const std::vector<std::pair<std::string_view, std::string_view>>& SecretColumns();
utils::Status CheckSecretColumns(const drivers::TableRegistry& reg);

}  // namespace tables
