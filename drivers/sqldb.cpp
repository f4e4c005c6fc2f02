// The process-wide mapper and its start-up (step 10), and the tests on the mapper's own errors.
#include "drivers/sqldb.h"

#include "utils/log.h"

namespace drivers {

// Null until InitSQLDatabase succeeds. It is a plain pointer, so it must be set before other
// threads start to use it.
SqlDb* SQLDB = nullptr;

// Compares the whole message, so a status that wraps or extends kErrNoRows is not recognised.
bool IsNoRows(const utils::Status& s) { return !s.ok() && s.message() == kErrNoRows; }

// Relies on the "Error <number>: <message>" text made by Conn::Fail. The colon is part of the
// prefix, so a longer number that merely begins with 1062 does not match.
bool IsDuplicateEntry(const utils::Status& s) {
  return !s.ok() && s.message().rfind("Error 1062:", 0) == 0;
}

// The text is 2n-1 characters long: n = 3 gives five, within the six reserved.
std::string Placeholders(size_t n) {
  std::string s;
  if (n == 0) return s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += '?';
  }
  return s;
}

utils::Status InitSQLDatabase(const std::string& sqlDbChoice, const MySQLParams& single) {
  if (sqlDbChoice != "mysql") return utils::Status::Error("unsupported database choice");
  utils::LogInfo("Initializing: connecting to mysql instance...");
  // Open only checks the port and sets up an empty pool, so a wrong host or password shows at the
  // first statement and not here.
  auto db = SqlDb::Open(single);
  if (!db.ok())
    return utils::Status::Errorf("Failed to connect MySQL database {}, message: {}.", single.Host,
                                 db.message());
  SQLDB = db.value().release();  // lives until the process ends
  utils::LogInfo("Initializing: mysql instance connected.");
  return {};
}

}  // namespace drivers
