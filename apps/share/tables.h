// The share table, added to the registry at start-up.
#pragma once

#include "drivers/sqldb.h"
#include "utils/status.h"

namespace share {

// biz_file_share (ShareFile, key fileId).
utils::Status RegisterTables(drivers::TableRegistry& reg);

}  // namespace share
