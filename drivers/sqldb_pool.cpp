// The pool: idle connections kept in lock-free slots, dialled on demand, and the road of every
// statement and transaction start through it.
#include "drivers/sqldb.h"

#include <charconv>

#include "drivers/sqldb_conn.h"

namespace drivers {

namespace {
thread_local size_t tlsLastSlot = 0;
}

SqlDb::SqlDb(MySQLParams p, unsigned port) : params_(std::move(p)), port_(port) {}

SqlDb::~SqlDb() {
  for (size_t i = 0; i < kSlots; ++i) delete idle_[i].conn.exchange(nullptr);
}

utils::Result<std::unique_ptr<SqlDb>> SqlDb::Open(const MySQLParams& p) {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  unsigned port = 3306;
  if (!p.Port.empty()) {
    unsigned v = 0;
    auto r = std::from_chars(p.Port.data(), p.Port.data() + p.Port.size(), v);
    if (r.ec != std::errc() || r.ptr != p.Port.data() + p.Port.size() || v == 0 || v > 65535)
      return utils::Status::Errorf("invalid port \"{}\"", p.Port);
    port = v;
  }
  return std::unique_ptr<SqlDb>(new SqlDb(p, port));
}

size_t SqlDb::IdleCount() {
  size_t n = 0;
  for (size_t i = 0; i < kSlots; ++i) n += idle_[i].conn.load() != nullptr;
  return n;
}

detail::Conn* SqlDb::Acquire(utils::Status& err, bool& reused) {
  reused = false;
  for (;;) {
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
    delete c;  // closed by the server while idle: nothing was sent on it
  }
  auto c = std::make_unique<detail::Conn>();
  c->my = mysql_init(nullptr);
  if (!c->my) {
    err = utils::Status::Error("Error 2008: MySQL client ran out of memory");
    return nullptr;
  }
  unsigned int timeout = 30;
  mysql_optionsv(c->my, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  unsigned int proto = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(c->my, MYSQL_OPT_PROTOCOL, &proto);
  my_bool no = 0;
  mysql_optionsv(c->my, MYSQL_OPT_RECONNECT, &no);  // a lost connection is never resumed silently
  unsigned int noInfile = 0;
  mysql_optionsv(c->my, MYSQL_OPT_LOCAL_INFILE, &noInfile);
  if (!params_.Charset.empty()) mysql_optionsv(c->my, MYSQL_SET_CHARSET_NAME, params_.Charset.c_str());
  const std::string host = params_.Host.empty() ? "127.0.0.1" : params_.Host;
  dials_.fetch_add(1);
  if (!mysql_real_connect(c->my, host.c_str(), params_.Uname.c_str(), params_.Passwd.c_str(),
                          params_.Dbname.empty() ? nullptr : params_.Dbname.c_str(), port_, nullptr,
                          0)) {
    err = utils::Status::Errorf("Error {}: {}", mysql_errno(c->my), mysql_error(c->my));
    return nullptr;
  }
  return c.release();
}

void SqlDb::Release(detail::Conn* c) {
  if (!c) return;
  if (!c->broken) {
    c->idleSince = std::chrono::steady_clock::now();
    const size_t max = maxIdle_.load(std::memory_order_relaxed);
    for (size_t k = 0; k <= max; ++k) {
      size_t i = k == 0 ? tlsLastSlot : k - 1;
      if (i >= max) continue;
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
  const bool tracing = Tracing();
  const auto t0 = tracing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  utils::Status st;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    detail::Conn* c = Acquire(st, reused);
    if (!c) break;
    bool sent = false;
    st = c->Run(call, sent);
    const bool broken = c->broken;
    Release(c);
    // Only a reused connection that failed before the statement was executed is given up
    // silently for a fresh one; once executed, the statement may have been applied.
    if (!broken || sent || !reused || attempt >= 2) break;
  }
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

}  // namespace drivers
