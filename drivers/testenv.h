// Where the test servers of scripts/test-servers.sh are (start_test_servers exports them).
// A missing variable is an error: tests that need a server fail without it.
#pragma once

#include <cstdlib>
#include <string>

#include "drivers/redis.h"
#include "drivers/sqldb.h"
#include "utils/status.h"

namespace drivers {

inline utils::Result<std::string> TestEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v)
    return utils::Status::Errorf("{} is not set: run the tests under start_test_servers "
                                 "(scripts/test-servers.sh)", name);
  return std::string(v);
}

// The test MariaDB (user with every right on its database).
inline utils::Result<MySQLParams> TestMySQLParams() {
  MySQLParams p;
  p.Tag = "test";
  p.Charset = "utf8mb4";
  for (auto [name, field] : {std::pair{"ZORV_TEST_MYSQL_HOST", &p.Host},
                             std::pair{"ZORV_TEST_MYSQL_PORT", &p.Port},
                             std::pair{"ZORV_TEST_MYSQL_USER", &p.Uname},
                             std::pair{"ZORV_TEST_MYSQL_PASSWORD", &p.Passwd},
                             std::pair{"ZORV_TEST_MYSQL_DB", &p.Dbname}}) {
    auto v = TestEnv(name);
    if (!v.ok()) return v.status();
    *field = *v;
  }
  return p;
}

// Opens a mapper on the test MariaDB with the statement trace off.
inline utils::Result<std::unique_ptr<SqlDb>> OpenTestSqlDb() {
  auto p = TestMySQLParams();
  if (!p.ok()) return p.status();
  auto db = SqlDb::Open(*p);
  if (!db.ok()) return db.status();
  (*db)->TraceOff();
  return db;
}

// The test Redis with a password ("host:port", password) and the one without ("host:port").
struct TestRedisEnv {
  std::string address, password, nopassAddress;
};
inline utils::Result<TestRedisEnv> TestRedis() {
  auto host = TestEnv("ZORV_TEST_REDIS_HOST");
  auto port = TestEnv("ZORV_TEST_REDIS_PORT");
  auto pass = TestEnv("ZORV_TEST_REDIS_PASSWORD");
  auto nopass = TestEnv("ZORV_TEST_REDIS_NOPASS_PORT");
  for (auto* r : {&host, &port, &pass, &nopass})
    if (!r->ok()) return r->status();
  return TestRedisEnv{*host + ":" + *port, *pass, *host + ":" + *nopass};
}

}  // namespace drivers
