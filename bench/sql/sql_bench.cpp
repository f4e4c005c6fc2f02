// Load tool: single-row selects by key from many threads, through the table mapper SQLDB
// (statement trace off) and through the MariaDB client library directly (one connection and
// one prepared statement per thread), against the same server and table.
//
//   bench/sql/run.sh            (starts throwaway servers, runs, stops them)
//   sql_bench [threads=32] [seconds=3]   (with ZORV_TEST_MYSQL_* set, as start_test_servers does)
//
// Prints the selects per second of each and the ratio mapper/direct.
#include <mysql.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drivers/sqldb.h"
#include "drivers/testenv.h"

namespace {

// RUSAGE_SELF sums user and system time over all threads of this process, including ones already
// joined. Callers therefore take the difference of two readings around a run; a server in another
// process is not counted.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}
// Client CPU microseconds per select of the last run.
double g_cpuPerOp = 0;

// The fields stand in the column order of the create statement in main, which also matters to its
// insert, since that names no columns. The strings given to c must match the table's column names.
struct BenchRow {
  static constexpr std::string_view kTableName = "zt_bench";
  int64_t Id = 0;
  std::string Name;
  int64_t Value = 0;
  std::string CreateTime;
  template <class C>
  void DbColumns(C& c) {
    c("id", Id, drivers::kKey);
    c("name", Name);
    c("value", Value);
    c("createTime", CreateTime);
  }
};

// Ids run from 1 to kRows without gaps, so each drawn id has a row: a random 2999 gives 2999 %
// 1000 + 1 = 1000, and 3000 gives 1.
constexpr int kRows = 1000;
// RunDirect binds the four result columns of this "select *" by position, so a change to the
// table's columns needs a matching change in its binds.
constexpr const char* kSelect = "select * from zt_bench where id = ?";

// Returns selects per second and leaves the CPU cost in g_cpuPerOp, which the next run of either
// road overwrites.
double RunMapper(drivers::SqlDb& db, int threads, double seconds, std::atomic<int64_t>& errors) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      // Seeding with the thread's index gives thread t the same sequence of ids here and in
      // RunDirect, so both roads ask for the same keys.
      std::mt19937 rng(t);
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        BenchRow r;
        int64_t id = rng() % kRows + 1;
        utils::Status st = db.SelectOne(r, kSelect, id);
        // A fresh BenchRow has Id 0, which is never drawn, so a select that leaves the row
        // unfilled counts as an error even if its status is ok.
        if (!st.ok() || r.Id != id) {
          // fetch_add returns the old count, so only the first error is printed. main passes one
          // counter to all runs, so later failures are just counted.
          if (errors.fetch_add(1) == 0) std::fprintf(stderr, "mapper: %s\n", st.message().c_str());
        }
        ++n;
      }
      // Each thread counts locally and adds once at its end, which keeps the shared atomic out of
      // the measured loop.
      total += n;
    });
  auto t0 = std::chrono::steady_clock::now();
  double c0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  // The threads add to total just before they exit, so it is complete only after the joins. The
  // elapsed time is read afterwards and thus covers selects still in flight when stop was set.
  for (auto& th : ts) th.join();
  double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Seconds become microseconds per select: 6 CPU seconds over 300,000 selects give 20. The lower
  // bound of 1 avoids dividing by zero when nothing was counted.
  g_cpuPerOp = (CpuSeconds() - c0) * 1e6 / std::max<int64_t>(1, total.load());
  return total.load() / el;
}

double RunDirect(const drivers::MySQLParams& p, int threads, double seconds, std::atomic<int64_t>& errors) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      MYSQL* m = mysql_init(nullptr);
      // Without this, the client library would use the Unix socket for a host of "localhost"
      // instead of TCP.
      unsigned int proto = MYSQL_PROTOCOL_TCP;
      mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
      mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, p.Charset.c_str());
      if (!mysql_real_connect(m, p.Host.c_str(), p.Uname.c_str(), p.Passwd.c_str(), p.Dbname.c_str(),
                              std::stoi(p.Port), nullptr, 0)) {
        std::fprintf(stderr, "direct connect: %s\n", mysql_error(m));
        errors++;
        // A thread that fails to connect must still report ready, or the wait below, which counts
        // threads, would never end.
        ready++;
        return;
      }
      MYSQL_STMT* st = mysql_stmt_init(m);
      mysql_stmt_prepare(st, kSelect, std::strlen(kSelect));
      int64_t id = 0;
      MYSQL_BIND pb{};
      pb.buffer_type = MYSQL_TYPE_LONGLONG;
      // The statement keeps this address, so the loop only assigns id before each execute and need
      // not bind the parameter again.
      pb.buffer = &id;
      mysql_stmt_bind_param(st, &pb);
      int64_t rid = 0, value = 0;
      char name[256], created[64];
      unsigned long nameLen = 0, createdLen = 0;
      my_bool nulls[4] = {0, 0, 0, 0};
      MYSQL_BIND rb[4]{};
      rb[0].buffer_type = MYSQL_TYPE_LONGLONG;
      rb[0].buffer = &rid;
      rb[1].buffer_type = MYSQL_TYPE_STRING;
      rb[1].buffer = name;
      rb[1].buffer_length = sizeof name;
      rb[1].length = &nameLen;
      rb[2].buffer_type = MYSQL_TYPE_LONGLONG;
      rb[2].buffer = &value;
      rb[3].buffer_type = MYSQL_TYPE_STRING;
      rb[3].buffer = created;
      rb[3].buffer_length = sizeof created;
      rb[3].length = &createdLen;
      for (int i = 0; i < 4; ++i) rb[i].is_null = &nulls[i];
      std::mt19937 rng(t);
      ready++;
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        id = rng() % kRows + 1;
        bool ok = mysql_stmt_execute(st) == 0 && mysql_stmt_bind_result(st, rb) == 0;
        int rows = 0;
        while (ok) {
          // Fetching goes on until MYSQL_NO_DATA even though one row is expected, so the result is
          // read to its end and surplus rows show up in the count.
          int rc = mysql_stmt_fetch(st);
          if (rc == MYSQL_NO_DATA) break;
          if (rc == 1) {
            ok = false;
            break;
          }
          ++rows;
          std::string keepName(name, nameLen), keepCreated(created, createdLen);  // as a record would
        }
        mysql_stmt_free_result(st);
        // rid keeps the value of the previous select when no row comes back, so comparing it with
        // id is not enough; the row count catches the empty result.
        if (!ok || rows != 1 || rid != id) {
          if (errors.fetch_add(1) == 0) std::fprintf(stderr, "direct: %s\n", mysql_stmt_error(st));
        }
        ++n;
      }
      total += n;
      mysql_stmt_close(st);
      mysql_close(m);
    });
  while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // By now each thread has connected and prepared its statement, or failed, so connection set-up
  // stays out of the time and CPU figures.
  auto t0 = std::chrono::steady_clock::now();
  double c0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : ts) th.join();
  double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  g_cpuPerOp = (CpuSeconds() - c0) * 1e6 / std::max<int64_t>(1, total.load());
  return total.load() / el;
}

}  // namespace

// Exits with 2 when the set-up fails, 1 when any select of any run went wrong, and 0 otherwise;
// the ratio does not affect the exit code.
int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 32;
  double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  auto p = drivers::TestMySQLParams();
  if (!p.ok()) {
    std::fprintf(stderr, "%s\n", p.message().c_str());
    return 2;
  }
  auto opened = drivers::SqlDb::Open(*p);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.message().c_str());
    return 2;
  }
  drivers::SqlDb& db = **opened;
  db.TraceOff();
  if (auto r = db.Exec("create table if not exists zt_bench (id BIGINT NOT NULL PRIMARY KEY, "
                       "name VARCHAR(128) NOT NULL DEFAULT '', value BIGINT NOT NULL DEFAULT 0, "
                       "createTime VARCHAR(64) NOT NULL DEFAULT '') DEFAULT CHARSET=utf8mb4");
      !r.ok()) {
    std::fprintf(stderr, "%s\n", r.message().c_str());
    return 2;
  }
  // A table that is already full is reused. A partly filled one is completed, since "insert
  // ignore" skips ids that exist, and the single transaction saves a commit per row.
  if (*db.SelectInt("select count(*) from zt_bench") < kRows) {
    auto tx = db.Begin();
    for (int i = 1; i <= kRows; ++i) {
      BenchRow r{i, "row name " + std::to_string(i), i * 7, "2024-05-01T09:30:00+08:00"};
      (*tx)->Exec("insert ignore into zt_bench values (?,?,?,?)", r.Id, r.Name, r.Value, r.CreateTime);
    }
    (*tx)->Commit();
  }
  std::atomic<int64_t> errors{0};
  // SQL_BENCH_ONLY=direct|mapper: one road alone (for profiling).
  if (const char* only = std::getenv("SQL_BENCH_ONLY")) {
    // The comma expression sets the idle limit first and then yields RunMapper's result. Any value
    // other than "direct" selects the mapper.
    double r = std::string(only) == "direct" ? RunDirect(*p, threads, seconds, errors)
                                             : (db.SetMaxIdle(threads), RunMapper(db, threads, seconds, errors));
    std::printf("%s: %.0f selects/s, client CPU %.2f us per select\n", only, r, g_cpuPerOp);
    return errors.load() ? 1 : 0;
  }
  // Warm up both roads, then alternate direct and mapper runs (the machine's load varies from
  // second to second) and take the median of the per-pair ratios.
  RunDirect(*p, threads, 0.5, errors);
  // The speeds of the two warm-up runs are dropped, but their errors still count towards the exit
  // code.
  RunMapper(db, threads, 0.5, errors);
  auto measure = [&](size_t maxIdle, const char* label) {
    db.SetMaxIdle(maxIdle);
    std::vector<double> ratios;
    double direct = 0, mapper = 0, cpuDirect = 0, cpuMapper = 0;
    // Dials() is read before and after the three pairs, so the printed difference belongs to this
    // idle limit alone.
    uint64_t dials0 = db.Dials();
    for (int k = 0; k < 3; ++k) {
      double d = RunDirect(*p, threads, seconds, errors);
      // This must be read before RunMapper starts, because that run stores its own figure in
      // g_cpuPerOp.
      cpuDirect += g_cpuPerOp / 3;
      double m = RunMapper(db, threads, seconds, errors);
      cpuMapper += g_cpuPerOp / 3;
      direct += d / 3;
      mapper += m / 3;
      // Each ratio compares two neighbouring runs: 90,000 mapper selects/s against 100,000 direct
      // ones give 0.9.
      ratios.push_back(m / d);
    }
    // Sorting puts the median at ratios[1]; the three values printed below are therefore in
    // ascending order, not in the order of the runs.
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s\n", label);
    std::printf("  direct client library: %10.0f selects/s (mean of 3 runs)\n", direct);
    std::printf("  SQLDB (trace off):     %10.0f selects/s (mean of 3 runs; %llu connections dialed)\n", mapper,
                static_cast<unsigned long long>(db.Dials() - dials0));
    std::printf("  ratio SQLDB/direct:    %10.3f (median of 3 paired runs: %.3f %.3f %.3f; goal >= 0.9)\n",
                ratios[1], ratios[0], ratios[1], ratios[2]);
    std::printf("  client CPU per select: direct %.2f us, SQLDB %.2f us (SQLDB adds %.2f us)\n", cpuDirect,
                cpuMapper, cpuMapper - cpuDirect);
  };
  std::printf("threads %d, %.1f s per run\n", threads, seconds);
  measure(2, "pool as configured (at most 2 idle connections):");
  // The second round changes only the idle limit, so comparing the two reports shows what that
  // limit costs.
  measure(static_cast<size_t>(threads), "pool keeping one idle connection per thread:");
  if (errors.load()) {
    std::printf("errors: %lld\n", static_cast<long long>(errors.load()));
    return 1;
  }
  return 0;
}
