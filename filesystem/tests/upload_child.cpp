// A process that uploads one locally stored file and exits 0 once the cloud accepted it (3 on
// a time-out, 2 on a set-up failure). The restart test kills it mid-upload and starts it again.
//   filesystem_upload_child <cloud url> <ambry port> <file hash>
// The database comes from the ZORV_TEST_MYSQL_* variables.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "drivers/oss/ambry.h"
#include "drivers/oss/oss.h"
#include "drivers/testenv.h"
#include "filesystem/upload_mgr.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <cloud url> <ambry port> <file hash>\n", argv[0]);
    return 2;
  }
  auto db = drivers::OpenTestSqlDb();
  if (!db.ok()) {
    std::fprintf(stderr, "%s\n", db.message().c_str());
    return 2;
  }
  drivers::SQLDB = db->get();
  oss::Ambry store("127.0.0.1", std::atoi(argv[2]));
  oss::OSSClient = &store;
  config::CONFIGS.ZorvCloud.MetaServer = argv[1];
  config::CONFIGS.ZorvCloud.BlockServer = argv[1];
  config::CONFIGS.ZorvCloud.XToken = "transfer-test-token";

  auto model = filesystem::NewFileModel(argv[3], false);
  if (!model.ok()) {
    std::fprintf(stderr, "%s\n", model.message().c_str());
    return 2;
  }
  filesystem::UploadMgr mgr;
  mgr.Start();
  mgr.AddFile(*model);
  std::printf("started\n");
  std::fflush(stdout);
  auto done = (*model)->Done->RecvFor(std::chrono::seconds(60));
  mgr.Stop();
  return done.has_value() && *done == 1 ? 0 : 3;
}
