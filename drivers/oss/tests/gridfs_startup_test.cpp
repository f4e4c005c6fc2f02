// Creating the GridFS store connects at once (the client itself would only connect on first
// use): a server that cannot be reached stops start-up with the client's error, within the
// 10-second time-outs, also when the server accepts the connection and never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "drivers/oss/gridfs.h"
#include "drivers/oss/oss.h"
#include "testsupport/fake_mongo.h"
#include "testsupport/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

// A loopback port on which nothing listens (bound, then released).
int RefusingPort() { return testsupport::FreeLoopbackPort(); }

TEST(GridFSStartup, ServerThatAcceptsAndNeverAnswersFailsWithinTheTimeOut) {
  testsupport::SilentListener silent;
  const auto t0 = Clock::now();
  {
    auto s = oss::MongoDB::Open("127.0.0.1", silent.Port());
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.message(), testing::Not(testing::IsEmpty()));
    std::printf("error: %s\n", s.message().c_str());
  }
  const auto took = Clock::now() - t0;
  EXPECT_GE(silent.ConnectionsAccepted(), 1u);  // it did get as far as connecting
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_GE(took, std::chrono::seconds(5));  // it waited for an answer, it did not give up at once
}

TEST(GridFSStartup, InitOSSStopsWithTheClientErrorWhenNothingListens) {
  config::CONFIGS.OSS.Platform = "mongodb";
  config::CONFIGS.OSS.Host = "127.0.0.1";
  config::CONFIGS.OSS.Port = RefusingPort();
  const auto t0 = Clock::now();
  auto st = oss::InitOSS();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), testing::HasSubstr("No suitable servers found"));
  EXPECT_EQ(oss::OSSClient, nullptr);  // nothing was set
}

TEST(GridFSStartup, InitOSSSetsTheStoreWhenTheServerAnswers) {
  testsupport::FakeMongo fake;
  config::CONFIGS.OSS.Platform = "mongodb";
  config::CONFIGS.OSS.Host = fake.Host();
  config::CONFIGS.OSS.Port = fake.Port();
  ASSERT_TRUE(oss::InitOSS().ok());
  ASSERT_NE(oss::OSSClient, nullptr);
  auto cmds = fake.Commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "ping"), cmds.end());  // contacted at creation
  auto id = oss::OSSClient->PostFileBlock("abc");
  ASSERT_TRUE(id.ok()) << id.message();
  auto back = oss::OSSClient->GetFile(*id);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "abc");
  // The process-wide store is never released; this test process ends here.
  EXPECT_THAT(fake.Refused(), testing::IsEmpty());
  fake.Stop();
}

TEST(GridFSStartup, BadAddressesFailAtOnce) {
  struct Case {
    std::string host;
    int port;
    const char* msg;
  } cases[] = {
      {"127.0.0.1", 0, "invalid MongoDB port 0"},
      {"127.0.0.1", 70000, "invalid MongoDB port 70000"},
      {"", 27017, "invalid MongoDB host \"\""},
      {"a,b", 27017, "invalid MongoDB host \"a,b\""},
      {"h/?tls=true", 27017, "invalid MongoDB host \"h/?tls=true\""},
      {"user@h", 27017, "invalid MongoDB host \"user@h\""},
  };
  for (const auto& c : cases) {
    const auto t0 = Clock::now();
    auto s = oss::MongoDB::Open(c.host, c.port);
    ASSERT_FALSE(s.ok()) << c.host;
    EXPECT_EQ(s.message(), c.msg);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  }
}

}  // namespace
