// End to end over HTTP and WebSocket: a scene is initialised, two devices join and change it,
// the archive is saved and sent to the fake cloud, the devices leave and the room resets.
#include <chrono>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/live/routers.h"
#include "apps/live/tests/httptest.h"
#include "config/config.h"
#include "models/models.h"
#include "testsupport/fake_cloud.h"
#include "web/middleware.h"
#include "web/router.h"
#include "web/server.h"
#include "testsupport/testutil.h"

namespace live {
namespace {

using namespace std::chrono_literals;
using livetest::Code;
using livetest::Get;
using livetest::ParseEnvelope;
using livetest::PostForm;
using nlohmann::json;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

using testsupport::Eventually;

// One device on the WebSocket route.
class Dev {
 public:
  // Connects and shakes hands with blocking calls that throw on failure, so a device that cannot
  // join ends the test at once. Each device has its own io_context, and running one does not read
  // for the other.
  Dev(uint16_t port, const std::string& path) : ws_(ioc_) {
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", path);
    ws_.text(true);
  }
  void Send(const std::string& text) { ws_.write(net::buffer(text)); }
  // Waits for one message by running the io_context on the calling thread. The result is empty
  // both when time runs out and when the read fails, for instance because the server closed the
  // connection.
  std::optional<json> Next(std::chrono::milliseconds wait = 5000ms) {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    bool finished = false;
    ws_.async_read(buf, [&](boost::system::error_code e, size_t) {
      ec = e;
      finished = true;
    });
    // A context that has run out of work stays stopped, and run_for would return at once without
    // this restart.
    ioc_.restart();
    ioc_.run_for(wait);
    if (!finished) {
      // The handler refers to local variables, so the read must not outlive this call. Cancelling
      // and then running the context until it is done makes the handler finish while they still
      // exist.
      ws_.next_layer().cancel();
      ioc_.restart();
      ioc_.run();
      return std::nullopt;
    }
    if (ec) return std::nullopt;
    return json::parse(beast::buffers_to_string(buf.data()));
  }
  // Messages until one satisfies `pred`.
  std::optional<json> NextWhere(const std::function<bool(const json&)>& pred) {
    // Messages that do not match are dropped. The limit keeps a talkative room from holding the
    // test forever; silence already ends it through the time limit in Next.
    for (int i = 0; i < 50; ++i) {
      auto m = Next();
      if (!m) return std::nullopt;
      if (pred(*m)) return m;
    }
    return std::nullopt;
  }
  void Leave() {
    // The overloads with an error code do not throw, so leaving also works if the other side has
    // already gone.
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
    ws_.next_layer().close(ec);
  }

 private:
  // Declared before ws_, which is built on it and has to be destroyed first.
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

// The result points into syncMsg and is good only as long as that value lives. A missing msg_entry
// counts as no match, because an empty list is left out of the message.
const json* Entry(const json& syncMsg, const std::string& id) {
  if (!syncMsg.contains("msg_entry")) return nullptr;
  for (const auto& e : syncMsg.at("msg_entry"))
    if (e.value("show_id", "") == id) return &e;
  return nullptr;
}

TEST(EndToEnd, SceneDevicesArchiveCloudAndReset) {
  drivers::SqlDb* db = livetest::TestDb();
  ASSERT_NE(db, nullptr);
  drivers::SQLDB = db;
  testsupport::FakeCloud cloud;
  ASSERT_TRUE(cloud.Start().ok());
  // The reply is set up before the upload asks for it; 10200 is the code the test expects for
  // success throughout.
  cloud.Script("POST", "/live/upload/archive", {200, testsupport::Envelope(10200, "ok")});
  config::CONFIGS.ZorvCloud.MetaServer = cloud.BaseURL();
  config::CONFIGS.ZorvCloud.XToken = livetest::Unique("tok-");

  // Declared ahead of the router and server that use it, so it is destroyed after them.
  SyncManager mgr;
  web::Router router;
  router.Use(web::Recovery());
  router.Use(web::HeaderMiddleware());
  web::SocketOptions opts;
  opts.skipLogging = true;
  MountSyncRoutes(router.Group("/sync"), opts, &mgr);
  web::Server server(router);
  // Port 0 lets the system pick a free port, which is then read back for the clients.
  ASSERT_TRUE(server.Start("127.0.0.1:0").ok());
  const uint16_t port = server.Port();
  // A fresh app and room keep this run apart from other rows in the database, so exact row counts
  // can be expected further down.
  const std::string app = std::to_string(livetest::UniqueApp());
  const std::string room = livetest::Unique("e2e-");
  const livetest::Headers key = {{"app", app}, {"room", room}};

  // 1. The scene over HTTP.
  EXPECT_EQ(ParseEnvelope(Get(port, "/sync/query", key)).data, json::parse(R"({"is_empty":true})"));
  ASSERT_EQ(Code(PostForm(port, "/sync/init",
                          {{"app", app}, {"room", room},
                           {"scene", R"({"o1":{"show_id":"o1","enabled":true,"pr":[1,2,3],"obj_type":"cube"},)"
                                     R"("o2":{"show_id":"o2","enabled":true,"pr":[7],"obj_type":"ball"}})"}})),
            10200);

  // 2. Two devices join; each first gets the full scene.
  Dev a(port, "/sync/register/" + app + "/" + room + "/devA");
  Dev b(port, "/sync/register/" + app + "/" + room + "/devB");
  // Besides checking the scene, this takes the first message off both connections, so step 3
  // starts from what comes after it.
  for (Dev* d : {&a, &b}) {
    auto first = d->Next();
    ASSERT_TRUE(first);
    const json& m = first->at("sync_msg");
    EXPECT_EQ(m.value("is_full", false), true);
    ASSERT_NE(Entry(m, "o1"), nullptr);
    EXPECT_EQ(Entry(m, "o1")->at("pr"), json::parse("[1,2,3]"));
  }

  // 3. Device A moves o1; B gets the change.
  a.Send(R"({"sync_msg":{"msg_entry":[{"op_type":1,"show_id":"o1","enabled":true,"pr":[4,5,6],"obj_type":"cube"}]}})");
  auto seen = b.NextWhere([](const json& m) {
    const json* e = Entry(m.at("sync_msg"), "o1");
    // An entry for o1 with other numbers, or with none, is passed over, so earlier messages cannot
    // satisfy the check by mistake.
    return e && e->contains("pr") && e->at("pr") == json::parse("[4,5,6]");
  });
  ASSERT_TRUE(seen) << "device B never saw the change";
  // While devices are in the room a second init is turned down with 80201. The same request
  // succeeds in step 5, once the room has been reset.
  EXPECT_EQ(Code(PostForm(port, "/sync/init", {{"app", app}, {"room", room}, {"scene", "{}"}})), 80201);

  // 4. Save the archive and send it to the cloud.
  ASSERT_EQ(Code(PostForm(port, "/sync/save", {{"app", app}, {"room", room}, {"client", "devA"}, {"title", "e2e"}})),
            10200);
  std::vector<std::string> ids;
  ASSERT_TRUE(db->SelectColumn(ids, "select archiveId from sync_archives where appId = ? and roomId = ?",
                               std::stoll(app), room)
                  .ok());
  // The single save must have left exactly one row; its id is what the upload below is asked for.
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(Code(Get(port, "/sync/upload/archive", {{"archiveId", ids[0]}})), 10200);
  auto reqs = cloud.Requests("/live/upload/archive");
  ASSERT_EQ(reqs.size(), 1u);
  const json sent = json::parse(reqs[0].body);
  const json& content = sent.at("archiveContent");
  ASSERT_TRUE(content.is_array());
  const json* o1 = nullptr;
  for (const auto& o : content)
    if (o.at("show_id") == "o1") o1 = &o;
  // Prints the whole body on failure, since o1 may be missing for reasons the other objects show.
  ASSERT_NE(o1, nullptr) << sent.dump();
  EXPECT_EQ(o1->at("pr"), json::parse("[4,5,6]"));
  // The scene was sent without pr_init, so the server took it from the first pr: [1,2,3] stays
  // here while pr has moved on to [4,5,6].
  EXPECT_EQ(o1->at("pr_init"), json::parse("[1,2,3]"));
  EXPECT_EQ(o1->at("lock_info").at("lock_holder"), "devA");
  EXPECT_GT(o1->at("lock_info").at("lock_timestamp").get<int64_t>(), 0);
  EXPECT_EQ(o1->at("enabled"), true);
  EXPECT_EQ(o1->at("obj_type"), "cube");

  // The full scene agrees with what the cloud received.
  auto scene = ParseEnvelope(Get(port, "/sync/scene", key));
  ASSERT_EQ(scene.code, 10200);
  EXPECT_EQ(scene.data.value("is_full", false), true);
  // Goes over all archived objects, so o2, which neither device touched, is compared as well.
  for (const auto& o : content) {
    const json* e = Entry(scene.data, o.at("show_id"));
    ASSERT_NE(e, nullptr) << o.dump();
    EXPECT_EQ(e->at("pr"), o.at("pr"));
    // The default is JSON null, so an entry that leaves pr_init out agrees with an archived null
    // and with nothing else.
    EXPECT_EQ(e->value("pr_init", json()), o.at("pr_init"));
    EXPECT_EQ(e->value("obj_type", ""), o.at("obj_type"));
  }

  // 5. Both leave: the room resets and must be initialised again.
  a.Leave();
  b.Leave();
  // The server notices the departures in its own time, so the query is repeated for up to ten
  // seconds instead of being asked once.
  EXPECT_TRUE(Eventually([&] {
    return ParseEnvelope(Get(port, "/sync/query", key)).data == json::parse(R"({"is_empty":true})");
  }, 10000ms));
  EXPECT_EQ(Code(PostForm(port, "/sync/init", {{"app", app}, {"room", room}, {"scene", "{}"}})), 10200);

  server.Stop();
  cloud.Stop();
  db->Exec("delete from sync_archives where appId = ?", std::stoll(app));
}

}  // namespace
}  // namespace live
