/*
 * Fills the table registry of a database at start-up and holds the outcome against two fixed
 * lists: the known table names and the columns that must be masked. GropMapTables runs the
 * registrations first, then the name check, then CheckSecretColumns. Only a registry that passes
 * both checks reaches the step that can switch the statement trace off. The lists are built once,
 * on first use, and handed out by reference.
 */
#include "models/tables/tables.h"

namespace tables {

const std::vector<std::string_view>& SystemTables() {
  static const std::vector<std::string_view> t = {
      "oss_block_meta",   "oss_file_blocks",      "oss_file_meta",         "biz_file_journal",
      "biz_file_share",   "biz_apps",             "sync_app_room",         "sync_archives",
      "biz_versions",     "sync_anchor",          "biz_file_tag",          "biz_lecture_meta",
      "biz_lecturer",     "srv_picture",          "srv_picture_store",     "lecture_submit_local",
      "lecture_content_local", "auth_user",       "dld_file_progress",     "upd_file_progress",
      "biz_device",       "biz_device_app",       "biz_device_pin"};
  return t;
}

const std::vector<std::pair<std::string_view, std::string_view>>& SecretColumns() {
  static const std::vector<std::pair<std::string_view, std::string_view>> c = {
      {"auth_user", "password"},  // bcrypt hashes of the users' passwords
      {"biz_device", "password"},  // device-portal passwords (enciphered under the master code word)
  };
  return c;
}

// Only surplus tables are refused: a name of SystemTables() that no registration added is not
// reported, and an empty registration list adds nothing to refuse.
utils::Status GropMapTables(drivers::SqlDb& db, bool envProd,
                            const std::vector<Registration>& registrations) {
  drivers::TableRegistry& reg = db.Registry();
  utils::Status st;
  auto add = [&](utils::Status s) {
    // Keeps the first failure, so a later one cannot replace the message that names the cause.
    if (st.ok() && !s.ok()) st = s;
  };
  for (Registration r : registrations) add(r(reg));
  if (!st.ok()) return st;
  // Every registered table must be one of the system's tables.
  for (const drivers::TableInfo* t : reg.Tables()) {
    bool known = false;
    for (auto name : SystemTables()) known = known || name == t->table;
    if (!known) return utils::Status::Errorf("table {} is not one of the system's tables", t->table);
  }
  if (auto secret = CheckSecretColumns(reg); !secret.ok()) return secret;
  if (envProd) db.TraceOff();
  return st;
}

// The flag is checked on registered columns only, so a listed table or column that is absent from
// the registry passes.
utils::Status CheckSecretColumns(const drivers::TableRegistry& reg) {
  // Columns whose values the statement trace must never print.
  for (const drivers::TableInfo* t : reg.Tables())
    for (const auto& [table, column] : SecretColumns())
      if (t->table == table)
        for (const auto& c : t->columns)
          if (c.name == column && !(c.flags & drivers::kSecret))
            return utils::Status::Errorf("column {}.{} must be marked drivers::kSecret", table, column);
  return utils::OkStatus();
}

}  // namespace tables
