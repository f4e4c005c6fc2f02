// The tables of the block store, added to the registry at start-up (models/tables).
#pragma once

#include "drivers/sqldb.h"
#include "utils/status.h"

namespace block {

// oss_block_meta (Block, no key), oss_file_blocks (FileBlock, key id made by the database).
utils::Status RegisterTables(drivers::TableRegistry& reg);

}  // namespace block
