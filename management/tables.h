// The device-management tables, added to the registry at start-up (models/tables):
// biz_device (Device, key id made by the database), biz_device_app (Application, key appId
// made by the database) and biz_device_pin (DevicePin, key ip).
#pragma once

#include "drivers/sqldb.h"
#include "utils/status.h"

namespace management {

utils::Status RegisterTables(drivers::TableRegistry& reg);

}  // namespace management
