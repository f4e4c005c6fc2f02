// The picture tables, added to the registry at start-up.
#pragma once

#include "drivers/sqldb.h"
#include "utils/status.h"

namespace picserver {

// srv_picture (SrvPicture, key picId) and srv_picture_store (SrvPictureStore, key picHash).
utils::Status RegisterTables(drivers::TableRegistry& reg);

}  // namespace picserver
