// The tables of the file journal and file metadata, added to the registry at start-up.
#pragma once

#include "drivers/sqldb.h"
#include "utils/status.h"

namespace meta {

// oss_file_meta (OssFileMeta, no key) and biz_file_journal (BizFileJournal, key fileId).
utils::Status RegisterTables(drivers::TableRegistry& reg);
// biz_file_tag (BizFileTag, key id): registered later in the system's table order.
utils::Status RegisterTagTable(drivers::TableRegistry& reg);

}  // namespace meta
