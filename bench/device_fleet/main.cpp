// Device-fleet load tool. Against the "/mg" routes (in process, real database, fake cloud and
// object store) and fake portals in a process of their own (tools/fake-portal):
//  1. "/application/updateById" over D online devices with a package of S MiB, and D
//     concurrent "/application/install" requests of it: peak memory over idle, and every
//     portal's bytes compared with the uploaded file (SHA-256 of each part);
//  2. the baseline doing the same sending the way a package held whole in memory goes: one
//     in-memory copy of the package and one in-memory body sent to the D portals at once;
//  3. the guard: "/device/list" over L devices of which B are silent (accept, never answer),
//     answered within 6 s, with the peak thread count.
//
//   bench/device_fleet/run-bench.sh [build] [--devices 20] [--size-mib 256] [--list 50] [--silent 5]
#include <malloc.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/storage/storage.h"
#include "config/config.h"
#include "drivers/oss/ambry.h"
#include "drivers/oss/oss.h"
#include "drivers/sqldb.h"
#include "drivers/testenv.h"
#include "filesystem/upload_mgr.h"
#include "management/device.h"
#include "management/paths.h"
#include "management/pins.h"
#include "management/portal.h"
#include "management/routes.h"
#include "testsupport/fake_ambry.h"
#include "testsupport/fake_cloud.h"
#include "testsupport/fake_meta_server.h"
#include "testsupport/fake_portal_process.h"
#include "utils/files.h"
#include "utils/webpage.h"
#include "web/router.h"
#include "web/server.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long StatusField(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(f, line))
    if (line.rfind(k, 0) == 0) return std::atol(line.c_str() + k.size());
  return 0;
}
double RssMiB() { return double(StatusField("VmRSS")) / 1024.0; }
double PeakRssMiB() { return double(StatusField("VmHWM")) / 1024.0; }
void ResetPeakRss() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string Hex(const unsigned char* d, unsigned n) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += hex[d[i] >> 4], s += hex[d[i] & 15];
  return s;
}

// A file of `mib` MiB of bytes that do not compress, written piece by piece; gives its SHA-256.
std::string WriteRandomFile(const std::string& path, size_t mib, uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> piece((1u << 20) / 8);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (size_t i = 0; i < mib; ++i) {
    for (auto& v : piece) v = rng();
    out.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(piece.size() * 8));
    EVP_DigestUpdate(md, piece.data(), piece.size() * 8);
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(md, d, &n);
  EVP_MD_CTX_free(md);
  return Hex(d, n);
}

struct Options {
  int devices = 20;
  size_t sizeMiB = 256;
  int list = 50;
  int silent = 5;
};

nlohmann::json Post(const std::string& url, const std::string& form) {
  utils::WebPage wp;
  wp.Url = url;
  wp.Method = "POST";
  wp.BodyType = "application/x-www-form-urlencoded";
  wp.Body = std::make_shared<utils::StringReader>(form);
  if (!wp.DoRequest().ok()) return nullptr;
  try {
    return nlohmann::json::parse(wp.RespBody);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--devices") o.devices = std::stoi(argv[i + 1]);
    if (k == "--size-mib") o.sizeMiB = std::stoul(argv[i + 1]);
    if (k == "--list") o.list = std::stoi(argv[i + 1]);
    if (k == "--silent") o.silent = std::stoi(argv[i + 1]);
  }
  if (o.list < o.devices) o.list = o.devices;

  auto db = drivers::OpenTestSqlDb();
  if (!db.ok()) {
    std::fprintf(stderr, "database: %s (start the test servers)\n", db.message().c_str());
    return 2;
  }
  drivers::SQLDB = db->get();
  config::SetMasterCode("benchword");
  char tmpl[] = "/tmp/bench-fleet-XXXXXX";
  const std::string tmp = ::mkdtemp(tmpl);
  management::SetPackagesDir(tmp + "/packages/");
  management::InitPackagesFolder();
  management::SetInstallWait({std::chrono::milliseconds(20), 3000, 3000});

  testsupport::FakeAmbry ambry;
  ambry.Start();
  oss::Ambry store("127.0.0.1", ambry.Port());
  oss::OSSClient = &store;
  testsupport::FakeMetaServer cloud;
  cloud.Start();
  const std::string ok = testsupport::Envelope(10200, "ok");
  for (const char* path : {"/journal/commit", "/portal/application/commit", "/portal/application/delete", "/file/delete"})
    cloud.Cloud().Script("POST", path, {200, ok});
  config::CONFIGS.ZorvCloud.MetaServer = cloud.Url();
  config::CONFIGS.ZorvCloud.BlockServer = cloud.Url();
  filesystem::UploadMgr upload;
  upload.SetRetryPeriod(std::chrono::milliseconds(100));
  upload.Start();
  filesystem::UPLOADMGR = &upload;
  storage::InitStorageMgr();
  web::Router router;
  web::RouteGroup g = router.Group("/mg");
  management::ManageMentRouters(g);
  web::Server server{router};
  server.Start("127.0.0.1:0");
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port()) + "/mg";

  const std::string firstIp = "127.89." + std::to_string(1 + ::getpid() % 200) + ".1";
  testsupport::FakePortalProcess fakes(ZORV_FAKE_PORTAL, firstIp, 0, "777", o.list);
  if (int(fakes.Portals().size()) != o.list) {
    std::fprintf(stderr, "fake portals did not start\n");
    return 2;
  }
  std::map<std::string, uint16_t> ports;
  for (const auto& p : fakes.Portals()) ports[p.ip] = p.port;
  management::SetPortalPortResolver([&](const std::string& ip) -> uint16_t {
    auto it = ports.find(ip);
    return it == ports.end() ? uint16_t(1) : it->second;
  });
  std::vector<int64_t> ids;
  auto registerPortal = [&](size_t i) {
    management::Device d;
    d.IP = fakes.Portals()[i].ip;
    d.DeviceName = "BENCH-" + std::to_string(i);
    d.Username = "admin";
    d.Password = management::StorePassword("secret").value();
    d.Status = management::kStatusEnabled;
    d.Insert();
    management::RecordPin(d.IP, fakes.Portals()[i].pin);
    ids.push_back(d.Id);
  };
  for (int i = 0; i < o.devices; ++i) registerPortal(size_t(i));

  const std::string appName = "BenchApp" + std::to_string(::getpid());
  const std::string pkgName = appName + "_2.0.0.0_x86.appxbundle";
  std::filesystem::create_directories(tmp + "/src");
  const std::string src = tmp + "/src/" + pkgName;
  const std::string sha = WriteRandomFile(src, o.sizeMiB, uint64_t(::getpid()));
  std::printf("package %s: %zu MiB\n", pkgName.c_str(), o.sizeMiB);
  {
    utils::WebPage up;
    up.Url = base + "/application/upload";
    up.Method = "POST";
    if (!up.PostMultiform({{"package", src}}, {}).ok() || up.RespBody.find("10200") == std::string::npos) {
      std::fprintf(stderr, "upload failed: %s\n", up.RespBody.c_str());
      return 1;
    }
  }
  auto appId = (*db)->SelectInt("select appId from biz_device_app where appName = ?", appName).value();

  // Every portal got the package whole: its part's size and SHA-256 are the upload's.
  auto checkBytes = [&](const char* what) {
    int good = 0;
    const std::string want = pkgName + " " + std::to_string(o.sizeMiB << 20) + " " + sha;
    for (int i = 0; i < o.devices; ++i) {
      std::string got = fakes.Cmd("received " + std::to_string(i));
      good += got.size() >= want.size() && got.compare(got.size() - want.size(), want.size(), want) == 0;
      fakes.Cmd("clear " + std::to_string(i));
    }
    std::printf("  %-34s bytes identical at %d of %d portals\n", what, good, o.devices);
    return good == o.devices;
  };
  auto measure = [&](const char* what, const std::function<void()>& run) {
    ResetPeakRss();
    const double idle = RssMiB();
    auto t0 = Clock::now();
    run();
    const double took = Seconds(Clock::now() - t0);
    const double over = PeakRssMiB() - idle;
    std::printf("  %-34s peak RSS over idle %7.1f MiB, %6.1f s\n", what, over, took);
    return over;
  };

  bool pass = true;
  for (int i = 0; i < o.devices; ++i) fakes.Cmd("add-package " + appName + "_1.0.0.0_x86.appxbundle " + std::to_string(i));
  std::printf("%d devices, package %zu MiB\n", o.devices, o.sizeMiB);
  double update = measure("updateById (product)", [&] {
    auto r = Post(base + "/application/updateById", "appId=" + std::to_string(appId));
    if (r.is_null() || r["code"] != 10200) std::printf("  updateById answered %s\n", r.dump().c_str());
  });
  pass &= checkBytes("updateById (product)");

  double installs = measure("concurrent installs (product)", [&] {
    std::vector<std::thread> t;
    for (int i = 0; i < o.devices; ++i)
      t.emplace_back([&, i] {
        Post(base + "/application/install", "device_id=" + std::to_string(ids[i]) + "&app_id=" + std::to_string(appId));
      });
    for (auto& th : t) th.join();
  });
  pass &= checkBytes("concurrent installs (product)");

  // Baseline: the package whole in memory once, one in-memory body sent to every portal.
  double baseline = measure("in-memory package (baseline)", [&] {
    std::string content;
    {
      std::ifstream in(src, std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string boundary = "benchboundary7d1";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + pkgName +
                       "\"; filename=\"" + pkgName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += content;
    body += "\r\n--" + boundary + "--\r\n";
    content.clear();
    content.shrink_to_fit();
    std::vector<std::thread> t;
    for (int i = 0; i < o.devices; ++i)
      t.emplace_back([&, i] {
        management::Sender s;
        management::Device d;
        d.Id = ids[i];
        if (!d.Get().ok()) return;
        s.New(d);
        (void)s.setCsrf();
        utils::WebPage wp;
        wp.Url = "https://" + d.IP + ":" + std::to_string(ports[d.IP]) + "/api/app/packagemanager/package?package=" + pkgName;
        wp.Method = "POST";
        wp.User = d.Username;
        wp.Password = d.Password;
        wp.InsecureSkipVerify = true;
        wp.PinnedPublicKey = fakes.Portals()[size_t(i)].pin;
        wp.SetHeader("x-csrf-token", s.Csrf);
        wp.BodyType = "multipart/form-data; boundary=" + boundary;
        wp.Body = std::make_shared<utils::ViewReader>(body);
        (void)wp.DoRequest();
      });
    for (auto& th : t) th.join();
  });
  pass &= checkBytes("in-memory package (baseline)");
  const bool flat = update < 64 && installs < 64;
  std::printf("  ratio product/baseline: updateById %.3f, concurrent installs %.3f (goal: both < 64 MiB: %s)\n",
              update / baseline, installs / baseline, flat ? "met" : "NOT met");
  pass &= flat;

  // The guard: the listing with silent devices answers within the 5-second reads.
  for (int i = o.devices; i < o.list; ++i) registerPortal(size_t(i));
  for (int i = 0; i < o.silent && i < o.list; ++i) fakes.Cmd("blackhole on " + std::to_string(o.list - 1 - i));
  std::atomic<bool> sampling{true};
  std::atomic<long> peakThreads{0};
  std::thread sampler([&] {
    while (sampling) {
      long n = StatusField("Threads");
      if (n > peakThreads) peakThreads = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const long idleThreads = StatusField("Threads");
  auto t0 = Clock::now();
  utils::WebPage wp;
  wp.Url = base + "/device/list";
  (void)wp.DoRequest();
  const double took = Seconds(Clock::now() - t0);
  sampling = false;
  sampler.join();
  int online = 0, notOnline = 0;
  try {
    const nlohmann::json listed = nlohmann::json::parse(wp.RespBody);
    for (const auto& d : listed["data"]["devices"]) {
      if (!ports.count(d["ip"].get<std::string>())) continue;
      online += d["status"] == "Online";
      notOnline += d["status"] == "Not Online";
    }
  } catch (...) {
    std::printf("list answered: %.200s\n", wp.RespBody.c_str());
  }
  std::printf("list over %d devices (%d silent): %.2f s (goal <= 6 s: %s), %d Online, %d Not Online, "
              "threads %ld idle, %ld at peak\n",
              o.list, o.silent, took, took <= 6 ? "met" : "NOT met", online, notOnline, idleThreads, peakThreads.load());
  pass &= took <= 6 && online == o.list - o.silent && notOnline == o.silent;

  for (int64_t id : ids) (*db)->Exec("delete from biz_device where id = ?", id);
  for (const auto& p : fakes.Portals()) (*db)->Exec("delete from biz_device_pin where ip = ?", p.ip);
  (*db)->Exec("delete from biz_device_app where appName = ?", appName);
  (*db)->Exec("delete from biz_file_journal where fileName like ?", appName + "%");
  management::SetPortalPortResolver({});
  server.Stop();
  upload.Stop();
  filesystem::UPLOADMGR = nullptr;
  std::filesystem::remove_all(tmp);
  std::printf("%s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
