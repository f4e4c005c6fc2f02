// Transactions: one pooled connection held from Begin to Commit or Rollback.
#include "drivers/sqldb.h"

#include "drivers/sqldb_conn.h"

namespace drivers {

Tx::~Tx() {
  if (conn_) Finish(false);
}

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
  if (conn_->broken) {
    st = utils::Status::Error("Error 2013: Lost connection to server during transaction");
  } else if (commit ? mysql_commit(conn_->my) : mysql_rollback(conn_->my)) {
    st = conn_->ConnFail();
  }
  if (db_->Tracing()) db_->TraceLine(commit ? "commit;" : "rollback;", {}, std::chrono::steady_clock::now() - t0);
  if (!st.ok() && !commit) conn_->broken = true;  // state unknown: do not reuse
  detail::Conn* c = conn_;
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

}  // namespace drivers
