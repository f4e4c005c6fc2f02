// Lecture submissions: decoding, Init, the all-or-nothing Save, and the reads the uploader
// makes at start, against the real database.
#include "apps/ready/lecture/submit.h"

#include <gtest/gtest.h>

#include "apps/ready/lecture/tests/lecture_fixture.h"

namespace lecture {
namespace {

using lecturetest::DbTest;
using lecturetest::Unique;

// Removes the rows it made, so that no later uploader start finds them.
class SubmitTest : public DbTest {
 protected:
  // Deletes by ContentId from both tables. It also runs after a failed assertion, which is why
  // tests note their submission before saving it.
  void TearDown() override {
    for (const auto& id : made_) {
      drivers::SQLDB->Exec("delete from lecture_submit_local where contentId = ?", id);
      drivers::SQLDB->Exec("delete from lecture_content_local where contentId = ?", id);
    }
  }
  // Call it after Init: Init gives the submission a new ContentId, and an id noted earlier would
  // match no row.
  void Made(const LectureSubmitLocal& s) { made_.push_back(s.ContentId); }
  std::vector<std::string> made_;
};

TEST(DecodeLectureSubmitTest, KeysAndFieldNamesWithoutCase) {
  auto s = DecodeLectureSubmit(R"({"name":"Optics","LECTURERID":"l1","description":"d","dyxName":"x",
      "appId":7,"clientName":"c","priority":-5,"errorCount":3,"status":"SUCCEEDED","contentId":"given",
      "content":[{"videoName":"/v0","modelName":"/m0","duration":30,"modelOffset":2,"index":9},
                 {"VideoName":"/v1","MODELNAME":"/m1","Duration":45}]})");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(s->LectureName, "Optics");
  EXPECT_EQ(s->LecturerId, "l1");
  EXPECT_EQ(s->AppId, 7);
  EXPECT_EQ(s->Priority, -5);
  EXPECT_EQ(s->ErrorCount, 3);
  ASSERT_EQ(s->Content.size(), 2u);
  EXPECT_EQ(s->Content[0]->VideoName, "/v0");
  EXPECT_EQ(s->Content[0]->ModelOffset, 2);
  EXPECT_EQ(s->Content[1]->ModelName, "/m1");
  EXPECT_EQ(s->Content[1]->Duration, 45);

  // Init overwrites what the sender may not decide, namely status, id and part numbers, but keeps
  // the priority. The new id has 36 characters, the length of a UUID's text: 32 hex digits and 4
  // hyphens.
  s->Init();
  EXPECT_EQ(s->Status, "ADDED");  // whatever the JSON said
  EXPECT_EQ(s->ContentId.size(), 36u);
  EXPECT_NE(s->ContentId, "given");
  EXPECT_EQ(s->Priority, -5);
  EXPECT_GT(s->LastTryTime, 0);
  for (size_t i = 0; i < s->Content.size(); ++i) {
    EXPECT_EQ(s->Content[i]->Index, static_cast<int64_t>(i));  // not the 9 it carried
    EXPECT_EQ(s->Content[i]->ContentId, s->ContentId);
  }
}

// The refused integers start just past the range: 9223372036854775808 is 2^63, one more than
// INT64_MAX, and would wrap to INT64_MIN; 18446744073709551615 is 2^64 - 1 and would wrap to -1.
TEST(DecodeLectureSubmitTest, BadInputIsRefused) {
  for (const char* text : {"", "{", "[]", "\"x\"", R"({"appId":"seven"})", R"({"content":{}})",
                           R"({"content":[1]})", R"({"content":[{"duration":"long"}]})", R"({"name":5})",
                           // numbers beyond a 64-bit integer: never wrapped round to a negative one
                           R"({"priority":9223372036854775808})", R"({"errorCount":18446744073709551615})",
                           R"({"appId":9223372036854775808})", R"({"content":[{"duration":9223372036854775808}]})",
                           R"({"priority":1e19})"}) {
    EXPECT_FALSE(DecodeLectureSubmit(text).ok()) << text;
  }
  // Both ends of the range must still be accepted, so the check may not simply refuse numbers of
  // 19 digits.
  auto edge = DecodeLectureSubmit(R"({"priority":9223372036854775807,"errorCount":-9223372036854775808})");
  ASSERT_TRUE(edge.ok()) << edge.message();
  EXPECT_EQ(edge->Priority, INT64_MAX);
  EXPECT_EQ(edge->ErrorCount, INT64_MIN);
  // A null part becomes an empty part instead of a hole that Init would trip over.
  auto s = DecodeLectureSubmit(R"({"content":[null]})");
  ASSERT_TRUE(s.ok());
  s->Init();
  ASSERT_EQ(s->Content.size(), 1u);
  EXPECT_EQ(s->Content[0]->Index, 0);
}

TEST_F(SubmitTest, SaveWritesRowAndPartsThenReadsBack) {
  auto s = DecodeLectureSubmit(R"({"name":")" + Unique("lec") + R"(","priority":-5,
      "content":[{"videoName":"/a.mp4","modelName":"/a.model","duration":30},
                 {"videoName":"/b.mp4","modelName":"/b.model","duration":45}]})");
  ASSERT_TRUE(s.ok());
  s->Init();
  Made(*s);
  ASSERT_TRUE(s->Save().ok());
  EXPECT_EQ(Rows("select count(*) from lecture_submit_local where contentId = ?", s->ContentId), 1);

  auto parts = s->GetContents();
  ASSERT_TRUE(parts.ok()) << parts.message();
  // Parts come back in the order they were submitted, with the Index that Init gave them: 0 for
  // /a.mp4, 1 for /b.mp4.
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0]->VideoName, "/a.mp4");
  EXPECT_EQ((*parts)[1]->Index, 1);
  EXPECT_EQ((*parts)[1]->Duration, 45);

  // Called on an empty object, as the read covers the whole table and not one submission. Rows of
  // other tests may be among the results, so the loop looks for this ContentId.
  auto todo = LectureSubmitLocal{}.GetUnUploadedLectures();
  ASSERT_TRUE(todo.ok()) << todo.message();
  bool found = false;
  for (auto& t : *todo) {
    if (t->ContentId == s->ContentId) {
      found = true;
      EXPECT_EQ(t->Priority, -5);
      EXPECT_EQ(t->Status, "ADDED");
    }
  }
  EXPECT_TRUE(found);

  // Update must write both the status and the error count. SUCCEEDED takes the submission out of
  // the unfinished ones, so an uploader that starts later does not send it again.
  s->Status = "SUCCEEDED";
  s->ErrorCount = 2;
  ASSERT_TRUE(s->Update().ok());
  todo = LectureSubmitLocal{}.GetUnUploadedLectures();
  ASSERT_TRUE(todo.ok());
  for (auto& t : *todo) EXPECT_NE(t->ContentId, s->ContentId);
  EXPECT_EQ(Rows("select errorCount from lecture_submit_local where contentId = ?", s->ContentId), 2);
}

TEST_F(SubmitTest, EmptyContentSavesOneRowWithoutParts) {
  // Content may be missing, empty or null, and all three must behave alike. The fragments bring
  // their own leading comma because they are appended right after the name.
  for (const char* content : {"", R"(,"content":[])", R"(,"content":null)"}) {
    auto s = DecodeLectureSubmit(std::string(R"({"name":"empty")") + content + "}");
    ASSERT_TRUE(s.ok()) << content;
    s->Init();
    Made(*s);
    ASSERT_TRUE(s->Save().ok());
    EXPECT_EQ(Rows("select count(*) from lecture_submit_local where contentId = ?", s->ContentId), 1);
    EXPECT_EQ(Rows("select count(*) from lecture_content_local where contentId = ?", s->ContentId), 0);
  }
}

TEST_F(SubmitTest, FailedSecondPartLeavesNothing) {
  auto s = DecodeLectureSubmit(R"({"name":"half","content":[{"videoName":"/ok"},{"videoName":"/ok2"}]})");
  ASSERT_TRUE(s.ok());
  s->Init();
  // Noted although no row is expected: should Save leave some behind, TearDown still removes them.
  Made(*s);
  // The first part stays valid, so the failure comes only at the second one. The submission's row
  // and the first part must then be undone together, which the two zero counts below show.
  s->Content[1]->VideoName = std::string(5000, 'v');  // longer than the column: refused
  utils::Status st = s->Save();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(Rows("select count(*) from lecture_submit_local where contentId = ?", s->ContentId), 0);
  EXPECT_EQ(Rows("select count(*) from lecture_content_local where contentId = ?", s->ContentId), 0);
}

}  // namespace
}  // namespace lecture
