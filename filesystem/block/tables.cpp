/*
 * Registers both row types, stopping at the first one that is refused.
 */
#include "filesystem/block/tables.h"

#include "filesystem/block/block.h"

namespace block {

utils::Status RegisterTables(drivers::TableRegistry& reg) {
  if (utils::Status s = reg.Add<Block>(); !s.ok()) return s;
  return reg.Add<FileBlock>();
}

}  // namespace block
