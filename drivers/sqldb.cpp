/*
 * Runs prepared MySQL statements over a lock-free set of idle connections, and builds the table
 * descriptions that the record templates use. A Call goes through SqlDb::Run, which borrows a Conn
 * from Acquire for one statement, or through a Tx, which holds one Conn until it finishes. Either
 * way Conn::Run finds or prepares the CachedStmt, binds the arguments, executes, and hands rows as
 * Cells to the call's sink. Connection-level failures set Conn::broken, and Release then closes
 * the connection instead of keeping it. A Conn has no lock: it belongs to one borrower at a time
 * and changes hands through an atomic slot.
 */
#include "drivers/sqldb.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <unordered_map>

#include <fmt/format.h>

#include "utils/log.h"
#include "utils/strings.h"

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

// ---------------------------------------------------------------------------------------
// Table descriptions.

using utils::EqualFold;

// Backticks are not among the accepted characters, which is why BuildTableInfo can put names
// between backticks without escaping them.
static bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (!(ch == '_' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')))
      return false;
  return true;
}

// The first record column with a matching name wins. With columns id, ip and result names "IP",
// "total", "id" the map is {1, -1, 0}.
std::vector<int> TableInfo::MapResult(std::span<const std::string_view> names) const {
  std::vector<int> map(names.size(), -1);
  for (size_t i = 0; i < names.size(); ++i)
    for (size_t j = 0; j < columns.size(); ++j)
      if (EqualFold(names[i], columns[j].name)) {
        map[i] = static_cast<int>(j);
        break;
      }
  return map;
}

// Keeps only the address of info, so the object must outlive the registry; InfoOf returns a
// function-local static, which does.
utils::Status TableRegistry::AddInfo(const TableInfo& info) {
  if (!info.error.empty()) return utils::Status::Error(info.error);
  if (Find(info.table)) return utils::Status::Errorf("table {} registered twice", info.table);
  tables_.push_back(&info);
  return {};
}

// Linear search with an exact comparison, unlike the column names, which are compared with
// EqualFold.
const TableInfo* TableRegistry::Find(std::string_view table) const {
  for (const TableInfo* t : tables_)
    if (t->table == table) return t;
  return nullptr;
}

namespace detail {

// Checks the description first and writes the statement texts only when it is sound. A fault is
// returned in `error` with the SQL left empty, and Insert, Update, Delete and AddInfo test that
// field before anything else.
TableInfo BuildTableInfo(std::string table, std::vector<ColumnInfo> cols) {
  TableInfo t;
  t.table = std::move(table);
  t.columns = std::move(cols);
  if (!IsIdentifier(t.table)) t.error = fmt::format("invalid table name \"{}\"", t.table);
  for (size_t i = 0; i < t.columns.size() && t.error.empty(); ++i) {
    const ColumnInfo& c = t.columns[i];
    if (!IsIdentifier(c.name)) {
      t.error = fmt::format("invalid column name \"{}\" in table {}", c.name, t.table);
      break;
    }
    // Compares with the earlier columns only, so each pair is looked at once. EqualFold is used
    // here because MapResult matches the same way and could never reach the second of two equal
    // names.
    for (size_t j = 0; j < i; ++j)
      if (EqualFold(t.columns[j].name, c.name))
        t.error = fmt::format("column {} listed twice in table {}", c.name, t.table);
    // Either flag makes the column the key; a column carrying both still counts as one key.
    if (c.flags & (kKey | kAutoIncrement)) {
      if (t.key >= 0) t.error = fmt::format("table {} lists more than one key column", t.table);
      t.key = static_cast<int>(i);
      t.autoIncrement = (c.flags & kAutoIncrement) != 0;
    }
  }
  if (t.columns.empty() && t.error.empty()) t.error = fmt::format("table {} lists no column", t.table);
  if (!t.error.empty()) return t;

  // For table t with an auto-increment id and columns a, b this gives "insert into `t` (`a`,`b`)
  // values (?,?)" and "update `t` set `a`=?,`b`=? where `id`=?". The order of the marks must stay
  // in step with Insert and Update, which bind values in column order, with Update adding the key
  // last.
  std::string names, marks, sets;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const ColumnInfo& c = t.columns[i];
    // A key given by the program (kKey alone) is inserted like any other column; only one made by
    // the database is left out.
    if (!(c.flags & kAutoIncrement)) {
      if (!names.empty()) {
        names += ',';
        marks += ',';
      }
      names += '`' + c.name + '`';
      marks += '?';
    }
    if (static_cast<int>(i) != t.key) {
      if (!sets.empty()) sets += ',';
      sets += '`' + c.name + "`=?";
    }
  }
  t.insertSql = "insert into `" + t.table + "` (" + names + ") values (" + marks + ")";
  if (t.key >= 0) {
    const std::string where = " where `" + t.columns[t.key].name + "`=?";
    if (!sets.empty()) t.updateSql = "update `" + t.table + "` set " + sets + where;
    t.deleteSql = "delete from `" + t.table + "`" + where;
  }
  return t;
}

utils::Status NoKeyError(const TableInfo& info) {
  return utils::Status::Errorf("no key defined for table {}", info.table);
}

// SelectOne returns this from its row callback for the second row, which makes Conn::Run stop
// handing out rows and drain the rest.
utils::Status MultipleRowsError(std::string_view sql) {
  return utils::Status::Errorf("multiple rows returned for: {}", sql);
}

// Accepts a text only when the whole of it converts: "12" and "12.0" give 12, while "12.5" and
// "12a" are refused. `out` may already have been written when the result is false, so callers must
// not use it then.
static bool ParseInt(std::string_view s, int64_t& out) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return true;
  // A decimal text such as "12.0" (DECIMAL columns) converts when it is integral.
  double d = 0;
  auto r2 = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r2.ec == std::errc() && r2.ptr == s.data() + s.size() && d == static_cast<double>(static_cast<int64_t>(d))) {
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

// NULL and empty text both give 0. A double loses its fraction (2.9 becomes 2), and an unsigned
// value above the signed maximum keeps its bits and turns negative.
bool CellToInt(const Cell& c, int64_t& out) {
  switch (c.kind) {
    case Cell::Kind::kNull: out = 0; return true;
    case Cell::Kind::kInt: out = c.i; return true;
    case Cell::Kind::kUInt: out = static_cast<int64_t>(c.u); return true;
    case Cell::Kind::kDouble: out = static_cast<int64_t>(c.d); return true;
    case Cell::Kind::kBytes: return c.s.empty() ? (out = 0, true) : ParseInt(c.s, out);
  }
  return false;
}

bool CellToUInt(const Cell& c, uint64_t& out) {
  if (c.kind == Cell::Kind::kUInt) {
    out = c.u;
    return true;
  }
  // Tried as unsigned first, because a text such as "18446744073709551615" does not fit the signed
  // path below. A text like "-1" fails here, goes through CellToInt and wraps to the largest
  // 64-bit value.
  if (c.kind == Cell::Kind::kBytes && !c.s.empty()) {
    auto r = std::from_chars(c.s.data(), c.s.data() + c.s.size(), out);
    if (r.ec == std::errc() && r.ptr == c.s.data() + c.s.size()) return true;
  }
  int64_t v = 0;
  if (!CellToInt(c, v)) return false;
  out = static_cast<uint64_t>(v);
  return true;
}

bool CellToDouble(const Cell& c, double& out) {
  switch (c.kind) {
    case Cell::Kind::kNull: out = 0; return true;
    case Cell::Kind::kInt: out = static_cast<double>(c.i); return true;
    case Cell::Kind::kUInt: out = static_cast<double>(c.u); return true;
    case Cell::Kind::kDouble: out = c.d; return true;
    case Cell::Kind::kBytes: {
      if (c.s.empty()) {
        out = 0;
        return true;
      }
      auto r = std::from_chars(c.s.data(), c.s.data() + c.s.size(), out);
      return r.ec == std::errc() && r.ptr == c.s.data() + c.s.size();
    }
  }
  return false;
}

// Returns a copy, so the text stays valid after the next fetch overwrites the buffer behind the
// cell. NULL becomes the empty text.
std::string CellToText(const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::kNull: return {};
    case Cell::Kind::kInt: return std::to_string(c.i);
    case Cell::Kind::kUInt: return std::to_string(c.u);
    case Cell::Kind::kDouble: return fmt::format("{}", c.d);
    case Cell::Kind::kBytes: return std::string(c.s);
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Connections.

namespace {

// Errors after which the connection cannot be used again.
bool IsConnectionError(unsigned e) {
  // 2000 to 2999 is the range of the client library's own errors; the named server errors are
  // those that end or upset the connection itself. Any other server error, such as a duplicate
  // key, leaves the connection usable.
  return (e >= 2000 && e < 3000) || e == ER_CONNECTION_KILLED || e == ER_SERVER_SHUTDOWN ||
         e == ER_NET_READ_ERROR || e == ER_NET_ERROR_ON_WRITE || e == ER_NET_READ_INTERRUPTED ||
         e == ER_NET_WRITE_INTERRUPTED || e == ER_NET_PACKETS_OUT_OF_ORDER ||
         e == ER_ABORTING_CONNECTION || e == ER_NEW_ABORTING_CONNECTION;
}

// Buffers of one result column.
struct ResultSlot {
  // At most one of the two is set; with neither, the value arrives as text in `buf`. The bind
  // structures hold addresses of these fields, so the vector of slots must not be resized once
  // Prepare has filled them.
  bool integer = false, floating = false;
  int64_t i = 0;
  double d = 0;
  std::vector<char> buf;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
};

// Storage for one argument while a statement runs. Numbers are copied here because the bind
// structure holds only addresses; text and bytes are bound in place and use just `length`.
struct ParamSlot {
  int64_t i = 0;
  float f = 0;
  double d = 0;
  unsigned long length = 0;
  my_bool isNull = 0;
};

}  // namespace

// A prepared statement kept on its connection with its bind buffers.
struct CachedStmt {
  MYSQL_STMT* st = nullptr;
  unsigned params = 0;
  unsigned fields = 0;
  std::vector<MYSQL_BIND> pbind;
  std::vector<ParamSlot> pslot;
  // `nameViews` points into these strings and `shape.names` spans `nameViews`, so neither vector
  // may change after Prepare. `shape` also remembers the last record mapping, which saves working
  // it out again on the next run.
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
  // Once true it is never cleared, and Release closes the connection. Set by Fail and by
  // Tx::Finish.
  bool broken = false;
  // Written by Release and read by Acquire to decide whether the socket needs a check.
  std::chrono::steady_clock::time_point idleSince;
  // Prepared statements by statement text, most recently used first.
  std::list<std::pair<std::string, std::unique_ptr<CachedStmt>>> lru;
  // The keys are views of the strings inside `lru`. List nodes do not move, so views and iterators
  // survive reordering, but an entry must leave the index before its node is destroyed.
  std::unordered_map<std::string_view, decltype(lru)::iterator> index;
  static constexpr size_t kCacheSize = 128;

  ~Conn() {
    index.clear();
    lru.clear();  // statements close before their connection
    if (my) mysql_close(my);
  }

  // The place where an error number decides the fate of the connection; the text it builds is also
  // what IsDuplicateEntry reads.
  utils::Status Fail(unsigned e, const char* msg) {
    if (IsConnectionError(e)) broken = true;
    return utils::Status::Errorf("Error {}: {}", e, msg);
  }
  utils::Status StmtFail(MYSQL_STMT* st) { return Fail(mysql_stmt_errno(st), mysql_stmt_error(st)); }
  utils::Status ConnFail() { return Fail(mysql_errno(my), mysql_error(my)); }

  // True when the idle connection shows no sign of having been closed by the server: an
  // idle connection has nothing to read, so anything readable (data, end of stream, error)
  // means the server has gone. Nothing is sent.
  bool LooksAlive() const {
    int fd = static_cast<int>(mysql_get_socket(my));
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A zero time-out makes poll return at once. Only 0, no event at all, counts as alive; a
    // failed poll is treated as a dead connection.
    int r = ::poll(&p, 1, 0);
    return r == 0;
  }

  // Returns the cached statement for this exact text, preparing it on a miss, or null with `err`
  // filled. The pointer belongs to the cache and holds until a later Prepare evicts it or Forget
  // removes it.
  CachedStmt* Prepare(std::string_view sql, utils::Status& err) {
    auto it = index.find(sql);
    if (it != index.end()) {
      // Moves the node to the front without copying it, so the iterator stored in the index stays
      // valid.
      lru.splice(lru.begin(), lru, it->second);
      return lru.front().second.get();
    }
    auto cs = std::make_unique<CachedStmt>();
    cs->st = mysql_stmt_init(my);
    if (!cs->st) {
      err = ConnFail();
      return nullptr;
    }
    if (mysql_stmt_prepare(cs->st, sql.data(), static_cast<unsigned long>(sql.size()))) {
      // The error must be read before returning, since leaving the function destroys `cs` and
      // closes the statement.
      err = StmtFail(cs->st);
      return nullptr;
    }
    cs->params = mysql_stmt_param_count(cs->st);
    cs->pbind.assign(cs->params, MYSQL_BIND{});
    cs->pslot.assign(cs->params, ParamSlot{});
    cs->fields = mysql_stmt_field_count(cs->st);
    if (cs->fields > 0) {
      MYSQL_RES* meta = mysql_stmt_result_metadata(cs->st);
      if (!meta) {
        err = StmtFail(cs->st);
        return nullptr;
      }
      MYSQL_FIELD* f = mysql_fetch_fields(meta);
      // Sized once before any address is taken: the binds below point into `rslot`, and the name
      // views into `names`.
      cs->names.resize(cs->fields);
      cs->rbind.assign(cs->fields, MYSQL_BIND{});
      cs->rslot.resize(cs->fields);
      cs->cells.resize(cs->fields);
      for (unsigned i = 0; i < cs->fields; ++i) {
        cs->names[i] = f[i].name ? f[i].name : "";
        ResultSlot& s = cs->rslot[i];
        MYSQL_BIND& b = cs->rbind[i];
        // Reduces the server's types to three fetch forms: 64-bit integer, double, and text for
        // everything else. Decimals stay text, so they do not pass through a double on the way to
        // a string field.
        switch (f[i].type) {
          case MYSQL_TYPE_TINY:
          case MYSQL_TYPE_SHORT:
          case MYSQL_TYPE_INT24:
          case MYSQL_TYPE_LONG:
          case MYSQL_TYPE_LONGLONG:
          case MYSQL_TYPE_YEAR:
            s.integer = true;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &s.i;
            // Run reads this flag back to choose between a kUInt and a kInt cell.
            b.is_unsigned = (f[i].flags & UNSIGNED_FLAG) ? 1 : 0;
            break;
          case MYSQL_TYPE_FLOAT:
          case MYSQL_TYPE_DOUBLE:
            s.floating = true;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &s.d;
            break;
          default:
            // Text, bytes, decimals and dates (as their text).
            s.buf.resize(256);
            // The 256 bytes are only a starting size. Run sees a longer value by its length and
            // grows the buffer.
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = s.buf.data();
            b.buffer_length = static_cast<unsigned long>(s.buf.size());
            break;
        }
        // Receives the full length of the value even when the buffer was too short, which is how
        // Run notices a cut-off text.
        b.length = &s.length;
        b.is_null = &s.isNull;
        b.error = &s.error;
      }
      mysql_free_result(meta);
      for (auto& n : cs->names) cs->nameViews.push_back(n);
      cs->shape.names = cs->nameViews;
    }
    // The list entry comes first because the index key has to view the string stored in it, not
    // the caller's `sql`, which may be gone after the call.
    lru.emplace_front(std::string(sql), std::move(cs));
    index.emplace(lru.front().first, lru.begin());
    // The 129th distinct text pushes out the least recently used one. The new entry is at the
    // front, so it cannot be the one removed.
    if (lru.size() > kCacheSize) {
      index.erase(lru.back().first);
      lru.pop_back();
    }
    return lru.front().second.get();
  }

  // Runs one statement. `sent` turns true once the execution was handed to the server (from
  // then on the statement may have been applied and must not be sent again).
  void Forget(std::string_view sql) {
    auto it = index.find(sql);
    if (it == index.end()) return;
    auto pos = it->second;
    index.erase(it);
    lru.erase(pos);
  }

  // Every value of `call.args` must stay alive until this returns. A false `sent` on return means
  // the statement was not executed, which SqlDb::Run relies on to try again elsewhere.
  utils::Status Run(Call& call, bool& sent, bool retried = false) {
    sent = false;
    utils::Status err;
    CachedStmt* cs = Prepare(call.sql, err);
    if (!cs) return err;
    // Caught before anything is executed and without marking the connection broken, so it goes
    // straight back to the caller.
    if (cs->params != call.args.size())
      return utils::Status::Errorf("sql: expected {} arguments, got {}", cs->params, call.args.size());
    // Stands in for the data pointer of an empty view, which may be null; the bound length is 0,
    // so its content is not read.
    static char empty[1] = {0};
    for (unsigned i = 0; i < cs->params; ++i) {
      const Value& v = call.args[i];
      MYSQL_BIND& b = cs->pbind[i];
      ParamSlot& s = cs->pslot[i];
      // Starts from a blank bind each time, because the previous run may have left another type,
      // the unsigned flag or a length pointer behind.
      b = MYSQL_BIND{};
      s.isNull = 0;
      b.is_null = &s.isNull;
      switch (v.kind()) {
        case Value::Kind::kNull:
          b.buffer_type = MYSQL_TYPE_NULL;
          s.isNull = 1;
          break;
        case Value::Kind::kInt:
          s.i = v.int_value();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &s.i;
          break;
        case Value::Kind::kUInt:
          // Keeps the bit pattern and lets `is_unsigned` tell the library how to read it: the
          // largest uint64 is stored as -1 but sent as 18446744073709551615.
          s.i = static_cast<int64_t>(v.uint_value());
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &s.i;
          b.is_unsigned = 1;
          break;
        case Value::Kind::kFloat:
          s.f = v.float_value();
          b.buffer_type = MYSQL_TYPE_FLOAT;
          b.buffer = &s.f;
          break;
        case Value::Kind::kDouble:
          s.d = v.double_value();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &s.d;
          break;
        case Value::Kind::kText:
        case Value::Kind::kBytes:
          b.buffer_type = v.kind() == Value::Kind::kText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
          b.buffer = v.text().empty() ? empty : const_cast<char*>(v.text().data());
          s.length = static_cast<unsigned long>(v.text().size());
          b.buffer_length = s.length;
          b.length = &s.length;
          break;
      }
    }
    if (cs->params && mysql_stmt_bind_param(cs->st, cs->pbind.data())) return StmtFail(cs->st);
    // Set before the call and not after it: an execute that loses the connection half-way may
    // still have been applied by the server.
    sent = true;
    if (mysql_stmt_execute(cs->st)) {
      // The server refused to run a statement prepared before a table it reads changed (its
      // own re-preparing gave up): nothing was run, so prepare it afresh and run it once more.
      if (mysql_stmt_errno(cs->st) != ER_NEED_REPREPARE || retried) return StmtFail(cs->st);
      // Destroys the statement `cs` points to, so `cs` must not be touched afterwards. Passing
      // `retried` as true turns a second refusal into an ordinary error instead of a loop.
      Forget(call.sql);
      return Run(call, sent, true);
    }
    // No result columns means no rows to read: the counts are stored in the call and the sink is
    // not used.
    if (cs->fields == 0 || mysql_stmt_field_count(cs->st) == 0) {
      call.affected = static_cast<int64_t>(mysql_stmt_affected_rows(cs->st));
      call.insertId = mysql_stmt_insert_id(cs->st);
      return {};
    }
    // Bind buffers may have been grown by an earlier long value: point them again.
    for (unsigned i = 0; i < cs->fields; ++i) {
      ResultSlot& s = cs->rslot[i];
      if (!s.integer && !s.floating) {
        cs->rbind[i].buffer = s.buf.data();
        cs->rbind[i].buffer_length = static_cast<unsigned long>(s.buf.size());
      }
    }
    if (mysql_stmt_bind_result(cs->st, cs->rbind.data())) return StmtFail(cs->st);
    utils::Status sinkErr;
    bool reading = true;
    if (call.sink) {
      // Called before the first row and even when no row follows, so the sink can set up its
      // mapping. An error from it does not stop the fetching, only the handing out.
      sinkErr = call.sink->Columns(cs->shape);
      reading = sinkErr.ok();
    }
    utils::Status fetchErr;
    for (;;) {
      int rc = mysql_stmt_fetch(cs->st);
      if (rc == MYSQL_NO_DATA) break;
      // Only 1 is an error. The code for a truncated value passes through on purpose and is
      // handled by the length check further down.
      if (rc == 1) {
        fetchErr = StmtFail(cs->st);
        break;
      }
      if (!reading) continue;  // drain the rest so the connection stays in step
      bool rebind = false;
      for (unsigned i = 0; i < cs->fields; ++i) {
        ResultSlot& s = cs->rslot[i];
        Cell& c = cs->cells[i];
        if (s.isNull) {
          c = Cell{};
          continue;
        }
        if (s.integer) {
          // Both `i` and `u` are filled from the same bits; `kind` says which one holds the value.
          c.kind = cs->rbind[i].is_unsigned ? Cell::Kind::kUInt : Cell::Kind::kInt;
          c.i = s.i;
          c.u = static_cast<uint64_t>(s.i);
          continue;
        }
        if (s.floating) {
          c.kind = Cell::Kind::kDouble;
          c.d = s.d;
          continue;
        }
        // Example: a 1000-byte text arrives with length 1000 and a 256-byte buffer, so the buffer
        // grows to 1000 and the column is fetched again from offset 0.
        if (s.length > s.buf.size()) {
          // A long value: fetch it whole into a larger buffer.
          s.buf.resize(s.length);
          MYSQL_BIND b{};
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = s.buf.data();
          b.buffer_length = static_cast<unsigned long>(s.buf.size());
          unsigned long len = 0;
          b.length = &len;
          if (mysql_stmt_fetch_column(cs->st, &b, i, 0)) {
            fetchErr = StmtFail(cs->st);
            break;
          }
          cs->rbind[i].buffer = s.buf.data();
          cs->rbind[i].buffer_length = static_cast<unsigned long>(s.buf.size());
          rebind = true;
        }
        c.kind = Cell::Kind::kBytes;
        // Made after any growth of the buffer. The view holds until the next fetch, so a sink has
        // to copy what it wants to keep.
        c.s = std::string_view(s.buf.data(), s.length);
      }
      if (!fetchErr.ok()) break;
      // The grown buffers take the next rows (binding again between fetches is allowed).
      if (rebind && mysql_stmt_bind_result(cs->st, cs->rbind.data())) {
        fetchErr = StmtFail(cs->st);
        break;
      }
      if (call.sink) {
        // The first error is kept in `sinkErr` while the loop goes on draining, so later rows
        // never reach the sink and cannot overwrite it.
        sinkErr = call.sink->Row(cs->cells);
        if (!sinkErr.ok()) reading = false;
      }
    }
    // Also discards rows left unread after a fetch error, so the connection can take its next
    // command.
    mysql_stmt_free_result(cs->st);
    // Shrink buffers that a single huge value grew (anchor blobs), so an idle connection
    // does not keep them.
    for (auto& s : cs->rslot)
      if (s.buf.size() > (1u << 20)) {
        // The result binds now point at released memory; the next Run sets them again before it
        // binds the result.
        s.buf.resize(256);
        s.buf.shrink_to_fit();
      }
    // A failed read takes precedence over the sink's own error, since the result was then
    // incomplete.
    if (!fetchErr.ok()) return fetchErr;
    return sinkErr;
  }

  utils::Status Query(const char* text) {
    if (mysql_real_query(my, text, static_cast<unsigned long>(strlen(text)))) return ConnFail();
    return {};
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------------------
// The trace.

namespace {

// Keeps a trace entry on one line: a text holding a quote and a line break is printed with \" and
// \n in it.
std::string QuoteText(std::string_view s) {
  std::string o;
  o.reserve(s.size() + 2);
  o += '"';
  // Unsigned on purpose: bytes of 0x80 and above, as in UTF-8 text, would be negative as plain
  // char on some platforms and be taken for control characters.
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) o += fmt::format("\\x{:02x}", ch);
        else o += static_cast<char>(ch);
    }
  }
  o += '"';
  return o;
}

std::string FormatValue(const Value& v) {
  // Tested before the kind, so not even a NULL or the length of a secret shows.
  if (v.secret()) return "<secret>";
  switch (v.kind()) {
    case Value::Kind::kNull: return "<nil>";
    case Value::Kind::kInt: return std::to_string(v.int_value());
    case Value::Kind::kUInt: return std::to_string(v.uint_value());
    case Value::Kind::kFloat: return fmt::format("{}", v.float_value());
    case Value::Kind::kDouble: return fmt::format("{}", v.double_value());
    case Value::Kind::kText: return QuoteText(v.text());
    case Value::Kind::kBytes: return fmt::format("<{} bytes>", v.text().size());
  }
  return {};
}

// Text without a point is returned as it is, otherwise "100" would shrink to "1". "1.500" becomes
// "1.5" and "2.000" becomes "2".
std::string TrimZeros(std::string s) {
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The number of decimals matches the unit, so no nanosecond is lost before trimming: 1500 ns
// prints as 1.5µs and 2000000 ns as 2ms.
std::string FormatDuration(std::chrono::steady_clock::duration d) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1000000) return TrimZeros(fmt::format("{:.3f}", ns / 1e3)) + "µs";
  if (ns < 1000000000) return TrimZeros(fmt::format("{:.6f}", ns / 1e6)) + "ms";
  return TrimZeros(fmt::format("{:.9f}", ns / 1e9)) + "s";
}

// Held only for the write and flush. Lines are built before it is taken, so threads wait for
// output but not for formatting.
std::mutex g_traceMu;

}  // namespace

void SqlDb::TraceLine(std::string_view sql, std::span<const Value> args,
                      std::chrono::steady_clock::duration took) {
  if (!Tracing()) return;
  // Taken after the statement ended, so the printed time is that of completion; the start is this
  // time less the duration at the end of the line.
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::string line = fmt::format("auto: {:02}:{:02}:{:02}.{:06} {} [", tm.tm_hour, tm.tm_min, tm.tm_sec, us, sql);
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) line += ' ';
    // Arguments are numbered from 1: values 5 and "x" print as [1:5 2:"x"].
    line += std::to_string(i + 1) + ':' + FormatValue(args[i]);
  }
  line += "] (" + FormatDuration(took) + ")\n";
  std::lock_guard<std::mutex> lock(g_traceMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------
// The pool.

namespace {
// The slot where this thread last stored a connection. It is only a hint, shared by all SqlDb
// objects the thread uses, so its content is checked each time.
thread_local size_t tlsLastSlot = 0;
}

SqlDb::SqlDb(MySQLParams p, unsigned port) : params_(std::move(p)), port_(port) {}

SqlDb::~SqlDb() {
  // Reaches idle connections only. A running statement or an open Tx holds its connection outside
  // the slots and still uses this object, so both must have ended before.
  for (size_t i = 0; i < kSlots; ++i) delete idle_[i].conn.exchange(nullptr);
}

utils::Result<std::unique_ptr<SqlDb>> SqlDb::Open(const MySQLParams& p) {
  static std::once_flag once;
  // The client library's initialisation is not thread-safe, so it is done once here, before any
  // connection can be opened.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  unsigned port = 3306;
  if (!p.Port.empty()) {
    // The whole text has to be a number from 1 to 65535: "3306x", "0" and "65536" are refused,
    // while an empty port keeps 3306.
    unsigned v = 0;
    auto r = std::from_chars(p.Port.data(), p.Port.data() + p.Port.size(), v);
    if (r.ec != std::errc() || r.ptr != p.Port.data() + p.Port.size() || v == 0 || v > 65535)
      return utils::Status::Errorf("invalid port \"{}\"", p.Port);
    port = v;
  }
  return std::unique_ptr<SqlDb>(new SqlDb(p, port));
}

// A snapshot taken slot by slot; other threads may take or return connections while it counts.
size_t SqlDb::IdleCount() {
  size_t n = 0;
  for (size_t i = 0; i < kSlots; ++i) n += idle_[i].conn.load() != nullptr;
  return n;
}

// Gives a connection that belongs to the caller until Release, or null with `err` set. `reused`
// tells the caller whether it came from a slot, because only then is a failure worth another try.
detail::Conn* SqlDb::Acquire(utils::Status& err, bool& reused) {
  reused = false;
  for (;;) {
    // Slots are first looked at with a plain load, which spares the write of an exchange on empty
    // ones. The exchange is what takes ownership: if two threads see the same pointer, one gets it
    // and the other gets null and goes on searching.
    detail::Conn* c = nullptr;
    // The slot this thread gave its last connection back to first: a thread that keeps
    // its own connection keeps its socket warm on its own processor.
    if (tlsLastSlot < kSlots && idle_[tlsLastSlot].conn.load(std::memory_order_relaxed))
      c = idle_[tlsLastSlot].conn.exchange(nullptr, std::memory_order_acquire);
    // Slots beyond a lowered limit still hand out what they hold.
    for (size_t i = 0; i < kSlots && !c; ++i) {
      if (i >= maxIdle_.load(std::memory_order_relaxed) && !idle_[i].conn.load(std::memory_order_relaxed)) break;
      if (idle_[i].conn.load(std::memory_order_relaxed)) c = idle_[i].conn.exchange(nullptr, std::memory_order_acquire);
    }
    if (!c) break;
    // A connection given back moments ago was in use then: the check (a system call per
    // statement) is left to connections that have been idle for a while, where a server
    // restart or an idle time-out can have closed them unnoticed.
    if (std::chrono::steady_clock::now() - c->idleSince < std::chrono::milliseconds(50) || c->LooksAlive()) {
      reused = true;
      return c;
    }
    // The loop then tries the next idle connection, so stale ones are cleared away before a new
    // one is dialled.
    delete c;  // closed by the server while idle: nothing was sent on it
  }
  // Held by a unique_ptr so that each early return below also closes the client handle.
  auto c = std::make_unique<detail::Conn>();
  c->my = mysql_init(nullptr);
  if (!c->my) {
    err = utils::Status::Error("Error 2008: MySQL client ran out of memory");
    return nullptr;
  }
  unsigned int timeout = 30;
  mysql_optionsv(c->my, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // Without this the client library would take the host name "localhost" to mean the Unix socket
  // and ignore the port.
  unsigned int proto = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(c->my, MYSQL_OPT_PROTOCOL, &proto);
  my_bool no = 0;
  mysql_optionsv(c->my, MYSQL_OPT_RECONNECT, &no);  // a lost connection is never resumed silently
  unsigned int noInfile = 0;
  mysql_optionsv(c->my, MYSQL_OPT_LOCAL_INFILE, &noInfile);
  if (!params_.Charset.empty()) mysql_optionsv(c->my, MYSQL_SET_CHARSET_NAME, params_.Charset.c_str());
  const std::string host = params_.Host.empty() ? "127.0.0.1" : params_.Host;
  // Counts attempts, so a failed connect is included.
  dials_.fetch_add(1);
  if (!mysql_real_connect(c->my, host.c_str(), params_.Uname.c_str(), params_.Passwd.c_str(),
                          params_.Dbname.empty() ? nullptr : params_.Dbname.c_str(), port_, nullptr,
                          0)) {
    err = utils::Status::Errorf("Error {}: {}", mysql_errno(c->my), mysql_error(c->my));
    return nullptr;
  }
  return c.release();
}

// Takes ownership of `c`: it is either stored in a slot or deleted, and the caller must not touch
// it afterwards, since another thread may already be using it.
void SqlDb::Release(detail::Conn* c) {
  if (!c) return;
  if (!c->broken) {
    c->idleSince = std::chrono::steady_clock::now();
    const size_t max = maxIdle_.load(std::memory_order_relaxed);
    // k = 0 tries the thread's last slot and k = 1 to max try slots 0 to max-1. With a limit of 0
    // the only pass is skipped and the connection is closed.
    for (size_t k = 0; k <= max; ++k) {
      size_t i = k == 0 ? tlsLastSlot : k - 1;
      if (i >= max) continue;
      // Declared inside the loop because a failed exchange overwrites it with the pointer it
      // found. The release order pairs with the acquire in Acquire, so the next owner sees
      // everything written to the connection.
      detail::Conn* empty = nullptr;
      if (!idle_[i].conn.load(std::memory_order_relaxed) &&
          idle_[i].conn.compare_exchange_strong(empty, c, std::memory_order_release)) {
        tlsLastSlot = i;
        return;
      }
    }
  }
  delete c;  // broken, or as many idle connections as allowed are kept already
}

utils::Status SqlDb::Run(Call& call) {
  // Read once so that t0 and the trace line agree: if tracing were switched on half-way, the
  // duration would be counted from the clock's zero point.
  const bool tracing = Tracing();
  const auto t0 = tracing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  utils::Status st;
  // At most three attempts, numbered 0 to 2. Another one follows only if the connection came from
  // the pool, broke, and had not executed the statement; the sink has seen no row by then.
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    detail::Conn* c = Acquire(st, reused);
    if (!c) break;
    bool sent = false;
    st = c->Run(call, sent);
    // Copied before Release, which may delete the connection or pass it to another thread.
    const bool broken = c->broken;
    Release(c);
    // Only a reused connection that failed before the statement was executed is given up
    // silently for a fresh one; once executed, the statement may have been applied.
    if (!broken || sent || !reused || attempt >= 2) break;
  }
  // One line per call however many attempts it took, with any dialling time included.
  if (tracing) TraceLine(call.sql, call.args, std::chrono::steady_clock::now() - t0);
  return st;
}

utils::Result<std::unique_ptr<Tx>> SqlDb::Begin() {
  auto t0 = std::chrono::steady_clock::now();
  utils::Status st;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    detail::Conn* c = Acquire(st, reused);
    if (!c) break;
    // Needs no `sent` check: if the connection is lost, a transaction opened on it is gone too, so
    // starting again on another one repeats nothing.
    st = c->Query("START TRANSACTION");
    if (st.ok()) {
      if (Tracing()) TraceLine("begin;", {}, std::chrono::steady_clock::now() - t0);
      return std::unique_ptr<Tx>(new Tx(this, c));
    }
    const bool broken = c->broken;
    Release(c);
    if (!broken || !reused || attempt >= 2) break;
  }
  if (Tracing()) TraceLine("begin;", {}, std::chrono::steady_clock::now() - t0);
  return st;
}

// ---------------------------------------------------------------------------------------
// Transactions.

Tx::~Tx() {
  // Undoes work that was neither committed nor rolled back, for instance after an early return.
  // The result is dropped, as a destructor has nobody to report to.
  if (conn_) Finish(false);
}

// A failed statement does not end the transaction; the caller still decides. Trying again on
// another connection would lose the statements already run in this one.
utils::Status Tx::Run(Call& call) {
  if (!conn_) return utils::Status::Error("sql: transaction has already been committed or rolled back");
  auto t0 = std::chrono::steady_clock::now();
  bool sent = false;
  utils::Status st = conn_->Run(call, sent);
  if (db_->Tracing()) db_->TraceLine(call.sql, call.args, std::chrono::steady_clock::now() - t0);
  return st;
}

utils::Status Tx::Finish(bool commit) {
  if (!conn_) return utils::Status::Error("sql: transaction has already been committed or rolled back");
  auto t0 = std::chrono::steady_clock::now();
  utils::Status st;
  // Nothing is sent on a lost connection. A rollback reports this error as well, although the
  // server drops an open transaction when its connection ends.
  if (conn_->broken) {
    st = utils::Status::Error("Error 2013: Lost connection to server during transaction");
  } else if (commit ? mysql_commit(conn_->my) : mysql_rollback(conn_->my)) {
    st = conn_->ConnFail();
  }
  if (db_->Tracing()) db_->TraceLine(commit ? "commit;" : "rollback;", {}, std::chrono::steady_clock::now() - t0);
  if (!st.ok() && !commit) conn_->broken = true;  // state unknown: do not reuse
  detail::Conn* c = conn_;
  // Cleared before the connection is given back, so a second Commit or Rollback gets an error and
  // the destructor does nothing.
  conn_ = nullptr;
  if (!st.ok() && commit) {
    // A failed commit leaves the transaction open on the server; roll it back (or drop the
    // connection) before anyone else gets it.
    if (!c->broken && mysql_rollback(c->my)) c->broken = true;
  }
  db_->Release(c);
  return st;
}

utils::Status Tx::Commit() { return Finish(true); }
utils::Status Tx::Rollback() { return Finish(false); }

// ---------------------------------------------------------------------------------------
// Start-up.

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
