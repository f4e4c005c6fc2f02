/*
 * Adds the record types to the registry, oss_file_meta before biz_file_journal, and stops at the
 * first failure; tags have a separate call.
 */
#include "filesystem/meta/tables.h"

#include "filesystem/meta/file_meta.h"
#include "filesystem/meta/journal.h"
#include "filesystem/meta/tag.h"

namespace meta {

utils::Status RegisterTables(drivers::TableRegistry& reg) {
  if (utils::Status s = reg.Add<OssFileMeta>(); !s.ok()) return s;
  return reg.Add<BizFileJournal>();
}

utils::Status RegisterTagTable(drivers::TableRegistry& reg) { return reg.Add<BizFileTag>(); }

}  // namespace meta
