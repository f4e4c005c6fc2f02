// Connections and prepared statements: binding values, running a statement, fetching its rows
// into cells.
#include "drivers/sqldb_conn.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <cstring>

namespace drivers {
namespace detail {

namespace {

// Errors after which the connection cannot be used again.
bool IsConnectionError(unsigned e) {
  // Numbers from 2000 to 2999 are raised by the client library itself, for example 2013 for a
  // connection lost during a query. An ordinary server error such as 1062 (duplicate key) gives
  // false, and the connection stays in use.
  return (e >= 2000 && e < 3000) || e == ER_CONNECTION_KILLED || e == ER_SERVER_SHUTDOWN ||
         e == ER_NET_READ_ERROR || e == ER_NET_ERROR_ON_WRITE || e == ER_NET_READ_INTERRUPTED ||
         e == ER_NET_WRITE_INTERRUPTED || e == ER_NET_PACKETS_OUT_OF_ORDER ||
         e == ER_ABORTING_CONNECTION || e == ER_NEW_ABORTING_CONNECTION;
}

}  // namespace

// The index goes before the list because its keys are views into the strings the list owns.
Conn::~Conn() {
  index.clear();
  lru.clear();  // statements close before their connection
  if (my) mysql_close(my);
}

// Besides building the status, this sets broken, which is not reset here; SqlDb::Release then
// deletes the connection instead of keeping it.
utils::Status Conn::Fail(unsigned e, const char* msg) {
  if (IsConnectionError(e)) broken = true;
  return utils::Status::Errorf("Error {}: {}", e, msg);
}

// The zero timeout makes poll return at once. A failed poll (r below 0) also counts as dead, which
// costs only a new dial.
bool Conn::LooksAlive() const {
  int fd = static_cast<int>(mysql_get_socket(my));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  return r == 0;
}

// The cache owns the returned statement: the pointer holds until Forget drops it or later
// statements push it out. A failed preparation caches nothing, and the local unique_ptr closes the
// handle.
CachedStmt* Conn::Prepare(std::string_view sql, utils::Status& err) {
  auto it = index.find(sql);
  if (it != index.end()) {
    // Splicing moves the node without copying it, so the iterator and the key view held in the
    // index stay valid.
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
    cs->names.resize(cs->fields);
    cs->rbind.assign(cs->fields, MYSQL_BIND{});
    // Sized before the loop because the binds below store addresses of these slots; growing the
    // vector later would leave them dangling.
    cs->rslot.resize(cs->fields);
    cs->cells.resize(cs->fields);
    for (unsigned i = 0; i < cs->fields; ++i) {
      cs->names[i] = f[i].name ? f[i].name : "";
      ResultSlot& s = cs->rslot[i];
      MYSQL_BIND& b = cs->rbind[i];
      switch (f[i].type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
          // Integers of every width are fetched as 64 bits; is_unsigned later decides whether Run
          // reports kInt or kUInt.
          s.integer = true;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &s.i;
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
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = s.buf.data();
          b.buffer_length = static_cast<unsigned long>(s.buf.size());
          break;
      }
      // The library stores the value's full length here even when the buffer was too small, which
      // is how Run notices a cut value.
      b.length = &s.length;
      b.is_null = &s.isNull;
      b.error = &s.error;
    }
    mysql_free_result(meta);
    for (auto& n : cs->names) cs->nameViews.push_back(n);
    cs->shape.names = cs->nameViews;
  }
  lru.emplace_front(std::string(sql), std::move(cs));
  // The key must view the string inside the list node, not the caller's sql, which may be gone by
  // the next lookup.
  index.emplace(lru.front().first, lru.begin());
  if (lru.size() > kCacheSize) {
    // The index entry goes first, while the string its key views still exists. The new statement
    // sits at the front, so adding a 129th drops the least recently used one instead.
    index.erase(lru.back().first);
    lru.pop_back();
  }
  return lru.front().second.get();
}

void Conn::Forget(std::string_view sql) {
  auto it = index.find(sql);
  if (it == index.end()) return;
  auto pos = it->second;
  index.erase(it);
  lru.erase(pos);
}

// Any failure up to and including parameter binding leaves sent false, which lets SqlDb::Run try
// again on another connection if this one broke.
utils::Status Conn::Run(Call& call, bool& sent, bool retried) {
  sent = false;
  utils::Status err;
  CachedStmt* cs = Prepare(call.sql, err);
  if (!cs) return err;
  if (cs->params != call.args.size())
    return utils::Status::Errorf("sql: expected {} arguments, got {}", cs->params, call.args.size());
  static char empty[1] = {0};
  for (unsigned i = 0; i < cs->params; ++i) {
    const Value& v = call.args[i];
    MYSQL_BIND& b = cs->pbind[i];
    ParamSlot& s = cs->pslot[i];
    // Clears what an earlier execution left, such as is_unsigned, since the same parameter may now
    // hold another kind.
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
        // The cast keeps the bits: 18446744073709551615 is stored as -1, and is_unsigned makes it
        // read as the original number.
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
        // The text is bound in place, not copied, so call.args must stay unchanged until the
        // execution returns. An empty view may have a null data pointer, hence the static stand-by
        // buffer.
        b.buffer = v.text().empty() ? empty : const_cast<char*>(v.text().data());
        s.length = static_cast<unsigned long>(v.text().size());
        b.buffer_length = s.length;
        b.length = &s.length;
        break;
    }
  }
  if (cs->params && mysql_stmt_bind_param(cs->st, cs->pbind.data())) return StmtFail(cs->st);
  // Set before the call, because an execution that reports an error may still have reached the
  // server.
  sent = true;
  if (mysql_stmt_execute(cs->st)) {
    // The server refused to run a statement prepared before a table it reads changed (its
    // own re-preparing gave up): nothing was run, so prepare it afresh and run it once more.
    if (mysql_stmt_errno(cs->st) != ER_NEED_REPREPARE || retried) return StmtFail(cs->st);
    Forget(call.sql);
    // Forget destroyed cs, so it must not be touched any more. Passing true limits this to one
    // repeat.
    return Run(call, sent, true);
  }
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
    sinkErr = call.sink->Columns(cs->shape);
    reading = sinkErr.ok();
  }
  utils::Status fetchErr;
  for (;;) {
    int rc = mysql_stmt_fetch(cs->st);
    if (rc == MYSQL_NO_DATA) break;
    // MYSQL_DATA_TRUNCATED is deliberately let through, as cut values are fetched again below.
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
      // For example, a 1000-byte value in a 256-byte buffer has length 1000: the buffer grows to
      // 1000, the column is read again from offset 0, and later rows use the larger buffer.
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
      // The cell only views the column buffer, which the next fetch overwrites, so a sink must
      // copy whatever it keeps beyond Row.
      c.s = std::string_view(s.buf.data(), s.length);
    }
    // The break on a failed column fetch leaves only the column loop; this one ends the reading,
    // before a half-filled row reaches the sink.
    if (!fetchErr.ok()) break;
    // The grown buffers take the next rows (binding again between fetches is allowed).
    if (rebind && mysql_stmt_bind_result(cs->st, cs->rbind.data())) {
      fetchErr = StmtFail(cs->st);
      break;
    }
    if (call.sink) {
      sinkErr = call.sink->Row(cs->cells);
      // A refusing sink gets no more rows, but the loop goes on fetching to the end.
      if (!sinkErr.ok()) reading = false;
    }
  }
  mysql_stmt_free_result(cs->st);
  // Shrink buffers that a single huge value grew (anchor blobs), so an idle connection
  // does not keep them.
  for (auto& s : cs->rslot)
    if (s.buf.size() > (1u << 20)) {
      // This leaves the pointer in rbind stale, which is why Run points the buffers again before
      // each bind of the results.
      s.buf.resize(256);
      s.buf.shrink_to_fit();
    }
  // A fetch error takes precedence over the sink's own.
  if (!fetchErr.ok()) return fetchErr;
  return sinkErr;
}

// No result set is read here, so the text must be a statement that returns no rows; otherwise the
// connection would be out of step for the next command.
utils::Status Conn::Query(const char* text) {
  if (mysql_real_query(my, text, static_cast<unsigned long>(strlen(text)))) return ConnFail();
  return {};
}

}  // namespace detail
}  // namespace drivers
