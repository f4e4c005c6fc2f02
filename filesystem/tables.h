// The transfer progress tables, added to the registry at start-up (models/tables).
#pragma once

#include "drivers/sqldb.h"
#include "utils/status.h"

namespace filesystem {

// dld_file_progress (FileDownloadProgress) and upd_file_progress (FileUploadProgress), in that
// order, both keyed by fileHash, which the program gives.
utils::Status RegisterTables(drivers::TableRegistry& reg);

}  // namespace filesystem
