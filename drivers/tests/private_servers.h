// Private MariaDB and Redis servers that one test starts, stops and restarts for itself, so
// that a restart never disturbs the shared test servers other tests are using.
#pragma once

#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/testutil.h"

// Starts throwaway MariaDB and Redis servers as child processes, each on its own port and in its
// own temporary folder. Start makes the folder, spawns the server through Spawn and polls until it
// accepts a connection, so a true result means a client can connect. Stop ends the process and
// waits for it but keeps folder and port, which lets the same object bring a server up again at
// the same address. The destructors kill what still runs before they delete the folder.
extern char** environ;

namespace testservers {

inline int FreePort() { return testsupport::FreeLoopbackPort(); }

// Each thread seeds its own generator, so calls need no lock. The result holds only hex digits,
// which is why the password can stand between quotes in the SQL below without escaping.
inline std::string RandomHex(size_t n) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += d[rng() % 16];
  return s;
}

// Returns the child's pid, or -1 when the spawn fails. Input comes from /dev/null, and output and
// errors are appended to `log`, so a restart adds to the earlier log.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the open of descriptor 1, because the actions run in the order they were added.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The argument array has to end in a null pointer; the other entries point into `args`, which
  // outlives the call.
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline void StopPid(pid_t& pid, int sig = SIGTERM) {
  // Keeps kill() from getting 0 or -1, which would signal a whole process group or every process
  // the user may signal. It also makes a second stop do nothing, since pid is -1 by then.
  if (pid <= 0) return;
  ::kill(pid, sig);
  // Waiting reaps the child and ensures that it has exited before the caller restarts it or
  // deletes its folder.
  int st = 0;
  ::waitpid(pid, &st, 0);
  pid = -1;
}

// The operating-system user running the test: the server runs as it, and its database
// account of the same name logs in over the socket (socket login works only for that user).
inline std::string UserName() {
  if (const passwd* pw = getpwuid(geteuid())) return pw->pw_name;
  const char* u = std::getenv("USER");
  return u ? u : "root";
}

// A MariaDB of its own: a fresh data folder, a database "zt" and a user "zt" with a random
// password, reachable on 127.0.0.1:port.
class PrivateMariaDb {
 public:
  std::string dir, password = RandomHex(16), db = "zt", user = "zt";
  int port = FreePort();
  pid_t pid = -1;

  ~PrivateMariaDb() {
    // The data is thrown away next, so there is no need for an orderly shutdown.
    StopPid(pid, SIGKILL);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Installs the data folder, starts the server and adds the user; false with `error`.
  bool Start(std::string& error) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/zorv-private-db.XXXXXX";
    if (!mkdtemp(tmpl)) {
      error = "mkdtemp failed";
      return false;
    }
    dir = tmpl;
    std::string cmd = "mariadb-install-db --no-defaults --user=" + UserName() + " --datadir=" + dir +
                      "/data --auth-root-authentication-method=socket --auth-root-socket-user=" + UserName() +
                      " --skip-test-db --force > " + dir +
                      "/install.log 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      error = "mariadb-install-db failed, see " + dir + "/install.log";
      return false;
    }
    if (!Up(error)) return false;
    MYSQL* m = RootConnect();
    if (!m) {
      error = "root connection failed";
      return false;
    }
    const std::string stmts[] = {
        "CREATE DATABASE " + db + " CHARACTER SET utf8mb4",
        "CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" + password + "'",
        "GRANT ALL ON " + db + ".* TO '" + user + "'@'127.0.0.1'",
        "CREATE TABLE " + db + ".t (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, v VARCHAR(64) NOT NULL DEFAULT '')",
    };
    // Sent one by one and in order: the grant and the table need the database and the user made
    // before them.
    for (const auto& s : stmts)
      if (mysql_query(m, s.c_str())) {
        // The message is copied first, as its text belongs to the handle that mysql_close frees.
        error = std::string("setup failed: ") + mysql_error(m);
        mysql_close(m);
        return false;
      }
    mysql_close(m);
    return true;
  }

  void Stop() { StopPid(pid); }

  // Also serves to restart after Stop: it uses the existing data folder and the same port, so
  // tables and users are still there. On a timeout pid stays set, and the destructor ends the
  // process.
  bool Up(std::string& error) {
    pid = Spawn({"mariadbd", "--no-defaults", "--user=" + UserName(), "--datadir=" + dir + "/data",
                 "--socket=" + dir + "/sock", "--port=" + std::to_string(port),
                 "--bind-address=127.0.0.1", "--skip-name-resolve", "--skip-log-bin",
                 "--innodb-buffer-pool-size=64M", "--innodb-log-file-size=16M",
                 "--innodb-buffer-pool-dump-at-shutdown=0", "--innodb-buffer-pool-load-at-startup=0",
                 "--pid-file=" + dir + "/pid"},
                dir + "/mariadbd.log");
    if (pid <= 0) {
      error = "cannot start mariadbd";
      return false;
    }
    // 300 tries with 50 ms between them give the server about 15 seconds, plus the time the
    // attempts take.
    for (int i = 0; i < 300; ++i) {
      if (MYSQL* m = RootConnect()) {
        mysql_close(m);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = "mariadbd did not come up, see " + dir + "/mariadbd.log";
    return false;
  }

  MYSQL* RootConnect() {
    MYSQL* m = mysql_init(nullptr);
    unsigned int t = 2;
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
    // A null host together with a socket path connects over the Unix socket, where the account is
    // recognised by the operating-system user and no password is passed.
    if (!mysql_real_connect(m, nullptr, UserName().c_str(), nullptr, nullptr, 0, (dir + "/sock").c_str(), 0)) {
      // The handle from mysql_init has to be freed even when the connection failed.
      mysql_close(m);
      return nullptr;
    }
    return m;
  }
};

// A Redis of its own on 127.0.0.1:port (no password), in the foreground so it is our child.
class PrivateRedis {
 public:
  int port = FreePort();
  pid_t pid = -1;
  std::string dir;

  ~PrivateRedis() {
    StopPid(pid, SIGKILL);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  bool Start(std::string& error) {
    // A second Start keeps the folder of the first, so only one has to be removed at the end.
    if (dir.empty()) {
      char tmpl[] = "/tmp/zorv-private-redis.XXXXXX";
      if (!mkdtemp(tmpl)) {
        error = "mkdtemp failed";
        return false;
      }
      dir = tmpl;
    }
    // Snapshots and the append-only file are both off, so a restarted server comes up empty.
    pid = Spawn({"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
                 "--appendonly", "no", "--dir", dir},
                dir + "/redis.log");
    if (pid <= 0) {
      error = "cannot start redis-server";
      return false;
    }
    for (int i = 0; i < 200; ++i) {
      // Each try takes a new socket, since one whose connect failed cannot be reused portably. 200
      // tries 20 ms apart wait about 4 seconds.
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error = "redis-server did not come up";
    return false;
  }
  void Stop() { StopPid(pid); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

}  // namespace testservers
