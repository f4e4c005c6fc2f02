// Load tool of live synchronisation: N devices in one room, each moving its own object R
// times a second for T seconds, against a server process of our own (the "/sync" routes on
// the real HTTP/WebSocket stack).
//
//   sync_load [--devices N] [--rate R] [--seconds T] [--client-threads K] [--settle S]
//             [--malloc-arenas A] [--thread-stack-kb K] [--pool-threads P] [--floor]
//             [--raw-floor] [--url http://127.0.0.1:PORT]
//
// --url drives a server started separately (the real binary with its real configuration) at a
// loopback address instead of a server process of the tool's own; its CPU and memory are read
// from the process listening on that port (found through /proc), so run the tool as a user
// who may read that process's /proc entries.
//
// Prints: lost updates (the server's final scene must hold every device's last change, and
// every device must hold the server's final scene), server CPU per 1,000 applied messages,
// peak RSS, RSS and threads per device, and the p50/p99 time from a change to its arrival at
// every other device (a change that arrives merged into a later one counts as arrived then).
//
// --floor measures what carrying the same traffic costs with no live sync behind it: the
// devices connect to a bare route of the same WebSocket stack that reads and drops every
// frame and writes each device the room's full scene every 200 ms, which is what the live
// server sends at N=500. The scene the floors send is the one the live server holds by the end
// of a run (each object held by the device moving it, at its last value, ~37 KB at N=500),
// encoded once, so both carry the live server's bytes. Its CPU per 1,000 messages is the floor
// under the live server's figure on this machine. --raw-floor does the same with no WebSocket
// stack at all (a plain epoll loop over the upgraded descriptors): the kernel's part.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "apps/live/room.h"
#include "apps/live/routers.h"
#include "apps/live/syncmsg/syncmsg.h"
#include "utils/chan_async.h"
#include "utils/log.h"
#include "web/middleware.h"
#include "web/router.h"
#include "web/pool.h"
#include "web/server.h"
#include "web/websocket.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kApp = "7";
constexpr const char* kRoom = "load";  // the one room of the run

struct Options {
  int devices = 10;
  int rate = 20;
  int seconds = 20;
  int clientThreads = 6;
  int settle = 120;  // most seconds to wait for the server and devices to converge at the end
  int mallocArenas = 0;  // server: glibc malloc arenas (0 = glibc's default, 8 per core)
  int threadStackKb = 0;  // server: stack size of new threads (0 = the default, 8 MiB)
  int poolThreads = 0;    // server: threads of the socket pool (0 = the default)
  bool floor = false;     // bare transport instead of live sync (see above)
  bool rawFloor = false;  // the kernel's part alone (see RawFloor)
  std::string url;        // a server started separately (loopback only), or empty
};

// Where the devices and the tool's HTTP calls go: the server of the tool's own on 127.0.0.1,
// or the loopback address of --url.
net::ip::address gHost = net::ip::make_address("127.0.0.1");

// Host and port of a loopback http URL ("http://127.0.0.1:8080", "http://localhost:8080",
// "http://[::1]:8080"); false for anything else (the load goes to this machine only).
bool ParseLoopbackUrl(const std::string& url, net::ip::address& host, uint16_t& port) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return false;
  std::string rest = url.substr(scheme.size());
  if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  std::string h, p;
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
    h = rest.substr(1, close - 1);
    p = rest.substr(close + 2);
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    h = rest.substr(0, colon);
    p = rest.substr(colon + 1);
  }
  if (h == "localhost") h = "127.0.0.1";
  boost::system::error_code ec;
  host = net::ip::make_address(h, ec);
  if (ec || !host.is_loopback()) return false;
  char* end = nullptr;
  const long v = std::strtol(p.c_str(), &end, 10);
  if (p.empty() || *end != '\0' || v < 1 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> int {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return std::atoi(argv[++i]);
    };
    if (a == "--devices" || a == "-n") o.devices = val();
    else if (a == "--rate" || a == "-r") o.rate = val();
    else if (a == "--seconds" || a == "-t") o.seconds = val();
    else if (a == "--client-threads") o.clientThreads = val();
    else if (a == "--settle") o.settle = val();
    else if (a == "--malloc-arenas") o.mallocArenas = val();
    else if (a == "--thread-stack-kb") o.threadStackKb = val();
    else if (a == "--pool-threads") o.poolThreads = val();
    else if (a == "--floor") o.floor = true;
    else if (a == "--raw-floor") o.floor = o.rawFloor = true;
    else if (a == "--url" && i + 1 < argc) o.url = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: %s [--devices N] [--rate R] [--seconds T] [--client-threads K] [--settle S] "
                   "[--malloc-arenas A] [--thread-stack-kb K] [--pool-threads P] [--floor] [--raw-floor] "
                   "[--url http://127.0.0.1:PORT]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  if (o.devices < 2 || o.rate < 1 || o.seconds < 1 || o.clientThreads < 1) {
    std::fprintf(stderr, "need at least 2 devices, a rate and a duration\n");
    std::exit(2);
  }
  if (!o.url.empty() && o.floor) {
    std::fprintf(stderr, "the floors run in a server of the tool's own: --floor and --raw-floor take no --url\n");
    std::exit(2);
  }
  return o;
}

// ---------------------------------------------------------------------------------------
// The server process

// The full scene the floors send: the room's scene once every device has moved its own object
// to its last value, as the live server holds it at the end of a run (each object with its
// holder). Made once, on the first device's connection; the room is not used otherwise.
live::OutMsg FloorScene(live::SyncManager& mgr, const std::string& roomKey, int lastValue) {
  static std::once_flag once;
  static live::OutMsg full;
  std::call_once(once, [&] {
    auto room = mgr.FindRoom(roomKey);
    if (!room) return;
    live::Scene& scene = room->GetScene();
    for (const auto& [id, o] : scene.ObjectsCopy()) {
      live::ShowObject u;
      u.ShowId = id;
      u.Enabled = o.Enabled;
      u.Pr = std::vector<float>{static_cast<float>(lastValue)};
      u.ObjType = o.ObjType;
      scene.Apply("dev" + id.substr(1), live::SceneObjects{{id, u}}, {});
    }
    full = scene.GetOutMsg(0);
  });
  return full;
}

// The floor: every frame read and dropped, the room's full scene written every 200 ms.
net::awaitable<void> FloorDevice(live::SyncManager& mgr, web::Socket& s, int lastValue) {
  const live::OutMsg full = FloorScene(mgr, live::RoomKey(s.params["app"], s.params["room"]), lastValue);
  if (!full.body) co_return;
  net::steady_timer tick(s.executor);
  bool stop = false;
  utils::Chan<utils::Unit> writerEnded(0);
  auto writer = [&]() -> net::awaitable<void> {
    while (!stop) {
      web::OutText text(syncmsg::WireHead(syncmsg::NewMsgId()), full.body, std::string(syncmsg::kWireTail));
      if (!s.out->TryOffer(text)) break;  // the load tool reads what it is sent
      tick.expires_after(std::chrono::milliseconds(200));
      boost::system::error_code ec;
      co_await tick.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    writerEnded.Close();
  };
  net::co_spawn(s.executor, writer(), net::detached);
  while (co_await utils::AsyncRecv(*s.in)) {
  }
  stop = true;
  tick.cancel();
  co_await utils::AsyncRecv(writerEnded);
}

// The raw floor: what the kernel alone spends on the same traffic. Connections are upgraded
// with a blocking handshake, then their descriptors go to one epoll loop that reads and drops
// whatever arrives and writes each device the same prebuilt full-scene frame every 200 ms.
class RawFloor {
 public:
  RawFloor(live::SyncManager& mgr, std::string roomKey, int lastValue)
      : mgr_(mgr), roomKey_(std::move(roomKey)), lastValue_(lastValue) {}

  uint16_t Start() {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen(1024);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWake;
    epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    std::thread([this] { AcceptLoop(); }).detach();
    std::thread([this] { Loop(); }).detach();
    return acceptor_.local_endpoint().port();
  }

 private:
  static constexpr uint64_t kWake = ~uint64_t{0};
  struct Conn {
    int fd = -1;
    size_t sent = 0;  // bytes of the frame written; frame_.size() when none is pending
    Clock::time_point due;
  };

  void AcceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock = acceptor_.accept(ec);
      if (ec) continue;
      websocket::stream<tcp::socket> ws(std::move(sock));
      ws.accept(ec);
      if (ec) continue;
      std::call_once(built_, [this] { BuildFrame(); });
      int fd = ws.next_layer().release(ec);
      if (ec) continue;
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      {
        std::lock_guard l(mu_);
        fresh_.push_back(fd);
      }
      uint64_t one = 1;
      if (write(wake_, &one, sizeof one) < 0) {
      }
    }
  }

  // One server frame (text, unmasked) holding the room's full scene as the live server writes it.
  void BuildFrame() {
    std::string payload;
    if (const live::OutMsg full = FloorScene(mgr_, roomKey_, lastValue_); full.body)
      payload = syncmsg::WireHead(syncmsg::NewMsgId()) + *full.body + std::string(syncmsg::kWireTail);
    frame_ = web::ServerFrameHead(0x81, payload.size()) + payload;
  }

  void Loop() {
    std::vector<Conn> conns;
    std::deque<size_t> schedule;  // conns in order of their next write (all periods are equal)
    std::vector<char> scratch(64 * 1024);
    epoll_event events[256];
    for (;;) {
      int timeout = -1;
      if (!schedule.empty()) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(conns[schedule.front()].due - Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, wait.count()));
      }
      const int got = epoll_wait(ep_, events, 256, timeout);
      for (int i = 0; i < got; ++i) {
        if (events[i].data.u64 == kWake) {
          uint64_t v;
          if (read(wake_, &v, sizeof v) < 0) {
          }
          std::vector<int> fds;
          {
            std::lock_guard l(mu_);
            fds.swap(fresh_);
          }
          for (int fd : fds) {
            conns.push_back(Conn{fd, frame_.size(), Clock::now()});
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
            ev.data.u64 = conns.size() - 1;
            epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
            schedule.push_back(conns.size() - 1);
          }
          continue;
        }
        Conn& c = conns[events[i].data.u64];
        if (c.fd < 0) continue;
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          // Edge-triggered: a read shorter than the buffer emptied the socket.
          for (;;) {
            ssize_t r = read(c.fd, scratch.data(), scratch.size());
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
              close(c.fd);
              c.fd = -1;
              break;
            }
            if (r < static_cast<ssize_t>(scratch.size())) break;
          }
        }
        if (c.fd >= 0 && (events[i].events & EPOLLOUT)) Flush(c);
      }
      const auto now = Clock::now();
      while (!schedule.empty() && conns[schedule.front()].due <= now) {
        const size_t k = schedule.front();
        schedule.pop_front();
        Conn& c = conns[k];
        if (c.fd < 0) continue;
        if (c.sent == frame_.size()) {  // a frame still on its way is not doubled
          c.sent = 0;
          Flush(c);
        }
        c.due = now + std::chrono::milliseconds(200);
        schedule.push_back(k);
      }
    }
  }

  void Flush(Conn& c) {
    while (c.sent < frame_.size()) {
      ssize_t w = write(c.fd, frame_.data() + c.sent, frame_.size() - c.sent);
      if (w < 0) return;  // EAGAIN: EPOLLOUT resumes it (other errors: the read side ends it)
      c.sent += static_cast<size_t>(w);
    }
  }

  live::SyncManager& mgr_;
  const std::string roomKey_;
  const int lastValue_;
  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  int ep_ = -1, wake_ = -1;
  std::once_flag built_;
  std::string frame_;
  std::mutex mu_;
  std::vector<int> fresh_;
};

[[noreturn]] void RunServer(int portFd, int stopFd, const Options& opt) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (opt.mallocArenas > 0) mallopt(M_ARENA_MAX, opt.mallocArenas);
  if (opt.threadStackKb > 0) {
    // Every thread the server starts from here on (connections, devices, rooms).
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, static_cast<size_t>(opt.threadStackKb) * 1024);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
  if (opt.poolThreads > 0) web::SetSocketPoolThreads(static_cast<unsigned>(opt.poolThreads));
  utils::Logger()->set_level(spdlog::level::warn);
  live::SyncManager mgr;
  web::Router router;
  router.Use(web::Recovery());
  router.Use(web::HeaderMiddleware());
  web::SocketOptions opts;
  opts.skipLogging = true;
  live::MountSyncRoutes(router.Group("/sync"), opts, &mgr);
  const int last = opt.rate * opt.seconds;  // each device's last value
  if (opt.floor) {
    router.Group("/floor").GET(
        "/register/:app/:room/:client",
        web::AsyncWebSocketHandler(
            opts, [&mgr, last](web::Socket& s) { return FloorDevice(mgr, s, last); },
            [](web::Context& c) { return live::RoomKey(c.Param("app"), c.Param("room")); }));
  }
  web::Server server(router);
  if (auto st = server.Start("127.0.0.1:0"); !st.ok()) {
    std::fprintf(stderr, "server: %s\n", st.message().c_str());
    _exit(1);
  }
  uint16_t ports[2] = {server.Port(), 0};
  std::unique_ptr<RawFloor> raw;
  if (opt.rawFloor) {
    raw = std::make_unique<RawFloor>(mgr, live::RoomKey(kApp, kRoom), last);
    ports[1] = raw->Start();
  }
  if (write(portFd, ports, sizeof ports) != sizeof ports) _exit(1);
  char c;
  while (read(stopFd, &c, 1) < 0 && errno == EINTR) {
  }
  _exit(0);  // the measurement is over; no orderly shutdown of 500 connections needed
}

struct ProcStats {
  double cpuSeconds = 0;
  long rssKb = 0, hwmKb = 0, threads = 0;
};

ProcStats ReadProc(pid_t pid) {
  ProcStats s;
  if (pid < 0) return s;
  {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close != std::string::npos) {
      std::istringstream in(text.substr(close + 2));
      std::vector<std::string> fields;
      std::string x;
      while (in >> x) fields.push_back(x);
      // After the name: state is field 3, utime 14 and stime 15 (1-based in proc(5)).
      if (fields.size() > 13) {
        const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        s.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
      }
    }
  }
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) s.hwmKb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
  }
  return s;
}

// The process holding the listening TCP socket of `port` (any address), or -1: the socket's
// inode from /proc/net/tcp and tcp6, then the process with a descriptor on that inode.
pid_t ListeningPid(uint16_t port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // heading
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      if (!(in >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode)) continue;
      auto colon = local.rfind(':');
      if (st != "0A" || colon == std::string::npos) continue;  // LISTEN
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return -1;
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
      std::error_code ec2;
      const std::string target = std::filesystem::read_symlink(fd.path(), ec2).string();
      if (!ec2 && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return std::atoi(name.c_str());
    }
  }
  return -1;
}

// ---------------------------------------------------------------------------------------
// HTTP calls of the tool (blocking, before and after the run)

std::string Escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string HttpCall(uint16_t port, http::verb verb, const std::string& target, const std::string& body = "") {
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(gHost, port));
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, gHost.to_string());
  if (verb == http::verb::post) {
    req.set(http::field::content_type, "application/x-www-form-urlencoded");
    req.body() = body;
    req.prepare_payload();
  }
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(boost::none);
  http::read(s, buf, p);
  return p.get().body();
}

// ---------------------------------------------------------------------------------------
// Devices

// Histogram of change-to-arrival times: 100 µs steps up to 1 s, then 10 ms steps up to 300 s.
struct Histogram {
  static constexpr size_t kFine = 10000, kCoarse = 29900, kBuckets = kFine + kCoarse;
  std::vector<uint64_t> counts = std::vector<uint64_t>(kBuckets + 1, 0);
  uint64_t total = 0;
  static size_t Bucket(int64_t us) {
    if (us <= 0) return 0;
    if (us < 1000000) return static_cast<size_t>(us / 100);
    return std::min<size_t>(kFine + static_cast<size_t>((us - 1000000) / 10000), kBuckets);
  }
  static double BucketMs(size_t b) {
    return b < kFine ? static_cast<double>(b) / 10.0 + 0.05
                     : 1000.0 + static_cast<double>(b - kFine) * 10.0 + 5.0;
  }
  void Add(int64_t micros) {
    ++counts[Bucket(micros)];
    ++total;
  }
  void Merge(const Histogram& o) {
    for (size_t i = 0; i <= kBuckets; ++i) counts[i] += o.counts[i];
    total += o.total;
  }
  double QuantileMs(double q) const {
    if (total == 0) return 0;
    uint64_t want = static_cast<uint64_t>(q * static_cast<double>(total - 1)) + 1, seen = 0;
    for (size_t i = 0; i <= kBuckets; ++i) {
      seen += counts[i];
      if (seen >= want) return BucketMs(i);
    }
    return BucketMs(kBuckets);
  }
};

// Each thread of the load tool's pool counts into its own histogram.
thread_local Histogram* tlHist = nullptr;

struct Shared {
  int n = 0;
  // sendTimes[j][k]: when device j sent its k-th change (1-based), in µs of Clock.
  std::vector<std::vector<std::atomic<int64_t>>> sendTimes;
  std::vector<std::atomic<int>> sent;
  std::atomic<uint64_t> framesIn{0}, bytesIn{0}, fullIn{0};
  std::atomic<int> joined{0}, failed{0};
  std::atomic<bool> ending{false};
};

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// One entry of a sync message as the devices read it.
struct WireEntry {
  int obj = -1;
  bool upd = false;
  bool hasPr = false;
  float pr0 = 0;
};

// Reads the wire form the server writes: {"msg_id":..,"sync_msg":{"is_full":true,
// "version":V,"msg_entry":[{...},{...}]}}. Entries are flat records.
bool ParseFrame(std::string_view t, bool& full, std::vector<WireEntry>& out) {
  out.clear();
  full = t.find("\"is_full\":true") != std::string_view::npos;
  size_t at = t.find("\"msg_entry\":[");
  if (at == std::string_view::npos) return true;
  at += 13;
  while (at < t.size()) {
    size_t open = t.find('{', at);
    if (open == std::string_view::npos) break;
    size_t close = t.find('}', open);
    if (close == std::string_view::npos) return false;
    std::string_view e = t.substr(open, close - open);
    WireEntry w;
    size_t id = e.find("\"show_id\":\"o");
    if (id != std::string_view::npos) w.obj = std::atoi(e.data() + id + 12);
    w.upd = e.find("\"op_type\":1") != std::string_view::npos;
    size_t pr = e.find("\"pr\":[");
    if (pr != std::string_view::npos) {
      w.hasPr = true;
      w.pr0 = std::strtof(std::string(e.substr(pr + 6, 24)).c_str(), nullptr);
    }
    out.push_back(w);
    at = close + 1;
  }
  return true;
}

class Device : public std::enable_shared_from_this<Device> {
 public:
  Device(net::io_context& ioc, Shared& sh, int index, uint16_t port, int rate, bool floor)
      : floor_(floor), ws_(net::make_strand(ioc)), timer_(ws_.get_executor()), sh_(sh), index_(index), port_(port),
        period_(std::chrono::microseconds(1000000 / rate)), model_(sh.n, -1) {}

  void Start(const std::string& app, const std::string& room) {
    path_ = std::string(floor_ ? "/floor" : "/sync") + "/register/" + app + "/" + room + "/dev" + std::to_string(index_);
    auto self = shared_from_this();
    beast::get_lowest_layer(ws_).async_connect(
        tcp::endpoint(gHost, port_), [self](boost::system::error_code ec) {
          if (ec) return self->Fail("connect", ec);
          self->ws_.async_handshake(gHost.to_string(), self->path_, [self](boost::system::error_code ec2) {
            if (ec2) return self->Fail("handshake", ec2);
            self->ws_.text(true);
            self->Read();
          });
        });
  }

  // Sending starts at `at` (+ a spread of one period), one change per period, `count` in all;
  // a device that falls behind its schedule catches up rather than skipping changes.
  void StartSending(Clock::time_point at, int count, std::mt19937& rng) {
    count_ = count;
    next_ = at + std::chrono::microseconds(rng() % period_.count());
    auto self = shared_from_this();
    net::post(ws_.get_executor(), [self] { self->Arm(); });
  }

  bool Joined() const { return gotFirst_.load(); }
  // The device's view: the value of each object, -1 when absent.
  std::vector<float> Model() {
    std::lock_guard l(modelMu_);
    return model_;
  }
  void Close() {
    auto self = shared_from_this();
    net::post(ws_.get_executor(), [self] {
      self->closing_ = true;
      self->timer_.cancel();
      boost::system::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  void Fail(const char* what, boost::system::error_code ec) {
    if (closing_ || sh_.ending) return;
    if (sh_.failed.fetch_add(1) < 5)
      std::fprintf(stderr, "device %d: %s: %s\n", index_, what, ec.message().c_str());
  }

  void Read() {
    auto self = shared_from_this();
    ws_.async_read(buf_, [self](boost::system::error_code ec, size_t n) {
      if (ec) return self->Fail("read", ec);
      self->OnFrame(beast::buffers_to_string(self->buf_.data()));
      self->buf_.consume(self->buf_.size());
      self->Read();
    });
  }

  void OnFrame(const std::string& text) {
    const int64_t now = NowMicros();
    sh_.framesIn.fetch_add(1, std::memory_order_relaxed);
    sh_.bytesIn.fetch_add(text.size(), std::memory_order_relaxed);
    bool full = false;
    if (!ParseFrame(text, full, entries_)) return;
    if (full) sh_.fullIn.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard l(modelMu_);
    if (full) {
      std::vector<float> next(sh_.n, -1);
      for (const auto& e : entries_)
        if (e.obj >= 0 && e.obj < sh_.n) next[e.obj] = e.hasPr ? e.pr0 : 0;
      for (int j = 0; j < sh_.n; ++j) Arrived(j, model_[j], next[j], now);
      model_.swap(next);
    } else {
      for (const auto& e : entries_) {
        if (e.obj < 0 || e.obj >= sh_.n) continue;
        float v = e.upd ? (e.hasPr ? e.pr0 : 0) : -1;
        Arrived(e.obj, model_[e.obj], v, now);
        model_[e.obj] = v;
      }
    }
    if (!gotFirst_.exchange(true)) sh_.joined.fetch_add(1);
  }

  // Object j went from change `from` to change `to`: every change in between has arrived.
  void Arrived(int j, float from, float to, int64_t now) {
    if (j == index_ || to <= from) return;
    const int lo = std::max(1, static_cast<int>(from) + 1), hi = static_cast<int>(to);
    const auto& times = sh_.sendTimes[j];
    for (int k = lo; k <= hi && k < static_cast<int>(times.size()); ++k) {
      int64_t t = times[k].load(std::memory_order_acquire);
      if (t > 0 && tlHist) tlHist->Add(now - t);
    }
  }

  void Arm() {
    if (closing_ || seq_ >= count_) return;
    timer_.expires_at(next_);
    auto self = shared_from_this();
    timer_.async_wait([self](boost::system::error_code ec) {
      if (ec) return;
      self->SendOne();
      self->next_ += self->period_;
      self->Arm();
    });
  }

  void SendOne() {
    const int seq = ++seq_;
    if (seq >= static_cast<int>(sh_.sendTimes[index_].size())) return;
    sh_.sendTimes[index_][seq].store(NowMicros(), std::memory_order_release);
    sh_.sent[index_].store(seq);
    outq_.push_back("{\"sync_msg\":{\"msg_entry\":[{\"op_type\":1,\"show_id\":\"o" + std::to_string(index_) +
                    "\",\"enabled\":true,\"pr\":[" + std::to_string(seq) + "],\"obj_type\":\"o\"}]}}");
    if (!writing_) Write();
  }

  void Write() {
    writing_ = true;
    auto self = shared_from_this();
    ws_.async_write(net::buffer(outq_.front()), [self](boost::system::error_code ec, size_t) {
      self->outq_.pop_front();
      if (ec) {
        self->writing_ = false;
        return self->Fail("write", ec);
      }
      if (self->outq_.empty()) {
        self->writing_ = false;
        return;
      }
      self->Write();
    });
  }

  const bool floor_;
  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer timer_;
  Shared& sh_;
  const int index_;
  const uint16_t port_;
  std::string path_;
  const std::chrono::microseconds period_;
  Clock::time_point next_;
  int count_ = 0;
  beast::flat_buffer buf_;
  std::vector<WireEntry> entries_;
  std::mutex modelMu_;
  std::vector<float> model_;
  std::atomic<bool> gotFirst_{false};
  std::deque<std::string> outq_;
  bool writing_ = false, closing_ = false;
  int seq_ = 0;
};

// The server's scene as /sync/scene gives it: the value of each object, and the version.
std::vector<float> ServerScene(uint16_t port, const std::string& app, const std::string& room, int n,
                               int64_t* version) {
  std::vector<float> out(n, -1);
  auto body = HttpCall(port, http::verb::get, "/sync/scene?app=" + app + "&room=" + room);
  auto j = nlohmann::json::parse(body);
  const auto& d = j.at("data");
  if (version) *version = d.value("version", int64_t{0});
  if (d.contains("msg_entry"))
    for (const auto& e : d.at("msg_entry")) {
      int obj = std::atoi(e.at("show_id").get<std::string>().c_str() + 1);
      if (obj >= 0 && obj < n) out[obj] = e.contains("pr") ? e.at("pr").at(0).get<float>() : 0;
    }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseArgs(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  {
    // 500 devices: each costs a few descriptors here and in the server.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  pid_t pid = -1;
  uint16_t port = 0, devicePort = 0;
  std::function<void()> stopServer = [] {};
  bool ownServer = opt.url.empty();
  if (!ownServer) {
    if (!ParseLoopbackUrl(opt.url, gHost, port)) {
      std::fprintf(stderr, "--url takes http://HOST:PORT with a loopback HOST (127.0.0.0/8, localhost, [::1])\n");
      return 2;
    }
    devicePort = port;
    pid = ListeningPid(port);
    if (pid < 0)
      std::fprintf(stderr, "no process found listening on port %u: server CPU and memory are not measured\n",
                   static_cast<unsigned>(port));
  } else {
    int portPipe[2], stopPipe[2];
    if (pipe(portPipe) != 0 || pipe(stopPipe) != 0) return 1;
    pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      close(portPipe[0]);
      close(stopPipe[1]);
      RunServer(portPipe[1], stopPipe[0], opt);
    }
    close(portPipe[1]);
    close(stopPipe[0]);
    uint16_t ports[2] = {0, 0};
    if (read(portPipe[0], ports, sizeof ports) != sizeof ports) {
      std::fprintf(stderr, "server did not start\n");
      return 1;
    }
    port = ports[0];
    devicePort = opt.rawFloor ? ports[1] : ports[0];
    stopServer = [pid, stopFd = stopPipe[1]] {
      close(stopFd);
      int status = 0;
      waitpid(pid, &status, 0);
    };
  }

  const int n = opt.devices;
  // A server of our own holds this run's room only; a separate one gets a room no earlier run used.
  const std::string app = kApp,
                    room = ownServer ? std::string(kRoom)
                                     : std::string(kRoom) + "-" + std::to_string(getpid()) + "-" +
                                           std::to_string(std::time(nullptr));
  // The scene: one object per device.
  std::string scene = "{";
  for (int i = 0; i < n; ++i) {
    if (i) scene += ",";
    scene += "\"o" + std::to_string(i) + "\":{\"show_id\":\"o" + std::to_string(i) +
             "\",\"enabled\":true,\"pr\":[0],\"obj_type\":\"o\"}";
  }
  scene += "}";
  std::string init;
  try {
    init = HttpCall(port, http::verb::post, "/sync/init", "app=" + app + "&room=" + room + "&scene=" + Escape(scene));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot reach the server on port %u: %s\n", static_cast<unsigned>(port), e.what());
    stopServer();
    return 1;
  }
  if (nlohmann::json::parse(init).at("code") != 10200) {
    std::fprintf(stderr, "init failed: %s\n", init.c_str());
    stopServer();
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ProcStats base = ReadProc(pid);

  Shared sh;
  sh.n = n;
  const int perDevice = opt.rate * opt.seconds + 2;
  sh.sendTimes = std::vector<std::vector<std::atomic<int64_t>>>(n);
  for (auto& v : sh.sendTimes) v = std::vector<std::atomic<int64_t>>(perDevice + 1);
  sh.sent = std::vector<std::atomic<int>>(n);

  net::io_context ioc;
  auto work = net::make_work_guard(ioc);
  std::vector<std::thread> pool;
  std::vector<Histogram> hists(opt.clientThreads);
  for (int i = 0; i < opt.clientThreads; ++i)
    pool.emplace_back([&, i] {
      tlHist = &hists[i];
      ioc.run();
    });

  std::vector<std::shared_ptr<Device>> devs;
  const auto joinStart = Clock::now();
  for (int i = 0; i < n; ++i) {
    devs.push_back(std::make_shared<Device>(ioc, sh, i, devicePort, opt.rate, opt.floor));
    devs.back()->Start(app, room);
    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  while (sh.joined.load() + sh.failed.load() < n && Clock::now() - joinStart < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double joinSecs = std::chrono::duration<double>(Clock::now() - joinStart).count();
  if (sh.joined.load() < n) {
    std::fprintf(stderr, "only %d of %d devices joined (%d failed)\n", sh.joined.load(), n, sh.failed.load());
    stopServer();
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ProcStats joined = ReadProc(pid);
  // What the connected devices cost while nothing changes.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idleCpuPerSec = ReadProc(pid).cpuSeconds - joined.cpuSeconds;
  int64_t v0 = 0;
  ServerScene(port, app, room, n, &v0);

  // The run.
  std::mt19937 rng(42);
  const auto start = Clock::now() + std::chrono::milliseconds(100);
  const auto until = start + std::chrono::seconds(opt.seconds);
  const ProcStats before = ReadProc(pid);
  rusage selfBefore{};
  getrusage(RUSAGE_SELF, &selfBefore);
  const int count = opt.rate * opt.seconds;
  for (auto& d : devs) d->StartSending(start, count, rng);
  std::this_thread::sleep_until(until);
  // Devices that fell behind their schedule are still sending.
  auto allSent = [&] {
    for (int i = 0; i < n; ++i)
      if (sh.sent[i].load() < count) return false;
    return true;
  };
  while (!allSent() && Clock::now() < until + std::chrono::seconds(opt.settle))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double sendLagSecs = std::chrono::duration<double>(Clock::now() - until).count();
  const ProcStats duringEnd = ReadProc(pid);

  // Convergence: the server's scene holds every last change, every device holds that scene.
  int lostAtServer = 0, lostAtDevices = 0;
  int64_t v1 = 0;
  const auto settleEnd = Clock::now() + std::chrono::seconds(opt.settle);
  std::vector<float> server;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (opt.floor) break;  // nothing is applied there: no scene to converge to
    server = ServerScene(port, app, room, n, &v1);
    lostAtServer = 0;
    for (int i = 0; i < n; ++i) lostAtServer += server[i] != static_cast<float>(sh.sent[i].load());
    lostAtDevices = 0;
    for (auto& d : devs) lostAtDevices += d->Model() != server;
    if ((lostAtServer == 0 && lostAtDevices == 0) || Clock::now() >= settleEnd) break;
  }
  const double settleSecs = std::chrono::duration<double>(Clock::now() - until).count();
  const ProcStats after = ReadProc(pid);
  rusage selfAfter{};
  getrusage(RUSAGE_SELF, &selfAfter);

  int64_t sentTotal = 0;
  for (int i = 0; i < n; ++i) sentTotal += sh.sent[i].load();
  // The floor applies nothing; its figure is per message carried.
  const int64_t applied = opt.floor ? sentTotal : v1 - v0;
  Histogram hist;
  sh.ending = true;
  stopServer();
  for (auto& d : devs) d->Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  work.reset();
  ioc.stop();
  for (auto& t : pool) t.join();
  for (const auto& h : hists) hist.Merge(h);

  auto secs = [](const timeval& a, const timeval& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_usec - a.tv_usec) / 1e6;
  };
  const double clientCpu = secs(selfBefore.ru_utime, selfAfter.ru_utime) + secs(selfBefore.ru_stime, selfAfter.ru_stime);
  const double serverCpu = after.cpuSeconds - before.cpuSeconds;
  // Seconds per message, times 1,000 messages, in milliseconds.
  const double cpuPer1000 = applied > 0 ? serverCpu * 1e6 / static_cast<double>(applied) : 0;
  const long peakKb = after.hwmKb;
  const double rssPerDevKb = static_cast<double>(joined.rssKb - base.rssKb) / n;
  const double peakPerDevKb = static_cast<double>(peakKb - base.rssKb) / n;
  const double p50 = hist.QuantileMs(0.50), p99 = hist.QuantileMs(0.99);

  if (opt.mallocArenas > 0) std::printf("(server with %d malloc arenas)\n", opt.mallocArenas);
  if (opt.threadStackKb > 0) std::printf("(server threads with %d KB stacks)\n", opt.threadStackKb);
  std::printf("sync_load: devices=%d rate=%d Hz seconds=%d (join %.2f s, sending ended %.2f s late, settle %.2f s)\n",
              n, opt.rate, opt.seconds, joinSecs, sendLagSecs, settleSecs);
  std::printf("  changes sent          %lld, applied by the server %lld (scene version %lld -> %lld)\n",
              static_cast<long long>(sentTotal), static_cast<long long>(applied), static_cast<long long>(v0),
              static_cast<long long>(v1));
  if (opt.floor) {
    std::printf("  FLOOR: %s, frames read and dropped, the full scene written every 200 ms;\n"
                "         CPU below is per 1,000 messages carried, nothing is applied\n",
                opt.rawFloor ? "a plain epoll loop (no WebSocket stack)" : "the WebSocket stack with no live sync");
  } else if (lostAtServer == 0 && lostAtDevices == 0) {
    std::printf("  lost updates          none: the server holds every device's last change, every device the server's scene\n");
  } else {
    std::printf("  lost updates          NOT CONVERGED %.0f s after sending: the server lacks the last change of %d "
                "objects (%lld changes not applied: lost or still queued), %d of %d devices differ from its scene\n",
                settleSecs, lostAtServer, static_cast<long long>(sentTotal - applied), lostAtDevices, n);
  }
  std::printf("  frames to devices     %llu (%llu full scenes), %.1f MB\n",
              static_cast<unsigned long long>(sh.framesIn.load()), static_cast<unsigned long long>(sh.fullIn.load()),
              static_cast<double>(sh.bytesIn.load()) / 1e6);
  std::printf("  server CPU            %.2f s (%.2f s while sending) = %.2f ms per 1,000 applied messages\n",
              serverCpu, duringEnd.cpuSeconds - before.cpuSeconds, cpuPer1000);
  std::printf("  server RSS            base %ld KB, with devices %ld KB, peak %ld KB\n", base.rssKb, joined.rssKb,
              peakKb);
  std::printf("  server CPU when idle   %.3f s per second with every device connected\n", idleCpuPerSec);
  std::printf("  RSS per device        %.1f KB at join, %.1f KB at peak\n", rssPerDevKb, peakPerDevKb);
  std::printf("  server threads        %ld base, %ld with devices (%.1f per device)\n", base.threads, joined.threads,
              static_cast<double>(joined.threads - base.threads) / n);
  std::printf("  change -> arrival     p50 %.1f ms, p99 %.1f ms (%llu arrivals)\n", p50, p99,
              static_cast<unsigned long long>(hist.total));
  std::printf("  load tool CPU         %.2f s\n", clientCpu);
  std::printf("%s devices=%d lost=%d cpu_ms_per_1000=%.2f peak_rss_kb=%ld rss_kb_per_device=%.1f "
              "peak_kb_per_device=%.1f p50_ms=%.1f p99_ms=%.1f\n",
              opt.rawFloor ? "RAWFLOOR" : opt.floor ? "FLOOR" : "RESULT", n, lostAtServer + lostAtDevices, cpuPer1000, peakKb, rssPerDevKb, peakPerDevKb, p50, p99);
  return lostAtServer == 0 && lostAtDevices == 0 ? 0 : 3;
}
