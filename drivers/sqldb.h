// The MySQL table mapper SQLDB: records map to their tables through a column list they
// describe themselves, every statement runs as a server-side prepared statement with "?"
// placeholders bound to values, and connections come from a small pool. The mechanisms live
// in files of their own: sqldb_tables.cpp (table descriptions), sqldb_conn.* (connections and
// prepared statements), sqldb_trace.cpp, sqldb_pool.cpp, sqldb_tx.cpp and sqldb.cpp (start-up).
//
// A record is a plain struct that names its table and lists its columns:
//
//   struct Device {
//     static constexpr std::string_view kTableName = "biz_device";
//     int64_t Id = 0;
//     std::string IP, Password, Status;
//     AppInfo Info;                                   // not listed: not stored
//     template <class C> void DbColumns(C& c) {
//       c("id", Id, drivers::kAutoIncrement);         // key made by the database
//       c("ip", IP);
//       c("password", Password, drivers::kSecret);    // masked in the statement trace
//       c("status", Status);
//     }
//   };
//
// Column field types: bool, every integer type, float, double, std::string (text, or bytes
// with kBlob), utils::Bytes and std::vector<uint8_t> (bytes), std::optional of any of these
// (NULL <-> nullopt). NULL read into a plain field gives its zero value.
//
// Statement arguments: the same types, plus drivers::Blob(bytes), drivers::Secret(value),
// nullptr (NULL) and std::vector<E> of a non-byte E, which binds one value per element (use
// Placeholders(n) to write the matching "?,?,?" into the statement text).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// GCC 12 sees a read past the inline storage in the header's move of a small_vector once it
// is inlined into a record's column values; the read never happens (the size is checked).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include <boost/container/small_vector.hpp>
#pragma GCC diagnostic pop
#else
#include <boost/container/small_vector.hpp>
#endif

#include "utils/json.h"
#include "utils/status.h"

namespace drivers {

// Column flags given as the third argument of a column in DbColumns.
enum ColumnFlag : unsigned {
  kKey = 1u << 0,            // the table's key, given by the program
  kAutoIncrement = 1u << 1,  // the table's key, made by the database and written back on insert
  kSecret = 1u << 2,         // never printed by the statement trace
  kBlob = 1u << 3,           // a std::string column holding bytes (the trace prints its length)
};

// Texts of the mapper's own errors. Errors from the server read "Error <number>: <message>".
inline constexpr std::string_view kErrNoRows = "sql: no rows in result set";
bool IsNoRows(const utils::Status& s);
// A refused second row for a unique key (MySQL error 1062).
bool IsDuplicateEntry(const utils::Status& s);

// "?,?,?" for n values (n = 0 gives the empty text).
std::string Placeholders(size_t n);

// ---------------------------------------------------------------------------------------
// Bound values.

class Value {
 public:
  enum class Kind : uint8_t { kNull, kInt, kUInt, kFloat, kDouble, kText, kBytes };
  Value() = default;
  static Value Null() { return Value(); }
  static Value Int(int64_t v) { Value x; x.kind_ = Kind::kInt; x.n_.i = v; return x; }
  static Value UInt(uint64_t v) { Value x; x.kind_ = Kind::kUInt; x.n_.u = v; return x; }
  static Value Float(float v) { Value x; x.kind_ = Kind::kFloat; x.n_.f = v; return x; }
  static Value Double(double v) { Value x; x.kind_ = Kind::kDouble; x.n_.d = v; return x; }
  // Text and bytes are views: the bound data must outlive the statement call.
  static Value Text(std::string_view v) { Value x; x.kind_ = Kind::kText; x.s_ = v; return x; }
  static Value Bytes(std::string_view v) { Value x; x.kind_ = Kind::kBytes; x.s_ = v; return x; }

  Kind kind() const { return kind_; }
  int64_t int_value() const { return n_.i; }
  uint64_t uint_value() const { return n_.u; }
  float float_value() const { return n_.f; }
  double double_value() const { return n_.d; }
  std::string_view text() const { return s_; }
  bool secret() const { return secret_; }
  Value& MarkSecret() { secret_ = true; return *this; }

 private:
  Kind kind_ = Kind::kNull;
  bool secret_ = false;
  union {
    int64_t i;
    uint64_t u;
    float f;
    double d;
  } n_{0};
  std::string_view s_;
};

// The bound values of one statement (kept on the stack for the usual few).
using Values = boost::container::small_vector<Value, 12>;

// Bytes argument (binds as a blob; printed as its length).
struct BlobArg {
  std::string_view data;
};
inline BlobArg Blob(std::string_view d) { return BlobArg{d}; }

// Argument whose value the trace never prints.
template <class A>
struct SecretArg {
  const A& v;
};
template <class A>
SecretArg<A> Secret(const A& v) { return SecretArg<A>{v}; }

namespace detail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class Al> struct IsVector<std::vector<T, Al>> : std::true_type {};
template <class T> struct IsSecret : std::false_type {};
template <class T> struct IsSecret<SecretArg<T>> : std::true_type {};

template <class T>
inline constexpr bool kIsByteVector =
    std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, std::vector<char>> ||
    std::is_same_v<T, std::vector<std::byte>>;

template <class T>
inline constexpr bool kIsTextLike =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

// Appends the values of one statement argument.
template <class A>
void AppendArg(Values& out, const A& a) {
  using T = std::decay_t<A>;
  if constexpr (std::is_same_v<T, Value>) {
    out.push_back(a);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out.push_back(Value::Null());
  } else if constexpr (std::is_same_v<T, bool>) {
    out.push_back(Value::Int(a ? 1 : 0));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out.push_back(Value::Int(static_cast<int64_t>(a)));
  } else if constexpr (std::is_integral_v<T>) {
    out.push_back(Value::UInt(static_cast<uint64_t>(a)));
  } else if constexpr (std::is_same_v<T, float>) {
    out.push_back(Value::Float(a));
  } else if constexpr (std::is_floating_point_v<T>) {
    out.push_back(Value::Double(static_cast<double>(a)));
  } else if constexpr (kIsTextLike<T>) {
    out.push_back(Value::Text(std::string_view(a)));
  } else if constexpr (std::is_same_v<T, BlobArg>) {
    out.push_back(Value::Bytes(a.data));
  } else if constexpr (std::is_same_v<T, utils::Bytes>) {
    out.push_back(Value::Bytes(a.data));
  } else if constexpr (kIsByteVector<T>) {
    out.push_back(Value::Bytes(
        std::string_view(reinterpret_cast<const char*>(a.data()), a.size())));
  } else if constexpr (IsSecret<T>::value) {
    size_t first = out.size();
    AppendArg(out, a.v);
    for (size_t i = first; i < out.size(); ++i) out[i].MarkSecret();
  } else if constexpr (IsOptional<T>::value) {
    if (a) AppendArg(out, *a);
    else out.push_back(Value::Null());
  } else if constexpr (IsVector<T>::value) {
    for (const auto& e : a) AppendArg(out, e);  // a list: one placeholder per element
  } else {
    static_assert(sizeof(T) == 0, "unsupported SQL argument type");
  }
}

template <class... A>
Values MakeArgs(const A&... a) {
  Values v;
  (AppendArg(v, a), ...);
  return v;
}

// One cell of a fetched row.
struct Cell {
  enum class Kind { kNull, kInt, kUInt, kDouble, kBytes } kind = Kind::kNull;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view s;
};

// Assigns a cell to a field; false when the text of the cell does not convert.
bool CellToInt(const Cell& c, int64_t& out);
bool CellToUInt(const Cell& c, uint64_t& out);
bool CellToDouble(const Cell& c, double& out);
std::string CellToText(const Cell& c);

template <class F>
bool AssignCell(F& f, const Cell& c) {
  if constexpr (IsOptional<F>::value) {
    if (c.kind == Cell::Kind::kNull) {
      f.reset();
      return true;
    }
    typename F::value_type v{};
    if (!AssignCell(v, c)) return false;
    f = std::move(v);
    return true;
  } else if constexpr (std::is_same_v<F, bool>) {
    int64_t v = 0;
    if (!CellToInt(c, v)) return false;
    f = v != 0;
    return true;
  } else if constexpr (std::is_integral_v<F> && std::is_signed_v<F>) {
    int64_t v = 0;
    if (!CellToInt(c, v)) return false;
    f = static_cast<F>(v);
    return true;
  } else if constexpr (std::is_integral_v<F>) {
    uint64_t v = 0;
    if (!CellToUInt(c, v)) return false;
    f = static_cast<F>(v);
    return true;
  } else if constexpr (std::is_floating_point_v<F>) {
    double v = 0;
    if (!CellToDouble(c, v)) return false;
    f = static_cast<F>(v);
    return true;
  } else if constexpr (std::is_same_v<F, std::string>) {
    f = CellToText(c);
    return true;
  } else if constexpr (std::is_same_v<F, utils::Bytes>) {
    f.data = CellToText(c);
    return true;
  } else if constexpr (kIsByteVector<F>) {
    std::string t = CellToText(c);
    using E = typename F::value_type;
    const E* p = reinterpret_cast<const E*>(t.data());
    f.assign(p, p + t.size());
    return true;
  } else {
    static_assert(sizeof(F) == 0, "unsupported column field type");
  }
}

// Binds a field's value; the view points into the record.
template <class F>
Value FieldValue(const F& f, unsigned flags) {
  Values v;
  if constexpr (std::is_same_v<F, std::string>) {
    v.push_back((flags & kBlob) ? Value::Bytes(f) : Value::Text(f));
  } else {
    AppendArg(v, f);
  }
  Value out = v.empty() ? Value::Null() : v.front();
  if (flags & kSecret) out.MarkSecret();
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Table descriptions, built once per record type from its DbColumns.

struct ColumnInfo {
  std::string name;
  unsigned flags = 0;
};

struct TableInfo {
  std::string table;
  std::vector<ColumnInfo> columns;
  int key = -1;  // index into columns, -1 = no key
  bool autoIncrement = false;
  std::string error;  // a faulty description (empty = sound)
  std::string insertSql, updateSql, deleteSql;

  // Result column i -> record column index (-1: not mapped, skipped).
  std::vector<int> MapResult(std::span<const std::string_view> names) const;
};

namespace detail {

TableInfo BuildTableInfo(std::string table, std::vector<ColumnInfo> cols);

struct ColumnCollector {
  std::vector<ColumnInfo> cols;
  template <class F>
  void operator()(const char* name, F&, unsigned flags = 0) {
    cols.push_back(ColumnInfo{name, flags});
  }
};

}  // namespace detail

template <class T>
const TableInfo& InfoOf() {
  static const TableInfo info = [] {
    T probe{};
    detail::ColumnCollector c;
    probe.DbColumns(c);
    return detail::BuildTableInfo(std::string(T::kTableName), std::move(c.cols));
  }();
  return info;
}

// The table registry: every record type of the system, added once at start-up (step 11)
// and only read afterwards. Each subsystem adds its own records from a function of its own
// (see models/tables/tables.h); the mapper itself works from the record's description.
class TableRegistry {
 public:
  // Registers the record type T; fails on a faulty description or a table added twice.
  template <class T>
  utils::Status Add() {
    return AddInfo(InfoOf<T>());
  }
  utils::Status AddInfo(const TableInfo& info);
  const TableInfo* Find(std::string_view table) const;
  // In the order of registration.
  const std::vector<const TableInfo*>& Tables() const { return tables_; }

 private:
  std::vector<const TableInfo*> tables_;
};

// ---------------------------------------------------------------------------------------
// The statement interface shared by the mapper and its transactions.

// The columns of a statement's result, with the record mapping last made for them (kept
// with the prepared statement, so a statement run again maps nothing).
struct ResultShape {
  std::span<const std::string_view> names;
  const void* mappedFor = nullptr;
  std::vector<int> colOfField;  // record column j -> result column or -1
};

// Receives a result set.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual utils::Status Columns(ResultShape& shape) = 0;
  // Called per row; returning an error stops reading.
  virtual utils::Status Row(std::span<const detail::Cell> cells) = 0;
};

struct Call {
  std::string_view sql;
  std::span<const Value> args;
  RowSink* sink = nullptr;      // for statements that give rows
  int64_t affected = 0;         // out: rows affected
  uint64_t insertId = 0;        // out: key made by the database
};

class Queryer {
 public:
  virtual ~Queryer() = default;

  // Inserts the record (every column; a key made by the database is left out and written
  // back into the record).
  template <class T>
  utils::Status Insert(T& rec);
  // Updates every column of the row with the record's key; gives the rows affected.
  template <class T>
  utils::Result<int64_t> Update(const T& rec);
  // Deletes the row with the record's key; gives the rows affected.
  template <class T>
  utils::Result<int64_t> Delete(const T& rec);

  // Appends every row to `out`; result columns are matched to the record's column names
  // (without regard to case); result columns the record does not map are skipped.
  template <class T, class... A>
  utils::Status Select(std::vector<T>& out, std::string_view sql, const A&... args);
  template <class T, class... A>
  utils::Status Select(std::vector<std::shared_ptr<T>>& out, std::string_view sql,
                       const A&... args);
  // Exactly one row into `out` (other fields keep their values); no row gives kErrNoRows,
  // more than one row an error; `out` is unchanged on error.
  template <class T, class... A>
  utils::Status SelectOne(T& out, std::string_view sql, const A&... args);
  // The first column of every row, appended.
  template <class V, class... A>
  utils::Status SelectColumn(std::vector<V>& out, std::string_view sql, const A&... args);
  // The first column of the first row; no row (or NULL) gives "" or 0 without an error.
  template <class... A>
  utils::Result<std::string> SelectStr(std::string_view sql, const A&... args);
  template <class... A>
  utils::Result<int64_t> SelectInt(std::string_view sql, const A&... args);
  // Runs a statement; gives the rows affected.
  template <class... A>
  utils::Result<int64_t> Exec(std::string_view sql, const A&... args);

  // Runs one statement (the common road of everything above).
  virtual utils::Status Run(Call& call) = 0;
};

class SqlDb;
namespace detail {
struct Conn;  // one pooled connection (sqldb_conn.h)
}

// A transaction holds one connection until Commit or Rollback (or its destruction, which
// rolls back). Statements inside are never retried.
class Tx : public Queryer {
 public:
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  utils::Status Commit();
  utils::Status Rollback();
  utils::Status Run(Call& call) override;

 private:
  friend class SqlDb;
  Tx(SqlDb* db, detail::Conn* conn) : db_(db), conn_(conn) {}
  utils::Status Finish(bool commit);
  SqlDb* db_;
  detail::Conn* conn_;  // the pool's connection; null once finished
};

// Connection settings (a copy of the mysql_single section, password deciphered).
struct MySQLParams {
  std::string Tag, Uname, Passwd, Host, Port, Dbname, Charset;
};

class SqlDb : public Queryer {
 public:
  // Prepares the pool; the server is not contacted. Fails on settings that cannot name a
  // server (a port that is not a number).
  static utils::Result<std::unique_ptr<SqlDb>> Open(const MySQLParams& p);
  ~SqlDb() override;

  utils::Result<std::unique_ptr<Tx>> Begin();
  utils::Status Run(Call& call) override;

  // The statement trace (standard output): on from Open.
  void TraceOn() { trace_.store(true); }
  void TraceOff() { trace_.store(false); }
  bool Tracing() const { return trace_.load(std::memory_order_relaxed); }

  // The registered tables.
  TableRegistry& Registry() { return registry_; }

  // Most idle connections kept (2 as the pool's default; a connection given back while that
  // many are idle is closed).
  void SetMaxIdle(size_t n) { maxIdle_.store(n < kSlots ? n : kSlots); }
  // Raises the idle limit to at least n, never lowering it: a worker pool whose workers all
  // run statements at once keeps one connection per worker instead of dialling for most of
  // its statements (and leaving a closed socket behind each time).
  void KeepIdleAtLeast(size_t n) {
    if (n > kSlots) n = kSlots;
    size_t cur = maxIdle_.load();
    while (cur < n && !maxIdle_.compare_exchange_weak(cur, n)) {
    }
  }

  // Pool figures (for tests).
  size_t IdleCount();
  uint64_t Dials() const { return dials_.load(); }

  // Internal: used by Tx.
  void TraceLine(std::string_view sql, std::span<const Value> args,
                 std::chrono::steady_clock::duration took);

 private:
  friend class Tx;
  explicit SqlDb(MySQLParams p, unsigned port);
  detail::Conn* Acquire(utils::Status& err, bool& reused);
  void Release(detail::Conn* conn);

  MySQLParams params_;
  unsigned port_;
  TableRegistry registry_;
  std::atomic<bool> trace_{true};
  std::atomic<uint64_t> dials_{0};
  // Idle connections: the first maxIdle_ slots, taken and filled without a lock so that
  // many threads borrowing at once never queue on the pool.
  static constexpr size_t kSlots = 256;
  std::atomic<size_t> maxIdle_{2};
  struct alignas(64) Slot {
    std::atomic<detail::Conn*> conn{nullptr};
  };
  std::unique_ptr<Slot[]> idle_{new Slot[kSlots]};
};

// The process-wide mapper, set by InitSQLDatabase (start-up step 10); never released.
extern SqlDb* SQLDB;

// Start-up step 10: `sqlDbChoice` must be exactly "mysql" ("unsupported database choice");
// prepares the pool ("Failed to connect MySQL database %s, message: %v." on failure) and
// sets SQLDB. Logs "Initializing: connecting to mysql instance..." and
// "Initializing: mysql instance connected.".
utils::Status InitSQLDatabase(const std::string& sqlDbChoice, const MySQLParams& single);
template <class Info>
  requires(!std::is_same_v<Info, MySQLParams>)
utils::Status InitSQLDatabase(const std::string& sqlDbChoice, const Info& i) {
  return InitSQLDatabase(sqlDbChoice,
                         MySQLParams{i.Tag, i.Uname, i.Passwd, i.Host, i.Port, i.Dbname, i.Charset});
}

// ---------------------------------------------------------------------------------------
// Template implementations.

namespace detail {

// Collects the bound values of a record in column order.
struct ValueCollector {
  Values all;
  template <class F>
  void operator()(const char*, const F& f, unsigned flags = 0) {
    all.push_back(FieldValue(f, flags));
  }
};

template <class T>
Values RecordValues(const T& rec) {
  ValueCollector c;
  const_cast<T&>(rec).DbColumns(c);  // DbColumns only reads through the collector
  return std::move(c.all);
}

struct KeyWriter {
  uint64_t id;
  template <class F>
  void operator()(const char*, F& f, unsigned flags = 0) {
    if (flags & kAutoIncrement) {
      if constexpr (std::is_integral_v<F>) f = static_cast<F>(id);
    }
  }
};

// Fills a record from a row through the result -> column map.
struct RowFiller {
  std::span<const Cell> cells;
  const std::vector<int>* colOfField;  // record column j -> result column or -1
  const TableInfo* info;
  std::string err;
  size_t j = 0;
  template <class F>
  void operator()(const char* name, F& f, unsigned = 0) {
    int c = (*colOfField)[j++];
    if (c < 0 || !err.empty()) return;
    if (!AssignCell(f, cells[c])) err = std::string("cannot convert column ") + name;
  }
};

template <class T, class Push>
class RecordSink : public RowSink {
 public:
  // push(T&&) receives each record; `proto` is the record rows start from.
  RecordSink(const T& proto, Push push) : proto_(proto), push_(std::move(push)) {}
  utils::Status Columns(ResultShape& shape) override {
    const TableInfo& info = InfoOf<T>();
    if (shape.mappedFor != &info) {
      std::vector<int> map = info.MapResult(shape.names);
      shape.colOfField.assign(info.columns.size(), -1);
      for (size_t i = 0; i < map.size(); ++i)
        if (map[i] >= 0 && shape.colOfField[map[i]] < 0) shape.colOfField[map[i]] = static_cast<int>(i);
      shape.mappedFor = &info;
    }
    colOfField_ = &shape.colOfField;
    return {};
  }
  utils::Status Row(std::span<const Cell> cells) override {
    T rec = proto_;
    RowFiller f{cells, colOfField_, &InfoOf<T>(), {}, 0};
    rec.DbColumns(f);
    if (!f.err.empty()) return utils::Status::Error(f.err);
    return push_(std::move(rec));
  }

 private:
  const T& proto_;
  Push push_;
  const std::vector<int>* colOfField_ = nullptr;
};

template <class V>
class ColumnSink : public RowSink {
 public:
  explicit ColumnSink(std::vector<V>& out, size_t limit = SIZE_MAX) : out_(out), limit_(limit) {}
  utils::Status Columns(ResultShape& shape) override {
    if (shape.names.empty()) return utils::Status::Error("sql: statement gives no column");
    return {};
  }
  utils::Status Row(std::span<const Cell> cells) override {
    if (out_.size() >= limit_) return {};
    V v{};
    if (!AssignCell(v, cells[0])) return utils::Status::Error("cannot convert the selected value");
    out_.push_back(std::move(v));
    return {};
  }

 private:
  std::vector<V>& out_;
  size_t limit_;
};

utils::Status NoKeyError(const TableInfo& info);
utils::Status MultipleRowsError(std::string_view sql);

}  // namespace detail

template <class T>
utils::Status Queryer::Insert(T& rec) {
  const TableInfo& info = InfoOf<T>();
  if (!info.error.empty()) return utils::Status::Error(info.error);
  Values all = detail::RecordValues(rec);
  Values args;
  for (size_t i = 0; i < all.size(); ++i)
    if (!(info.columns[i].flags & kAutoIncrement)) args.push_back(all[i]);
  Call call{info.insertSql, args};
  utils::Status st = Run(call);
  if (!st.ok()) return st;
  if (info.autoIncrement) {
    detail::KeyWriter w{call.insertId};
    rec.DbColumns(w);
  }
  return st;
}

template <class T>
utils::Result<int64_t> Queryer::Update(const T& rec) {
  const TableInfo& info = InfoOf<T>();
  if (!info.error.empty()) return utils::Status::Error(info.error);
  if (info.key < 0) return detail::NoKeyError(info);
  Values all = detail::RecordValues(rec);
  Values args;
  for (size_t i = 0; i < all.size(); ++i)
    if (static_cast<int>(i) != info.key) args.push_back(all[i]);
  args.push_back(all[info.key]);
  Call call{info.updateSql, args};
  utils::Status st = Run(call);
  if (!st.ok()) return st;
  return call.affected;
}

template <class T>
utils::Result<int64_t> Queryer::Delete(const T& rec) {
  const TableInfo& info = InfoOf<T>();
  if (!info.error.empty()) return utils::Status::Error(info.error);
  if (info.key < 0) return detail::NoKeyError(info);
  Values all = detail::RecordValues(rec);
  Value key = all[info.key];
  Call call{info.deleteSql, std::span<const Value>(&key, 1)};
  utils::Status st = Run(call);
  if (!st.ok()) return st;
  return call.affected;
}

template <class T, class... A>
utils::Status Queryer::Select(std::vector<T>& out, std::string_view sql, const A&... a) {
  Values args = detail::MakeArgs(a...);
  T proto{};
  std::vector<T> rows;
  auto push = [&rows](T&& r) {
    rows.push_back(std::move(r));
    return utils::Status();
  };
  detail::RecordSink<T, decltype(push)> sink(proto, push);
  Call call{sql, args, &sink};
  utils::Status st = Run(call);
  if (!st.ok()) return st;
  for (auto& r : rows) out.push_back(std::move(r));
  return st;
}

template <class T, class... A>
utils::Status Queryer::Select(std::vector<std::shared_ptr<T>>& out, std::string_view sql,
                              const A&... a) {
  std::vector<T> rows;
  utils::Status st = Select(rows, sql, a...);
  if (!st.ok()) return st;
  for (auto& r : rows) out.push_back(std::make_shared<T>(std::move(r)));
  return st;
}

template <class T, class... A>
utils::Status Queryer::SelectOne(T& out, std::string_view sql, const A&... a) {
  Values args = detail::MakeArgs(a...);
  std::optional<T> got;
  auto push = [&](T&& r) {
    if (got) return detail::MultipleRowsError(sql);
    got.emplace(std::move(r));
    return utils::Status();
  };
  detail::RecordSink<T, decltype(push)> sink(out, push);
  Call call{sql, args, &sink};
  utils::Status st = Run(call);
  if (!st.ok()) return st;
  if (!got) return utils::Status::Error(std::string(kErrNoRows));
  out = std::move(*got);
  return st;
}

template <class V, class... A>
utils::Status Queryer::SelectColumn(std::vector<V>& out, std::string_view sql, const A&... a) {
  Values args = detail::MakeArgs(a...);
  std::vector<V> rows;
  detail::ColumnSink<V> sink(rows);
  Call call{sql, args, &sink};
  utils::Status st = Run(call);
  if (!st.ok()) return st;
  for (auto& r : rows) out.push_back(std::move(r));
  return st;
}

template <class... A>
utils::Result<std::string> Queryer::SelectStr(std::string_view sql, const A&... a) {
  Values args = detail::MakeArgs(a...);
  std::vector<std::string> rows;
  detail::ColumnSink<std::string> sink(rows, 1);
  Call call{sql, args, &sink};
  utils::Status st = Run(call);
  if (!st.ok()) return st;
  return rows.empty() ? std::string() : std::move(rows.front());
}

template <class... A>
utils::Result<int64_t> Queryer::SelectInt(std::string_view sql, const A&... a) {
  Values args = detail::MakeArgs(a...);
  std::vector<int64_t> rows;
  detail::ColumnSink<int64_t> sink(rows, 1);
  Call call{sql, args, &sink};
  utils::Status st = Run(call);
  if (!st.ok()) return st;
  return rows.empty() ? int64_t{0} : rows.front();
}

template <class... A>
utils::Result<int64_t> Queryer::Exec(std::string_view sql, const A&... a) {
  Values args = detail::MakeArgs(a...);
  Call call{sql, args};
  utils::Status st = Run(call);
  if (!st.ok()) return st;
  return call.affected;
}

}  // namespace drivers
