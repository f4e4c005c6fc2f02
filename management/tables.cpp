#include "management/tables.h"

#include "management/application.h"
#include "management/device.h"
#include "management/pins.h"

namespace management {

utils::Status RegisterTables(drivers::TableRegistry& reg) {
  if (auto st = reg.Add<Device>(); !st.ok()) return st;
  if (auto st = reg.Add<Application>(); !st.ok()) return st;
  return reg.Add<DevicePin>();
}

}  // namespace management
