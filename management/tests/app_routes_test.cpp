// The application routes of "/mg": catalogue upload (through the file store and the fake
// cloud), install with progress polling, "config.ini" check and rewrite, start, stop,
// restart, update, uninstall, batch update over two devices, deletion.
#include "management/tests/mg_fixture.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "apps/storage/storage.h"
#include "config/config.h"
#include "drivers/oss/ambry.h"
#include "drivers/oss/oss.h"
#include "filesystem/block/block.h"
#include "filesystem/meta/journal.h"
#include "filesystem/upload_mgr.h"
#include "management/application.h"
#include "management/progress.h"
#include "management/store.h"
#include "testsupport/fake_ambry.h"
#include "testsupport/fake_cloud.h"
#include "testsupport/fake_meta_server.h"
#include "utils/hash.h"

namespace management::testing {
namespace {

class AppRoutes : public MgTest {
 protected:
  void SetUp() override {
    MgTest::SetUp();
    ASSERT_TRUE(ambry_.Start().ok());
    store_ = std::make_unique<oss::Ambry>("127.0.0.1", ambry_.Port());
    oss::OSSClient = store_.get();
    ASSERT_TRUE(cloud_.Start().ok());
    config::CONFIGS.ZorvCloud.MetaServer = cloud_.Url();
    config::CONFIGS.ZorvCloud.BlockServer = cloud_.Url();
    config::CONFIGS.ZorvCloud.XToken = "mg-test-token";
    // The four cloud calls made while uploading and deleting get a standing success answer. A test
    // replaces one by scripting the same path again, as DeleteRemovesEntryEverywhere does with
    // "/file/delete".
    const std::string ok = testsupport::Envelope(10200, "ok");
    for (const char* path : {"/journal/commit", "/portal/application/commit", "/portal/application/delete",
                             "/file/delete"})
      cloud_.Cloud().Script("POST", path, {200, ok});
    upload_ = std::make_unique<filesystem::UploadMgr>();
    // A short retry period keeps a repeated upload attempt within the time of a test.
    upload_->SetRetryPeriod(std::chrono::milliseconds(100));
    upload_->Start();
    filesystem::UPLOADMGR = upload_.get();
    appName_ = RandomName("App");
    // Until the manager exists, management::store answers "storage manager not initialised", so no
    // archive could be stored.
    storage::InitStorageMgr();
  }

  void TearDown() override {
    // The upload manager stops first, while the fakes it talks to still run, and the global
    // pointer is cleared before the member behind it is destroyed.
    upload_->Stop();
    filesystem::UPLOADMGR = nullptr;
    drivers::SQLDB->Exec("delete from biz_device_app where appName = ?", appName_);
    // The prefix match catches the archives of all versions a test uploaded, such as
    // "<app>_1.0.0.0.zip" and "<app>_1.1.0.0.zip".
    drivers::SQLDB->Exec("delete from biz_file_journal where fileName like ?", appName_ + "%");
    cloud_.Stop();
    ambry_.Stop();
    MgTest::TearDown();
  }

  // A source file of that name with `size` bytes of content.
  std::string Source(const std::string& name, size_t size, char fill = 'x') {
    std::filesystem::create_directories(tmp_ + "/src");
    std::string path = tmp_ + "/src/" + name;
    // The name follows the fill bytes, so the file is `size` plus the name's length long, and
    // files with different names differ in content and hash. The temporary stream closes at the
    // end of the statement, so the bytes are written before the path is returned.
    std::ofstream(path, std::ios::binary) << std::string(size, fill) + name;
    return path;
  }

  // A source file of that name with `size` bytes that do not compress, remembered with its
  // SHA-256 so that what a portal receives can be compared with it.
  std::string RandomSource(const std::string& name, size_t size, uint64_t seed) {
    std::filesystem::create_directories(tmp_ + "/src");
    std::string path = tmp_ + "/src/" + name;
    // Fresh bytes per test: blocks are stored once per hash in the shared tables.
    std::mt19937_64 rng(seed ^ std::hash<std::string>{}(appName_));
    std::string content(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
      uint64_t v = rng();
      std::memcpy(&content[i], &v, std::min<size_t>(8, size - i));
    }
    std::ofstream(path, std::ios::binary) << content;
    sources_[name] = utils::Sha256Hex(content);
    return path;
  }

  // Uploads the package `<app>_<version>_x86.appxbundle` (9 MiB: its archive has three blocks)
  // with `deps` dependency files.
  Envelope UploadPackage(const std::string& version, int deps, char fill = 'x') {
    std::map<std::string, std::string> files;
    files["package"] = RandomSource(appName_ + "_" + version + "_x86.appxbundle", 9u << 20, fill * 1000 + version.size());
    for (int j = 1; j <= deps; ++j)
      files["dependency_" + std::to_string(j)] =
          RandomSource("Dep" + std::to_string(j) + "_x86.appx", 100000 + j, fill * 1000 + j);
    return PostMultipart("/application/upload", files, {{"dependency_count", std::to_string(deps)}});
  }

  // The package a portal received is byte for byte what was uploaded, sent with its length.
  void ExpectSentAsUploaded(const testsupport::FakePortal::Request& r) {
    ASSERT_FALSE(r.partNames.empty());
    EXPECT_GT(r.bodyLength, 0) << "sent with its length, not chunked";
    for (size_t i = 0; i < r.partNames.size(); ++i) {
      ASSERT_TRUE(sources_.count(r.partNames[i])) << r.partNames[i];
      EXPECT_EQ(r.partSha256[i], sources_[r.partNames[i]]) << r.partNames[i];
    }
  }

  std::map<std::string, std::string> sources_;  // file name -> SHA-256 of its content

  // Sends the files and form fields and unpacks the envelope. A reply that cannot be decoded marks
  // the test as failed but still returns an Envelope, so the caller goes on with whatever fields
  // were set.
  Envelope PostMultipart(const std::string& path, const std::map<std::string, std::string>& files,
                         const std::map<std::string, std::string>& form) {
    utils::WebPage wp;
    wp.Url = Base() + path;
    wp.Method = "POST";
    EXPECT_TRUE(wp.PostMultiform(files, form).ok());
    // The reply may still be an unread stream here, so it is drained into RespBody before parsing.
    if (wp.RespReader) {
      auto body = utils::ReadAll(*wp.RespReader);
      EXPECT_TRUE(body.ok());
      wp.RespBody = body.ok() ? *body : "";
    }
    Envelope e;
    e.httpStatus = wp.StatusCode;
    // Catches both malformed JSON and a missing "code" or "data", which would otherwise leave the
    // test as an exception without showing the reply.
    try {
      auto j = nlohmann::json::parse(wp.RespBody);
      e.code = j.at("code").get<int>();
      e.data = j.at("data");
    } catch (...) {
      ADD_FAILURE() << "not an envelope: " << wp.RespBody;
    }
    return e;
  }

  // Limited to this test's application name, so rows left by other tests do not disturb the
  // counts.
  std::vector<Application> Catalogue() {
    std::vector<Application> rows;
    EXPECT_TRUE(drivers::SQLDB->Select(rows, "select * from biz_device_app where appName = ?", appName_).ok());
    return rows;
  }

  // Uploads and gives the id the database made for the row. It returns 0 when no row appeared, and
  // uses EXPECT because the fatal ASSERT macros work only in functions returning void.
  int64_t UploadedId(const std::string& version, int deps = 0) {
    Envelope e = UploadPackage(version, deps);
    EXPECT_EQ(e.code, 10200) << e.data;
    auto rows = Catalogue();
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? 0 : rows.back().AppId;
  }

  // Members are destroyed in reverse order: the upload manager goes before the fake cloud, and the
  // store client before the fake object store it connects to.
  testsupport::FakeAmbry ambry_;
  std::unique_ptr<oss::Ambry> store_;
  testsupport::FakeMetaServer cloud_;
  std::unique_ptr<filesystem::UploadMgr> upload_;
  std::string appName_;
};

TEST_F(AppRoutes, UploadStoresPackageAndCommitsEntry) {
  Envelope e = UploadPackage("1.0.0.0", 2);
  ASSERT_EQ(e.code, 10200) << e.data;
  auto rows = Catalogue();
  ASSERT_EQ(rows.size(), 1u);
  const Application& a = rows[0];
  EXPECT_EQ(a.GzipName, appName_ + "_1.0.0.0");
  EXPECT_EQ(a.Version, "1.0.0.0");
  EXPECT_EQ(a.PackageName, appName_ + "_1.0.0.0_x86.appxbundle");
  auto meta = nlohmann::json::parse(a.Meta);
  EXPECT_EQ(meta["appId"], 0);
  EXPECT_EQ(meta["dependence"], nlohmann::json::parse(R"([{"name":"Dep1_x86.appx","size":0},{"name":"Dep2_x86.appx","size":0}])"));
  EXPECT_FALSE(meta.contains("meta"));

  // The journal entry names the archive; its content came through the upload manager.
  meta::BizFileJournal j;
  j.FileName = a.GzipName + ".zip";
  ASSERT_TRUE(j.GetByFileName().ok());
  EXPECT_EQ(j.FilePath, "/root/apps/" + a.GzipName + ".zip");
  EXPECT_EQ(j.OwnerId, "01");
  EXPECT_TRUE(cloud_.HasFile(j.FileHash));
  EXPECT_EQ(cloud_.CountTo("/journal/commit"), 1u);
  auto commits = cloud_.RequestsTo("/portal/application/commit");
  ASSERT_EQ(commits.size(), 1u);
  auto committed = nlohmann::json::parse(commits[0].body);
  EXPECT_EQ(committed["appId"], a.AppId);
  EXPECT_EQ(committed["meta"], a.Meta);
  EXPECT_EQ(commits[0].Header("xtoken").value_or(""), "mg-test-token");

  // The archive rebuilds from the block store; nothing stays in the packages folder.
  Application loaded;
  loaded.AppId = a.AppId;
  ASSERT_TRUE(loaded.GetById().ok());
  ASSERT_EQ(loaded.Dependence.Items().size(), 2u);
  EXPECT_TRUE(std::filesystem::is_empty(PackagesDir()));
  block::FileBlocks fb;
  fb.FileHash = j.FileHash;
  auto hashes = fb.GetByFileHash();
  ASSERT_TRUE(hashes.ok());
  EXPECT_EQ(hashes->size(), 3u) << "a package of several blocks";
  ASSERT_TRUE(loaded.DownloadTo(tmp_ + "/rebuilt.zip").ok());
  EXPECT_GT(std::filesystem::file_size(tmp_ + "/rebuilt.zip"), 9u << 20);

  Envelope list = Get("/application/list");
  ASSERT_EQ(list.code, 10200);
  bool seen = false;
  for (const auto& entry : list.data) {
    if (entry["appName"] != appName_) continue;
    seen = true;
    EXPECT_EQ(entry["state"], "Not Installed");
    EXPECT_TRUE(entry["dependence"].is_null());
  }
  EXPECT_TRUE(seen);
}

TEST_F(AppRoutes, UploadRejectsBadInput) {
  EXPECT_EQ(PostMultipart("/application/upload", {{"other", Source("x.appxbundle", 10)}}, {}).code, 10400);
  Envelope appx = PostMultipart("/application/upload", {{"package", Source(appName_ + "_1.0_x86.appx", 10)}}, {});
  EXPECT_EQ(appx.code, 10400);
  EXPECT_EQ(appx.data, "package file error.");
  Envelope noUnderscore = PostMultipart("/application/upload", {{"package", Source(appName_ + ".appxbundle", 10)}}, {});
  EXPECT_EQ(noUnderscore.data, "package file error.");
  Envelope word = PostMultipart("/application/upload",
                                {{"package", Source(appName_ + "_1.0_x86.appxbundle", 10)}}, {{"dependency_count", "two"}});
  EXPECT_EQ(word.code, 10500);
  EXPECT_EQ(word.data, "twois not a num");
  Envelope missing = PostMultipart("/application/upload",
                                   {{"package", Source(appName_ + "_1.0_x86.appxbundle", 10)},
                                    {"dependency_1", Source("D1.appx", 10)}},
                                   {{"dependency_count", "2"}});
  EXPECT_EQ(missing.code, 10500);
  Envelope badDep = PostMultipart("/application/upload",
                                  {{"package", Source(appName_ + "_1.0_x86.appxbundle", 10)},
                                   {"dependency_1", Source("D1.zip", 10)}},
                                  {{"dependency_count", "1"}});
  EXPECT_EQ(badDep.code, 10400);
  // Control characters in the package's or a dependency's name never reach the catalogue.
  for (const std::string& name : {appName_ + "\x01_1.0_x86.appxbundle", appName_ + "_1.0\x7f_x86.appxbundle",
                                  appName_ + "_1.0_x86\x1b.appxbundle"}) {
    Envelope ctl = PostMultipart("/application/upload", {{"package", Source(name, 10)}}, {});
    EXPECT_EQ(ctl.code, 10400) << name;
    EXPECT_EQ(ctl.data, "package file error.") << name;
  }
  Envelope ctlDep = PostMultipart("/application/upload",
                                  {{"package", Source(appName_ + "_1.0_x86.appxbundle", 10)},
                                   {"dependency_1", Source("D\x02" "1.appx", 10)}},
                                  {{"dependency_count", "1"}});
  EXPECT_EQ(ctlDep.code, 10400);
  EXPECT_EQ(ctlDep.data, "package file error.");
  EXPECT_EQ(cloud_.CountTo("/portal/application/commit"), 0u);
  EXPECT_TRUE(Catalogue().empty());
  EXPECT_TRUE(std::filesystem::is_empty(PackagesDir()));
}

// Uploading another version of the same application replaces the row instead of adding one. The
// new row gets a new id, and the old one is removed from the cloud and the journal as well.
TEST_F(AppRoutes, ReuploadReplacesEntry) {
  int64_t first = UploadedId("1.0.0.0");
  Envelope e = UploadPackage("1.1.0.0", 0, 'y');
  ASSERT_EQ(e.code, 10200) << e.data;
  auto rows = Catalogue();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].AppId, first);
  EXPECT_EQ(rows[0].Version, "1.1.0.0");
  auto deletes = cloud_.RequestsTo("/portal/application/delete");
  ASSERT_EQ(deletes.size(), 1u);
  // The cloud is told the replaced id, not the new one, as a form field.
  EXPECT_EQ(deletes[0].body, "applicationId=" + std::to_string(first));
  EXPECT_EQ(cloud_.CountTo("/file/delete"), 1u);
  meta::BizFileJournal old;
  old.FileName = appName_ + "_1.0.0.0.zip";
  EXPECT_FALSE(old.GetByFileName().ok());
}

TEST_F(AppRoutes, InstallWithProgressPolling) {
  auto& p = NewPortal();
  int64_t dev = Register(p);
  int64_t app = UploadedId("1.0.0.0", 1);
  p.ScriptInstallStates({204, 204, 204, 200});
  p.SetConfigAppearsOnCheck(3);
  SetInstallWait({std::chrono::milliseconds(100), 500});

  EXPECT_EQ(Get("/application/installProcess").data, "NaN");
  // The progress as each portal call arrives: every stage is written at its place.
  std::mutex stagesMu;
  std::vector<std::pair<std::string, std::string>> stages;  // "METHOD path" -> progress
  p.SetObserver([&](const testsupport::FakePortal::Request& r) {
    std::lock_guard<std::mutex> l(stagesMu);
    std::string call = r.method + " " + r.path;
    std::string progress = deviceProcess.Read();
    if (stages.empty() || stages.back() != std::make_pair(call, progress)) stages.emplace_back(call, progress);
  });
  std::atomic<bool> done{false};
  Envelope result;
  std::thread install([&] {
    result = Post("/application/install", {{"device_id", std::to_string(dev)}, {"app_id", std::to_string(app)}});
    done = true;
  });
  std::vector<std::string> seen;
  while (!done) {
    std::string v = Get("/application/installProcess").data.get<std::string>();
    if (seen.empty() || seen.back() != v) seen.push_back(v);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  install.join();
  ASSERT_EQ(result.code, 10200) << result.data;
  EXPECT_EQ(Get("/application/installProcess").data, "OK");
  EXPECT_EQ(Get("/application/installProcess").data, "OK");
  // The polls saw the install climb through its stages.
  EXPECT_GE(seen.size(), 3u);
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), "22.22222222222222") != seen.end());
  p.SetObserver({});
  const std::vector<std::pair<std::string, std::string>> want = {
      {"GET /api/power/battery", "11.11111111111111"},                 // token of the install
      {"POST /api/app/packagemanager/package", "11.11111111111111"},   // stage 1: the form is read
      {"GET /api/app/packagemanager/state", "22.22222222222222"},      // stage 2: installed
      {"GET /api/resourcemanager/processes", "33.33333333333333"},     // stage 3: the install ended
      {"GET /api/app/packagemanager/packages", "33.33333333333333"},
      {"GET /api/power/battery", "44.44444444444444"},                 // stage 4: details read
      {"POST /api/taskmanager/app", "44.44444444444444"},
      {"GET /api/filesystem/apps/files", "55.55555555555556"},         // stage 5: the app runs
      {"GET /api/filesystem/apps/knownfolders", "66.66666666666666"},  // stage 6: config.ini exists
      {"GET /api/filesystem/apps/file", "66.66666666666666"},
      {"GET /api/power/battery", "66.66666666666666"},
      {"POST /api/filesystem/apps/file", "66.66666666666666"},
      {"GET /api/power/battery", "77.77777777777779"},                 // stage 7: config.ini rewritten
      {"DELETE /api/taskmanager/app", "77.77777777777779"},
  };
  EXPECT_EQ(stages, want);

  auto pkgs = p.Packages();
  ASSERT_EQ(pkgs.size(), 1u);
  EXPECT_EQ(pkgs[0].Name, appName_);
  auto sent = p.Requests("/api/app/packagemanager/package");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query["package"], appName_ + "_1.0.0.0_x86.appxbundle");
  EXPECT_EQ(std::set<std::string>(sent[0].partNames.begin(), sent[0].partNames.end()),
            (std::set<std::string>{appName_ + "_1.0.0.0_x86.appxbundle", "Dep1_x86.appx"}));
  EXPECT_EQ(sent[0].csrf, "fake-csrf-token");
  ExpectSentAsUploaded(sent[0]);
  EXPECT_GE(p.Count("GET", "/api/app/packagemanager/state"), 4u);
  EXPECT_EQ(p.Count("GET", "/api/filesystem/apps/files"), 3u);
  // config.ini now names the server; the app was started and stopped again.
  auto cfg = p.GetFile(pkgs[0].PackageFullName, "LocalState", "config.ini");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(*cfg, std::string("Server_Url = ") + kServerIP + " \r\nShare_Anchor_Url = " + kServerIP +
                      " \r\nOther = 1\r\n");
  EXPECT_EQ(p.Count("POST", "/api/taskmanager/app"), 1u);
  EXPECT_EQ(p.Count("DELETE", "/api/taskmanager/app"), 1u);
  EXPECT_TRUE(p.Running().empty());
  EXPECT_TRUE(std::filesystem::is_empty(PackagesDir()));
}

// A failed install leaves the progress at the stage it reached, so the value tells where it
// stopped.
TEST_F(AppRoutes, InstallFailures) {
  auto& p = NewPortal();
  int64_t dev = Register(p);
  EXPECT_EQ(Post("/application/install", {{"device_id", std::to_string(dev)}, {"app_id", " "}}).code, 10400);
  // A blank app_id is refused, yet the progress has already moved one step, to 100 / 9.
  EXPECT_EQ(Get("/application/installProcess").data, "11.11111111111111");
  EXPECT_EQ(Post("/application/install", {{"device_id", "0"}, {"app_id", "1"}}).code, 10500);
  int64_t app = UploadedId("1.0.0.0");
  // The first state query fails: the install stops after its second stage.
  p.Fail("GET", "/api/app/packagemanager/state", 500);
  EXPECT_EQ(Post("/application/install", {{"device_id", std::to_string(dev)}, {"app_id", std::to_string(app)}}).code,
            10500);
  EXPECT_EQ(Get("/application/installProcess").data, "22.22222222222222");
}

TEST_F(AppRoutes, InstallWaitsAreBoundedAndNamed) {
  auto& p = NewPortal();
  const std::string id = std::to_string(Register(p));
  int64_t app = UploadedId("1.0.0.0");
  auto pkg = testsupport::FakePortal::PackageFor(appName_ + "_1.0.0.0_x86.appxbundle");
  p.AddPackage(pkg);
  // The bounds come from the configuration (seconds, one check a second) unless set.
  ResetInstallWait();
  config::CONFIGS.DeviceInstallStateWait = 7;
  config::CONFIGS.DeviceConfigIniWait = 3;
  InstallWait w = GetInstallWait();
  EXPECT_EQ(w.period, std::chrono::milliseconds(1000));
  EXPECT_EQ(w.stateRounds, 7);
  EXPECT_EQ(w.configRounds, 3);
  config::CONFIGS.DeviceInstallStateWait = 600;
  config::CONFIGS.DeviceConfigIniWait = 300;

  SetInstallWait({std::chrono::milliseconds(5), 4, 3});
  p.ScriptInstallStates({204});  // the package manager never finishes
  AppMgr m;
  m.DeviceId = id;
  utils::Status st = m.PrepareInstalledApp(app);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("on device " + p.IP()), std::string::npos) << st.message();
  EXPECT_NE(st.message().find("device_install_state_wait"), std::string::npos) << st.message();
  EXPECT_EQ(p.Count("GET", "/api/app/packagemanager/state"), 5u);  // the first check and 4 more

  p.ScriptInstallStates({200});
  p.SetConfigAppearsOnCheck(0);  // the app never writes its config.ini
  st = m.PrepareInstalledApp(app);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("on device " + p.IP()), std::string::npos) << st.message();
  EXPECT_NE(st.message().find("device_config_ini_wait"), std::string::npos) << st.message();
  EXPECT_EQ(p.Count("GET", "/api/filesystem/apps/files"), 3u);
}

TEST_F(AppRoutes, ConfigureAndCheck) {
  auto& p = NewPortal();
  int64_t dev = Register(p);
  auto pkg = testsupport::FakePortal::PackageFor(appName_ + "_1.0.0.0_x86.appxbundle");
  p.AddPackage(pkg);
  // The two lines are spaced differently, with and without blanks around "=". The check accepts
  // both forms, and the rewrite below brings them to one.
  p.PutFile(pkg.PackageFullName, "LocalState", "config.ini",
            std::string("Server_Url = ") + kServerIP + " \r\nShare_Anchor_Url=" + kServerIP + "\r\n");
  const std::string id = std::to_string(dev);
  Envelope check = Post("/application/checkConfigure", {{"device_id", id}, {"packagefullname", pkg.PackageFullName}});
  ASSERT_EQ(check.code, 10200);
  EXPECT_EQ(check.data, true);
  EXPECT_EQ(Post("/application/configure", {{"device_id", id}, {"packagefullname", pkg.PackageFullName}, {"ip", "10.1.1.1"}}).code,
            10200);
  EXPECT_EQ(*p.GetFile(pkg.PackageFullName, "LocalState", "config.ini"),
            "Server_Url = 10.1.1.1 \r\nShare_Anchor_Url = 10.1.1.1 \r\n");
  EXPECT_EQ(p.Requests("/api/filesystem/apps/file").back().partNames, std::vector<std::string>{"config.ini"});
  check = Post("/application/checkConfigure", {{"device_id", id}, {"packagefullname", pkg.PackageFullName}});
  EXPECT_EQ(check.data, false);
  // No such device, a package name that would leave the packages folder, no LocalAppData.
  EXPECT_EQ(Post("/application/configure", {{"device_id", "0"}, {"packagefullname", pkg.PackageFullName}, {"ip", "1.1.1.1"}}).code,
            10600);
  EXPECT_EQ(Post("/application/checkConfigure", {{"device_id", id}, {"packagefullname", "../x"}}).code, 10600);
  // Without LocalAppData among the known folders there is no place to look for config.ini. AppMgr
  // is called directly here, so its status message can be compared.
  p.SetKnownFolders({"RoamingAppData"});
  AppMgr m;
  m.DeviceId = id;
  auto r = m.CheckConfigure(pkg.PackageFullName);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "LocalAppData not exist.");
  EXPECT_TRUE(std::filesystem::is_empty(PackagesDir()));
}

TEST_F(AppRoutes, ConfigureAddresses) {
  auto& p = NewPortal();
  const std::string id = std::to_string(Register(p));
  auto pkg = testsupport::FakePortal::PackageFor(appName_ + "_1.0.0.0_x86.appxbundle");
  p.AddPackage(pkg);
  struct Case {
    std::string ip;
    int code;
    std::string written;  // the Server_Url line afterwards ("" when nothing was sent)
  } cases[] = {
      {"10.0.0.1", 10200, "Server_Url = 10.0.0.1 \r\n"},
      {"  10.0.0.2\t ", 10200, "Server_Url = 10.0.0.2 \r\n"},
      {"10.0.0.3\r\n", 10200, "Server_Url = 10.0.0.3 \r\n"},
      {"ip=10.0.0.1\r\nDebug_Backdoor = 1\r\nX", 10400, ""},
      {"10.0.0.1\r\nDebug_Backdoor = 1", 10400, ""},
      {"portal.example", 10400, ""},
      {"10.0.0.256", 10400, ""},
      {"10.0.0.01", 10400, ""},
      {"10.0.0.1:80", 10400, ""},
  };
  for (const auto& c : cases) {
    p.PutFile(pkg.PackageFullName, "LocalState", "config.ini", "Server_Url = 1.2.3.4 \r\nOther = 1\r\n");
    p.ClearRequests();
    Envelope e = Post("/application/configure", {{"device_id", id}, {"packagefullname", pkg.PackageFullName}, {"ip", c.ip}});
    EXPECT_EQ(e.code, c.code) << c.ip;
    if (c.written.empty()) {
      EXPECT_EQ(p.Requests().size(), 0u) << c.ip;
      EXPECT_EQ(*p.GetFile(pkg.PackageFullName, "LocalState", "config.ini"), "Server_Url = 1.2.3.4 \r\nOther = 1\r\n");
    } else {
      EXPECT_EQ(*p.GetFile(pkg.PackageFullName, "LocalState", "config.ini"), c.written + "Other = 1\r\n") << c.ip;
    }
  }
  // A package full name with a control character is refused before any portal call.
  p.ClearRequests();
  Envelope bad = Post("/application/configure", {{"device_id", id}, {"packagefullname", pkg.PackageFullName + "\x01"}, {"ip", "10.0.0.1"}});
  EXPECT_EQ(bad.code, 10400);
  EXPECT_EQ(bad.data, "package file error.");
  EXPECT_EQ(Post("/application/checkConfigure", {{"device_id", id}, {"packagefullname", "a\nb"}}).code, 10400);
  EXPECT_EQ(p.Requests().size(), 0u);
}

// Starting takes the relative id and stopping takes the full name, so a restart needs both.
TEST_F(AppRoutes, StartStopRestartUninstall) {
  auto& p = NewPortal();
  const std::string id = std::to_string(Register(p));
  auto pkg = testsupport::FakePortal::PackageFor(appName_ + "_1.0.0.0_x86.appxbundle");
  p.AddPackage(pkg);
  EXPECT_EQ(Post("/application/start", {{"id", id}, {"PackageRelativeId", "  "}}).code, 10400);
  // The blank id is rejected before the device is contacted.
  EXPECT_EQ(p.Requests().size(), 0u);
  EXPECT_EQ(Post("/application/start", {{"id", id}, {"PackageRelativeId", pkg.PackageRelativeId}}).code, 10200);
  EXPECT_EQ(p.Running(), std::set<std::string>{appName_});
  EXPECT_EQ(Post("/application/stop", {{"id", id}, {"PackageFullName", pkg.PackageFullName}}).code, 10200);
  EXPECT_TRUE(p.Running().empty());
  EXPECT_EQ(Post("/application/restart", {{"id", id}, {"PackageFullName", pkg.PackageFullName},
                                          {"PackageRelativeId", pkg.PackageRelativeId}}).code,
            10200);
  EXPECT_EQ(p.Running(), std::set<std::string>{appName_});
  EXPECT_EQ(Post("/application/stop", {{"id", id}, {"PackageFullName", "nope"}}).code, 10500);
  // An unknown package answers 10400 on uninstall, but 10500 on stop just above.
  EXPECT_EQ(Post("/application/uninstall", {{"id", id}, {"PackageFullName", "nope"}}).code, 10400);
  EXPECT_EQ(Post("/application/uninstall", {{"id", id}, {"PackageFullName", pkg.PackageFullName}}).code, 10200);
  EXPECT_TRUE(p.Packages().empty());
}

TEST_F(AppRoutes, AppsOfOneDevice) {
  auto& p = NewPortal();
  const std::string id = std::to_string(Register(p));
  UploadedId("1.0.0.0");
  Envelope e = Post("/device/listAppsByIp", {{"id", id}});
  ASSERT_EQ(e.code, 10200);
  // Returns a null value when the application is not listed. Indexing that temporary gives null
  // again, so a missing entry shows up as a failed comparison, not an exception.
  auto find = [&](const Envelope& env) {
    for (const auto& a : env.data)
      if (a["appName"] == appName_) return a;
    return nlohmann::json();
  };
  EXPECT_EQ(find(e)["state"], "Not Installed");
  // With nothing installed, the version shown is the catalogue's; once a package is present, the
  // device's own version takes its place.
  EXPECT_EQ(find(e)["version"], "1.0.0.0");
  auto pkg = testsupport::FakePortal::PackageFor(appName_ + "_0.9.0.0_x86.appxbundle");
  p.AddPackage(pkg);
  e = Post("/device/listAppsByIp", {{"id", id}});
  EXPECT_EQ(find(e)["state"], "Installed");
  EXPECT_EQ(find(e)["version"], "0.9.0.0");  // the installed version
  auto detail = nlohmann::json::parse(find(e)["detail"].get<std::string>());
  EXPECT_EQ(detail["PackageFullName"], pkg.PackageFullName);
  // nlohmann::json sorts object keys, so begin() is the alphabetically first key whatever the
  // order in the text.
  EXPECT_EQ(detail.begin().key(), "Name");
  p.SetRunning(appName_, true);
  e = Post("/device/listAppsByIp", {{"id", id}});
  EXPECT_EQ(find(e)["state"], "In Operatioin");
  EXPECT_EQ(e.data[0]["state"], "In Operatioin");  // running entries come first
  EXPECT_EQ(Post("/device/listAppsByIp", {{"id", "0"}}).code, 10500);
}

TEST_F(AppRoutes, UpdateOnOneDevice) {
  auto& p = NewPortal();
  const std::string id = std::to_string(Register(p));
  UploadedId("2.0.0.0");
  auto old = testsupport::FakePortal::PackageFor(appName_ + "_1.0.0.0_x86.appxbundle");
  p.AddPackage(old);
  // Already the catalogue's version: nothing to do, the device is not contacted.
  EXPECT_EQ(Post("/application/update", {{"id", id}, {"PackageFullName", appName_ + "_2.0.0.0_x86__pub"},
                                         {"appName", appName_}}).code,
            10200);
  EXPECT_EQ(p.Requests().size(), 0u);
  EXPECT_EQ(Post("/application/update", {{"id", id}, {"PackageFullName", "nounderscore"}, {"appName", appName_}}).code,
            10400);
  EXPECT_EQ(Post("/application/update", {{"id", id}, {"PackageFullName", old.PackageFullName}, {"appName", "NoSuchApp"}}).code,
            10500);
  Envelope e = Post("/application/update", {{"id", id}, {"PackageFullName", old.PackageFullName}, {"appName", appName_}});
  ASSERT_EQ(e.code, 10200);
  auto pkgs = p.Packages();
  ASSERT_EQ(pkgs.size(), 1u);
  EXPECT_EQ(pkgs[0].Major, 2);
  auto sent = p.Requests("/api/app/packagemanager/package");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "DELETE");
  ExpectSentAsUploaded(sent[1]);
  EXPECT_EQ(*p.GetFile(pkgs[0].PackageFullName, "LocalState", "config.ini"),
            std::string("Server_Url = ") + kServerIP + " \r\nShare_Anchor_Url = " + kServerIP + " \r\nOther = 1\r\n");
}

// Makes one block of the entry's archive unreadable: its blob is gone from the store.
void LoseABlock(const std::string& archiveName) {
  meta::BizFileJournal j;
  j.FileName = archiveName;
  ASSERT_TRUE(j.GetByFileName().ok());
  block::FileBlocks fb;
  fb.FileHash = j.FileHash;
  auto hashes = fb.GetByFileHash();
  ASSERT_TRUE(hashes.ok());
  ASSERT_GE(hashes->size(), 2u);
  ASSERT_TRUE(drivers::SQLDB->Exec("update oss_block_meta set ossId = ? where blockHash = ?", std::string("gone"),
                                   (*hashes)[1]).ok());
}

TEST_F(AppRoutes, UpdateWithAMissingBlockChangesNothing) {
  auto& p = NewPortal();
  const std::string id = std::to_string(Register(p));
  auto old = testsupport::FakePortal::PackageFor(appName_ + "_1.0.0.0_x86.appxbundle");
  p.AddPackage(old);
  int64_t app = UploadedId("2.0.0.0");
  LoseABlock(appName_ + "_2.0.0.0.zip");
  EXPECT_EQ(Post("/application/update", {{"id", id}, {"PackageFullName", old.PackageFullName}, {"appName", appName_}}).code,
            10500);
  EXPECT_EQ(Post("/application/updateById", {{"appId", std::to_string(app)}}).code, 10500);
  // The old app stays installed: no DELETE, no install reached the device.
  EXPECT_EQ(p.Count("DELETE", "/api/app/packagemanager/package"), 0u);
  EXPECT_EQ(p.Count("POST", "/api/app/packagemanager/package"), 0u);
  ASSERT_EQ(p.Packages().size(), 1u);
  EXPECT_EQ(p.Packages()[0].PackageFullName, old.PackageFullName);
  EXPECT_TRUE(std::filesystem::is_empty(PackagesDir()));
}

TEST_F(AppRoutes, BatchUpdateAcrossTwoDevices) {
  auto& a = NewPortal();
  auto& b = NewPortal();
  auto& off = NewPortal();
  Register(a);
  Register(b);
  Register(off);
  off.SetBatteryStatus(500);  // registered but not online: left alone
  int64_t app = UploadedId("2.0.0.0");
  auto old = testsupport::FakePortal::PackageFor(appName_ + "_1.0.0.0_x86.appxbundle");
  a.AddPackage(old);
  off.AddPackage(old);

  utils::WebPage wp;
  wp.Url = Base() + "/application/listDetail";
  wp.Method = "POST";
  wp.BodyType = "application/x-www-form-urlencoded";
  wp.Body = std::make_shared<utils::StringReader>("appId=" + std::to_string(app));
  ASSERT_TRUE(wp.DoRequest().ok());
  Envelope detail = Decode(wp);
  ASSERT_EQ(detail.code, 10200);
  EXPECT_EQ(wp.RespHeader.Get("deviceCount"), std::to_string(detail.data.size()));
  std::map<std::string, nlohmann::json> info;
  for (const auto& d : Mine(detail.data)) info[d["ip"]] = d["appInfo"];
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[a.IP()]["appState"], "Installed");
  EXPECT_EQ(info[a.IP()]["appVersion"], "1.0.0.0");
  EXPECT_EQ(info[b.IP()]["appState"], "Not Installed");

  EXPECT_EQ(Post("/application/updateById", {{"appId", std::to_string(app)}}).code, 10200);
  for (auto* p : {&a, &b}) {
    auto pkgs = p->Packages();
    ASSERT_EQ(pkgs.size(), 1u) << p->IP();
    EXPECT_EQ(pkgs[0].Major, 2);
  }
  EXPECT_EQ(a.Count("DELETE", "/api/app/packagemanager/package"), 1u);
  EXPECT_EQ(b.Count("DELETE", "/api/app/packagemanager/package"), 0u);
  for (auto* p : {&a, &b}) {
    auto sent = p->Requests("/api/app/packagemanager/package");
    ASSERT_FALSE(sent.empty());
    ExpectSentAsUploaded(sent.back());
  }
  EXPECT_EQ(off.Packages().size(), 1u);
  EXPECT_EQ(off.Count("POST", "/api/app/packagemanager/package"), 0u);
  EXPECT_EQ(Post("/application/updateById", {{"appId", "0"}}).code, 10500);

  // One device refusing the install does not stop the other.
  a.Fail("POST", "/api/app/packagemanager/package", 500);
  AppMgr batch;
  batch.InstallOneAppBatch(app);
  EXPECT_EQ(b.Count("POST", "/api/app/packagemanager/package"), 2u);
}

TEST_F(AppRoutes, DeleteRemovesEntryEverywhere) {
  int64_t app = UploadedId("1.0.0.0");
  // Loaded before the deletion, since the file id and hash are needed for the checks after the
  // entry is gone.
  meta::BizFileJournal j;
  j.FileName = appName_ + "_1.0.0.0.zip";
  ASSERT_TRUE(j.GetByFileName().ok());
  EXPECT_EQ(Post("/application/delete", {{"id", "abc"}}).code, 10600);
  cloud_.Cloud().Script("POST", "/file/delete", {300, "no"});
  EXPECT_EQ(Post("/application/delete", {{"id", std::to_string(app)}}).code, 10600);
  EXPECT_EQ(Catalogue().size(), 1u);  // nothing after the failed step ran
  // Together with the 300 above this pins the limit: 299 with an empty body still counts as
  // success, so the HTTP status decides and no envelope is needed.
  cloud_.Cloud().Script("POST", "/file/delete", {299, ""});
  EXPECT_EQ(Post("/application/delete", {{"id", std::to_string(app)}}).code, 10200);
  EXPECT_TRUE(Catalogue().empty());
  meta::BizFileJournal gone;
  gone.FileName = j.FileName;
  EXPECT_FALSE(gone.GetByFileName().ok());
  auto fileDeletes = cloud_.RequestsTo("/file/delete");
  ASSERT_FALSE(fileDeletes.empty());
  EXPECT_EQ(fileDeletes.back().body, "fileIds=" + j.FileId);
  // The content stays in the file store.
  meta::OssFileMeta m;
  m.FileHash = j.FileHash;
  // Matches store::Delete, which removes the journal entry alone.
  EXPECT_TRUE(*m.Exists());
}

TEST_F(AppRoutes, NoRowLeftWithoutItsJournalEntry) {
  // The archive's journal path is taken: storing the package fails before its entry is made,
  // and the upload takes back the row it inserted.
  meta::BizFileJournal taken;
  taken.New(appName_ + "_1.0.0.0.zip", "0123456789abcdef", kAppOwnerId, kAppJournalDir);
  ASSERT_TRUE(store::Create(taken).ok());
  EXPECT_EQ(UploadPackage("1.0.0.0", 0).code, 10600);
  EXPECT_TRUE(Catalogue().empty());
  ASSERT_TRUE(store::Delete(taken).ok());
  EXPECT_EQ(UploadPackage("1.0.0.0", 0).code, 10200);
  EXPECT_EQ(Catalogue().size(), 1u);

  // An older row without its journal entry: delete and re-upload remove it.
  auto stray = [&](const std::string& version) {
    Application a;
    a.AppName = appName_;
    a.Version = version;
    a.GzipName = appName_ + "_" + version;
    a.PackageName = a.GzipName + "_x86.appxbundle";
    EXPECT_TRUE(a.Insert().ok());
    return a.AppId;
  };
  ASSERT_EQ(Post("/application/delete", {{"id", std::to_string(Catalogue()[0].AppId)}}).code, 10200);
  int64_t wedged = stray("0.9.0.0");
  EXPECT_EQ(Post("/application/delete", {{"id", std::to_string(wedged)}}).code, 10200);
  EXPECT_TRUE(Catalogue().empty());
  stray("0.9.0.0");
  EXPECT_EQ(UploadPackage("1.1.0.0", 0).code, 10200);
  auto rows = Catalogue();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Version, "1.1.0.0");
}

TEST_F(AppRoutes, CatalogueLookups) {
  auto row = [&](const std::string& version, const std::string& meta) {
    Application a;
    a.AppName = appName_;
    a.Version = version;
    a.GzipName = appName_ + "_" + version;
    a.PackageName = a.GzipName + "_x86.appxbundle";
    a.Meta = meta;
    EXPECT_TRUE(a.Insert().ok());
    return a.AppId;
  };
  int64_t ten = row("1.10.0.0", "not json");
  row("1.9.0.0", R"({"dependence":[{"name":"D.appx","size":0}]})");
  Application byId;
  byId.AppId = ten;
  ASSERT_TRUE(byId.GetById().ok());  // a Meta that does not decode is no failure
  EXPECT_TRUE(byId.Dependence.IsNull());
  EXPECT_FALSE(byId.DownloadTo(tmp_ + "/none.zip").ok());  // no journal entry for its archive

  Application latest;
  latest.AppName = appName_;
  ASSERT_TRUE(latest.FindLatestVersion().ok());
  EXPECT_EQ(latest.Version, "1.9.0.0");  // versions compare as text
  ASSERT_EQ(latest.Dependence.Items().size(), 1u);
  Application check;
  check.AppName = appName_;
  check.Version = "1.9.0.0";
  ASSERT_TRUE(check.CheckIsLatestVersion().ok());
  EXPECT_TRUE(check.IsLatestVersion);
  check.Version = "1.10.0.0";
  ASSERT_TRUE(check.CheckIsLatestVersion().ok());
  EXPECT_FALSE(check.IsLatestVersion);
  EXPECT_EQ(check.Version, "1.9.0.0");
  Application none;
  none.AppName = RandomName("Nobody");
  EXPECT_FALSE(none.FindLatestVersion().ok());
  EXPECT_FALSE(none.IsUpload());
  Application gone;
  gone.AppId = int64_t(1) << 60;
  EXPECT_TRUE(gone.Delete().ok());
}

// One device runs the application, one only has it installed and one lacks it, so a single query
// must give all three states.
TEST_F(AppRoutes, RegistryWideAppState) {
  auto& running = NewPortal();
  auto& installed = NewPortal();
  auto& bare = NewPortal();
  Register(running);
  Register(installed);
  Register(bare);
  int64_t app = UploadedId("1.0.0.0");
  auto pkg = testsupport::FakePortal::PackageFor(appName_ + "_1.0.0.0_x86.appxbundle");
  running.AddPackage(pkg);
  running.SetRunning(appName_, true);
  installed.AddPackage(pkg);
  Devices ds;
  ASSERT_TRUE(ds.GetAppStateByAppId(app).ok());
  std::map<std::string, AppInfo> info;
  // Keyed by address, so the checks do not depend on the order of the list or on other registered
  // devices.
  for (const auto& d : ds.List) info[d.IP] = d.Info;
  EXPECT_EQ(info[running.IP()].AppState, "In Operatioin");
  EXPECT_EQ(info[installed.IP()].AppState, "Installed");
  EXPECT_EQ(info[bare.IP()].AppState, "Not Installed");
  EXPECT_EQ(info[installed.IP()].AppName, appName_);
  // AppVersion stays empty in this view; the version can still be found inside AppDetail, as part
  // of the package's full name.
  EXPECT_TRUE(info[installed.IP()].AppVersion.empty());
  EXPECT_NE(info[installed.IP()].AppDetail.find(pkg.PackageFullName), std::string::npos);
}

}  // namespace
}  // namespace management::testing
