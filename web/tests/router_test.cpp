/*
 * Checks route matching, form parsing and replies without text over real connections. The handlers
 * write the parameters or form values they received back into the body, so the tests read the
 * router's decisions from the replies. Every test starts its own server on a free port, and the
 * server is declared after the router it refers to, so it goes first.
 */
#include <gtest/gtest.h>

#include "web/middleware.h"
#include "web/server.h"
#include "web/tests/testclient.h"

namespace {

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = router.Group("/sync");
    // Reads one parameter as ":room" and the others without the colon; both forms must work.
    g.GET("/register/:app/:room/:client", [](web::Context& c) {
      c.String(200, c.Param("app") + "|" + c.Param(":room") + "|" + c.Param("client"));
    });
    g.GET("/register/fixed/:room/:client", [](web::Context& c) { c.String(200, "fixed " + c.Param("room")); });
    g.POST("/form", [](web::Context& c) {
      c.String(200, c.FormValue("a") + "|" + c.FormValue("b") + "|" + c.Query("a") + "|" +
                        c.PostFormValue("b"));
    });
    router.GET("/files/*rest", [](web::Context& c) { c.String(200, c.Param("rest")); });
    router.GET("/bare", [](web::Context& c) { c.Status(204); });
    // The length 6 is given because the data holds a zero byte, at which a plain C string would
    // end.
    router.GET("/bytes", [](web::Context& c) { c.Data(201, "image/png", std::string("\x89PNG\0x", 6)); });
    ASSERT_TRUE(server.Start("127.0.0.1:0").ok());
    port = server.Port();
    ASSERT_NE(port, 0);
  }
  web::Router router;
  web::Server server{router};
  uint16_t port = 0;
};

TEST_F(RouterTest, NamedSegmentsStaticFirstCatchAllAnd404) {
  // "%20" is decoded in a parameter, "fixed" wins over :app, and an empty segment matches no
  // parameter. The catch-all keeps its leading slash and loses the query: "/files/a/b/c.txt?x=1"
  // gives "/a/b/c.txt".
  struct Case { std::string target; int status; std::string body; };
  std::vector<Case> cases = {
      {"/sync/register/7/r%20oom/dev_DYX", 200, "7|r oom|dev_DYX"},
      {"/sync/register/fixed/r1/c1", 200, "fixed r1"},
      {"/sync/register/7/room", 404, "404 page not found"},
      {"/sync/register/7/room/c/extra", 404, "404 page not found"},
      {"/sync/register//room/c", 404, "404 page not found"},
      {"/files/a/b/c.txt?x=1", 200, "/a/b/c.txt"},
      {"/nothing", 404, "404 page not found"},
  };
  for (const auto& tc : cases) {
    auto r = webtest::Get(port, tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.target;
    EXPECT_EQ(r.body(), tc.body) << tc.target;
  }
}

// The reply joins FormValue a, FormValue b, Query a and PostFormValue b. The body has no a, so the
// query's first value q1 is used; b is in both, and the body's first value body1 wins.
TEST_F(RouterTest, FormPrecedenceBodyBeforeQueryFirstValueWins) {
  webtest::Client c(port);
  auto r = c.Do("POST", "/sync/form?a=q1&a=q2&b=qb",
                {{"Content-Type", "application/x-www-form-urlencoded"}}, "b=body1&b=body2&c=%20x+y");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body(), "q1|body1|q1|body1");
  // Keep-alive: the same connection serves again.
  auto r2 = c.Do("POST", "/sync/form?b=only", {{"Content-Type", "text/plain"}}, "b=ignored");
  // A text/plain body is not parsed as a form, so b comes from the query and PostFormValue stays
  // empty.
  EXPECT_EQ(r2.body(), "|only||");
}

TEST_F(RouterTest, BareStatusAndBytes) {
  webtest::Client c(port);
  auto r = c.Do("GET", "/bare");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body(), "");
  EXPECT_FALSE(r.has("Content-Type"));
  auto b = c.Do("GET", "/bytes");
  EXPECT_EQ(b.status, 201);
  EXPECT_EQ(b.header("Content-Type"), "image/png");
  EXPECT_EQ(b.body(), std::string("\x89PNG\0x", 6));
}

// With the switch on, a known path asked for with another method gives 405 and not 404. It is set
// before the client connects.
TEST_F(RouterTest, MethodNotAllowedWhenAsked) {
  router.SetMethodNotAllowed(true);
  webtest::Client c(port);
  EXPECT_EQ(c.Do("POST", "/bare").status, 405);
  EXPECT_EQ(c.Do("GET", "/sync/form").status, 405);
}

}  // namespace
