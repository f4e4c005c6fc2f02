// Table descriptions, built once per record type from its DbColumns, the table registry, and
// the conversion of fetched cells into record fields.
#include "drivers/sqldb.h"

#include <charconv>

#include <fmt/format.h>

#include "utils/strings.h"

namespace drivers {

using utils::EqualFold;

// Letting through only ASCII letters, digits and underscores keeps backticks and quotes out of
// names, which BuildTableInfo puts into SQL without escaping.
static bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (!(ch == '_' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')))
      return false;
  return true;
}

// Gives, for each result column, the index of the table column with the same name regardless of
// case, or -1. With table columns id and name, the result names ID and total map to 0 and -1.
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

// The registry keeps the address of info, not a copy, so the description must outlive it. A
// description whose building failed is refused here with its stored error.
utils::Status TableRegistry::AddInfo(const TableInfo& info) {
  if (!info.error.empty()) return utils::Status::Error(info.error);
  if (Find(info.table)) return utils::Status::Errorf("table {} registered twice", info.table);
  tables_.push_back(&info);
  return {};
}

// The comparison is exact, unlike that of column names, so case matters.
const TableInfo* TableRegistry::Find(std::string_view table) const {
  for (const TableInfo* t : tables_)
    if (t->table == table) return t;
  return nullptr;
}

namespace detail {

// A problem is reported through t.error, not by a return status; the SQL texts are then left
// unbuilt.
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
    for (size_t j = 0; j < i; ++j)
      if (EqualFold(t.columns[j].name, c.name))
        t.error = fmt::format("column {} listed twice in table {}", c.name, t.table);
    // Either flag makes the column the key, and a second such column is an error. Key holds the
    // column's index and is negative while there is none.
    if (c.flags & (kKey | kAutoIncrement)) {
      if (t.key >= 0) t.error = fmt::format("table {} lists more than one key column", t.table);
      t.key = static_cast<int>(i);
      t.autoIncrement = (c.flags & kAutoIncrement) != 0;
    }
  }
  if (t.columns.empty() && t.error.empty()) t.error = fmt::format("table {} lists no column", t.table);
  if (!t.error.empty()) return t;

  std::string names, marks, sets;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const ColumnInfo& c = t.columns[i];
    // The server assigns an auto-increment value, so that column is left out: users with
    // auto-increment id, name and age gives "insert into `users` (`name`,`age`) values (?,?)".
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
    // The key's mark comes last in the update, so its value must be bound after those of the other
    // columns, which follow in table order.
    const std::string where = " where `" + t.columns[t.key].name + "`=?";
    // A table whose only column is the key has nothing to set and gets no update text.
    if (!sets.empty()) t.updateSql = "update `" + t.table + "` set " + sets + where;
    t.deleteSql = "delete from `" + t.table + "`" + where;
  }
  return t;
}

utils::Status NoKeyError(const TableInfo& info) {
  return utils::Status::Errorf("no key defined for table {}", info.table);
}

utils::Status MultipleRowsError(std::string_view sql) {
  return utils::Status::Errorf("multiple rows returned for: {}", sql);
}

// The whole text must be consumed for success. Since out may be written even on failure ("12.5"
// leaves 12 there), callers must look at the result first. Spaces and a plus sign are removed
// because from_chars accepts neither.
static bool ParseInt(std::string_view s, int64_t& out) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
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

// Null and empty text both become 0. A double loses its fraction (3.9 gives 3), whereas the text
// "3.9" is refused.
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
  // Parsed as unsigned first, because text such as "18446744073709551615" does not fit the signed
  // path below.
  if (c.kind == Cell::Kind::kBytes && !c.s.empty()) {
    auto r = std::from_chars(c.s.data(), c.s.data() + c.s.size(), out);
    if (r.ec == std::errc() && r.ptr == c.s.data() + c.s.size()) return true;
  }
  int64_t v = 0;
  if (!CellToInt(c, v)) return false;
  // Negative numbers wrap: -1 becomes 18446744073709551615.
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
      // Trailing characters make the conversion fail: "1.5" is accepted, "1.5x" is not.
      return r.ec == std::errc() && r.ptr == c.s.data() + c.s.size();
    }
  }
  return false;
}

// Returns a copy, so the text outlives the fetch buffer the cell views. Null and empty text look
// the same in the result.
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

}  // namespace detail

}  // namespace drivers
