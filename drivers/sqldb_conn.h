// One pooled MySQL connection with its cache of prepared statements (the pool and the
// transactions share it; nothing outside drivers/ includes this header).
#pragma once

#include <mysql.h>

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drivers/sqldb.h"

namespace drivers {
namespace detail {

// Buffers of one result column.
struct ResultSlot {
  bool integer = false, floating = false;
  int64_t i = 0;
  double d = 0;
  std::vector<char> buf;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
};

struct ParamSlot {
  int64_t i = 0;
  float f = 0;
  double d = 0;
  unsigned long length = 0;
  my_bool isNull = 0;
};

// A prepared statement kept on its connection with its bind buffers.
struct CachedStmt {
  MYSQL_STMT* st = nullptr;
  unsigned params = 0;
  unsigned fields = 0;
  std::vector<MYSQL_BIND> pbind;
  std::vector<ParamSlot> pslot;
  std::vector<std::string> names;
  std::vector<std::string_view> nameViews;
  ResultShape shape;
  std::vector<MYSQL_BIND> rbind;
  std::vector<ResultSlot> rslot;
  std::vector<Cell> cells;
  ~CachedStmt() {
    if (st) mysql_stmt_close(st);
  }
};

struct Conn {
  MYSQL* my = nullptr;
  bool broken = false;
  std::chrono::steady_clock::time_point idleSince;
  // Prepared statements by statement text, most recently used first.
  std::list<std::pair<std::string, std::unique_ptr<CachedStmt>>> lru;
  std::unordered_map<std::string_view, decltype(lru)::iterator> index;
  static constexpr size_t kCacheSize = 128;

  ~Conn();

  utils::Status Fail(unsigned e, const char* msg);
  utils::Status StmtFail(MYSQL_STMT* st) { return Fail(mysql_stmt_errno(st), mysql_stmt_error(st)); }
  utils::Status ConnFail() { return Fail(mysql_errno(my), mysql_error(my)); }

  // True when the idle connection shows no sign of having been closed by the server: an
  // idle connection has nothing to read, so anything readable (data, end of stream, error)
  // means the server has gone. Nothing is sent.
  bool LooksAlive() const;

  // The statement's prepared form, from the cache or prepared now (null with `err` set).
  CachedStmt* Prepare(std::string_view sql, utils::Status& err);
  // Drops a statement from the cache.
  void Forget(std::string_view sql);
  // Runs one statement. `sent` turns true once the execution was handed to the server (from
  // then on the statement may have been applied and must not be sent again).
  utils::Status Run(Call& call, bool& sent, bool retried = false);
  // A plain text query (transaction control).
  utils::Status Query(const char* text);
};

}  // namespace detail
}  // namespace drivers
