// The real cloud-local program, through the server's own block-server client: what it is
// given survives a restart, it asks for its token, it refuses a block that is not what its
// hash says, and it gives a committed lecture an id.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "filesystem/block/block.h"
#include "testsupport/testutil.h"
#include "utils/hash.h"
#include "utils/webpage.h"

namespace {

namespace fs = std::filesystem;

// The real program on `port`, keeping its data in `dir`.
class CloudLocal : public testsupport::ChildProgram {
 public:
  // The token file goes in on each start, so a restarted program asks for the same token as the
  // one before it.
  CloudLocal(const std::string& dir, int port, const std::string& tokenFile)
      : ChildProgram({ZORV_BINARY_DIR "/tools/cloud-local/cloud-local", "--port", std::to_string(port), "--dir",
                      dir, "--token-file", tokenFile}) {}
};

// A status of 0 means no HTTP answer was had, and body is then null.
struct Reply {
  int status = 0;
  nlohmann::json body;
};

// The port and folder are picked once per test, so a second Start() meets the first one's data at
// the same address.
class CloudLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cloud-local-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/token") << "local-token\n";
    port_ = testsupport::FreeLoopbackPort();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    // The block client gets its address and token from this global configuration, so it must be
    // set before a test uses a block::Block.
    config::CONFIGS.ZorvCloud.BlockServer = base_;
    config::CONFIGS.ZorvCloud.XToken = "local-token";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Polls up to 200 times with 25 ms between tries, about 5 s plus the requests themselves. On
  // giving up it records a non-fatal failure and still returns the object, so callers need no null
  // check.
  std::unique_ptr<CloudLocal> Start() {
    auto c = std::make_unique<CloudLocal>(dir_ + "/data", port_, dir_ + "/token");
    for (int i = 0; i < 200; ++i) {
      if (Call("GET", "/healthCheck", "").status == 200) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "cloud-local did not come up";
    return c;
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& body,
             const std::string& token = "local-token") {
    utils::WebPage wp;
    wp.Url = base_ + path;
    wp.Method = method;
    wp.SetHeader("xtoken", token);
    wp.BodyType = "application/json";
    wp.Body = std::make_shared<utils::StringReader>(body);
    Reply r;
    if (!wp.DoRequest().ok()) return r;
    r.status = wp.StatusCode;
    try {
      r.body = nlohmann::json::parse(wp.RespBody);
    } catch (...) {
      // A body that is not JSON, such as the health check's plain GOOD, is kept as a JSON string.
      r.body = wp.RespBody;
    }
    return r;
  }

  std::string dir_, base_;
  int port_ = 0;
};

TEST_F(CloudLocalTest, KeepsBlocksFilesAndJournalEntriesAcrossARestart) {
  std::string content(3 * 1024 * 1024 + 5, '\0');
  // The pattern repeats every 253 bytes (0, 76, 152, 228, 51, ...), out of step with power-of-two
  // chunks, so a swapped or shifted chunk would show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7919 % 253);
  block::Block b;
  b.BlockHash = utils::CalcBlockHash(content);
  b.BlockSize = int64_t(content.size());
  b.Buffer = content;
  const std::string fileCommit = R"({"fileMeta":{"fileHash":"f1","fileSize":)" + std::to_string(content.size()) +
                                 R"(},"blockHashes":[")" + b.BlockHash + R"("],"Compression":false})";
  {
    // The inner scope destroys this program object before the second Start() takes over its port
    // and folder.
    auto cloud = Start();
    // The file is refused until its block is held, then taken.
    Reply r = Call("POST", "/meta/file/commit", fileCommit);
    EXPECT_EQ(r.body["code"], 20502);
    EXPECT_EQ(r.body["data"], nlohmann::json::array({b.BlockHash}));
    ASSERT_TRUE(b.UploadToCloud(true).ok());
    EXPECT_EQ(Call("POST", "/meta/file/commit", fileCommit).body["code"], 10200);
    EXPECT_EQ(Call("POST", "/journal/commit", R"({"fileId":"id-1","fileHash":"f1"})").body["code"], 10200);
  }
  auto cloud = Start();
  auto held = b.IsUploaded();
  ASSERT_TRUE(held.ok()) << held.message();
  EXPECT_TRUE(*held);
  for (bool gz : {false, true}) {
    block::Block got;
    got.BlockHash = b.BlockHash;
    std::string room;
    ASSERT_TRUE(got.DownloadFromCloudInto(gz, room).ok()) << gz;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 3 MiB strings.
    EXPECT_TRUE(got.Buffer == content) << gz;
  }
  // The answer needs both stores reloaded: the journal leads from id-1 to f1, and the file record
  // from f1 to its block list.
  Reply blocks = Call("GET", "/meta/fileBlocks?fileId=id-1", "");
  EXPECT_EQ(blocks.body["code"], 10200);
  EXPECT_EQ(blocks.body["data"], nlohmann::json::array({b.BlockHash}));
  EXPECT_EQ(Call("GET", "/meta/fileBlocks?fileId=unknown", "").body["data"], nlohmann::json::array());
  // A file known before the restart is taken again at once.
  EXPECT_EQ(Call("POST", "/meta/file/commit", fileCommit).body["code"], 10200);
}

TEST_F(CloudLocalTest, RefusesAWrongTokenAndABlockThatIsNotWhatItsHashSays) {
  auto cloud = Start();
  // One differs only in case and one is the right token plus a character, so neither a case-blind
  // nor a prefix comparison would pass.
  for (const char* token : {"", "Local-token", "local-token2", "other"}) {
    EXPECT_EQ(Call("POST", "/sync/user", "[]", token).status, 401) << "'" << token << "'";
  }
  Reply sync = Call("POST", "/sync/user", "[\"1\"]");
  EXPECT_EQ(sync.body["code"], 10200);
  EXPECT_EQ(sync.body["data"], nlohmann::json::parse(R"({"insert":[],"delete":[]})"));

  block::Block forged;
  forged.BlockHash = utils::CalcBlockHash("the real content");
  forged.Buffer = "something else";
  // The size matches the 14 bytes sent, leaving the hash as the only thing wrong.
  forged.BlockSize = int64_t(forged.Buffer.size());
  EXPECT_FALSE(forged.UploadToCloud(false).ok());
  auto held = forged.IsUploaded();
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(*held);
  // is_empty throws if the folder does not exist, so this also needs the program to have created
  // it.
  EXPECT_TRUE(fs::is_empty(dir_ + "/data/blocks"));
}

TEST_F(CloudLocalTest, GivesACommittedLectureAnIdAndItsMetadataAsSent) {
  auto cloud = Start();
  // The two lectures differ only in the old meta, which must not come back inside the new one.
  Reply a = Call("POST", "/lecture/meta/upload", R"({"name":"Optics","lecturerId":"l1","meta":"old"})");
  Reply b = Call("POST", "/lecture/meta/upload", R"({"name":"Optics","lecturerId":"l1"})");
  ASSERT_EQ(a.body["code"], 10200);
  std::string id = a.body["data"]["lectureId"];
  EXPECT_FALSE(id.empty());
  EXPECT_NE(id, b.body["data"]["lectureId"]);
  // meta is a string holding JSON text, hence the second parse; comparing parsed values ignores
  // key order.
  nlohmann::json meta = nlohmann::json::parse(a.body["data"]["meta"].get<std::string>());
  EXPECT_EQ(meta, nlohmann::json::parse(R"({"name":"Optics","lecturerId":"l1","lectureId":")" + id + "\"}"));
  EXPECT_EQ(Call("POST", "/lecture/meta/upload", "not json").body["code"], 10400);
}

}  // namespace
