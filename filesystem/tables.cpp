#include "filesystem/tables.h"

#include "filesystem/progress.h"

namespace filesystem {

utils::Status RegisterTables(drivers::TableRegistry& reg) {
  if (auto st = reg.Add<FileDownloadProgress>(); !st.ok()) return st;
  return reg.Add<FileUploadProgress>();
}

}  // namespace filesystem
