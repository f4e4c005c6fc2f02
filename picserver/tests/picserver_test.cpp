// Screenshot import and the picture routes against the real MariaDB and a fake Ambry store;
// thumbnails are decoded again to check their size and which part of the picture they keep.
#include "picserver/picserver.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <stdexcept>

#include <zlib.h>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "apps/storage/tests/client.h"
#include "drivers/oss/ambry.h"
#include "drivers/oss/oss.h"
#include "drivers/testenv.h"
#include "testsupport/fake_ambry.h"
#include "utils/hash.h"
#include "web/context.h"
#include "testsupport/server_chain.h"
#include "web/router.h"
#include "web/server.h"

namespace picserver {
namespace {

using contenttest::Get;

// The process id is mixed into the seed so that test processes running side by side get different
// sequences.
std::mt19937_64& Rng() {
  static std::mt19937_64 rng(std::random_device{}() ^ (uint64_t(getpid()) << 24));
  return rng;
}

// Marks the rows of one test, since the tables are shared and not emptied. It contains neither '_'
// nor '%', so Pictures() can use it in a LIKE pattern without escaping.
std::string Prefix() {
  return "cA" + std::to_string(getpid()) + "x" + std::to_string(Rng()() % 1000000000) + "-";
}

// A JPEG of the given size: random pixels (content of this test only), or the bands given.
std::string Jpeg(int w, int h, const std::function<std::array<uint8_t, 3>(int x, int y)>& px = nullptr) {
  // Three bytes per pixel, row by row; the cast comes first so that the product is computed as
  // size_t.
  std::vector<uint8_t> raw(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Without px the pixels are random, which gives content whose hash is not in the store table
      // from an earlier run.
      std::array<uint8_t, 3> p = px ? px(x, y) : std::array<uint8_t, 3>{uint8_t(Rng()()), uint8_t(Rng()()), uint8_t(Rng()())};
      // Pixel x = 2, y = 1 of a picture 64 wide starts at byte (64 + 2) * 3 = 198.
      std::copy(p.begin(), p.end(), raw.begin() + (size_t(y) * w + x) * 3);
    }
  // libvips refers to this memory without copying it, so raw must live until the picture has been
  // written.
  vips::VImage img = vips::VImage::new_from_memory(raw.data(), raw.size(), w, h, 3, VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t len = 0;
  img.write_to_buffer(".jpg", &buf, &len, vips::VImage::option()->set("Q", 95));
  // Copied before g_free, because libvips hands over a buffer that the caller must release.
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  return out;
}

// The tests fill this by position: name, content, then the directory flag.
struct Entry {
  std::string name, content;
  bool dir = false;
};

// Builds the tar in memory, with the entries in the order given, since the import reads them in
// that order.
std::string Tar(const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // A fixed 64 MiB: libarchive writes into this memory and does not enlarge it, so the whole
  // archive must fit.
  std::vector<char> buf(64 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(en, 0644);
    // The size must be known before the header is written, as the tar header carries it; a
    // directory has no data.
    archive_entry_set_size(en, e.dir ? 0 : la_int64_t(e.content.size()));
    archive_write_header(a, en);
    if (!e.dir) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing writes the end of the archive and brings used to its final value, so the result is cut
  // out of buf after this.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

class PicTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = drivers::OpenTestSqlDb();
    ASSERT_TRUE(db.ok()) << db.message();
    drivers::SQLDB = db->release();
    ASSERT_EQ(VIPS_INIT("picserver-test"), 0);
  }
  void SetUp() override {
    ASSERT_TRUE(ambry_.Start().ok());
    store_ = std::make_unique<oss::Ambry>("127.0.0.1", ambry_.Port());
    oss::OSSClient = store_.get();
    // The chain of the main server, as start-up installs it (the test client asks for gzip).
    testsupport::UseServerChain(router_);
    web::RouteGroup g = router_.Group("/storage");
    g.GET("/lecture/image", GetPicService);
    g.GET("/lecture/getImageByName", GetPicByNameService);
    server_ = std::make_unique<web::Server>(router_);
    ASSERT_TRUE(server_->Start("127.0.0.1:0").ok());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/storage/lecture";
    p_ = Prefix();
  }
  void TearDown() override {
    server_->Stop();
    oss::OSSClient = nullptr;
    ambry_.Stop();
  }
  std::vector<SrvPicture> Pictures() {
    std::vector<SrvPicture> out;
    EXPECT_TRUE(drivers::SQLDB->Select(out, "select * from srv_picture where picName like ? order by picName",
                                       p_ + "%")
                    .ok());
    return out;
  }
  int64_t StoreRows(const std::string& hash) {
    return *drivers::SQLDB->SelectInt("select count(*) from srv_picture_store where picHash = ?", hash);
  }
  utils::Status Import(const std::string& tar) {
    utils::StringReader r(tar);
    Screenshot s;
    return s.SaveTar(r);
  }

  testsupport::FakeAmbry ambry_;
  std::unique_ptr<oss::Ambry> store_;
  // Declared before server_, which is built from it, so it is destroyed after the server.
  web::Router router_;
  std::unique_ptr<web::Server> server_;
  std::string base_, p_;
};

// Mixes entries that must be taken with ones that must be skipped: a directory, a text file and a
// name with an upper-case extension.
TEST_F(PicTest, TarImportTakesJpegsAndMakesOneThumbnail) {
  const std::string same = Jpeg(64, 48);
  const std::string tar = Tar({{p_ + "dir/", "", true},
                               {p_ + "a_1.jpg", same},
                               {p_ + "a_2.jpg", same},
                               {p_ + "notes.txt", "not a picture"},
                               {p_ + "A_1.JPG", Jpeg(10, 10)}});
  // Posts are counted as a difference from here, so earlier ones do not matter.
  const size_t posts = ambry_.PostCount();
  ASSERT_TRUE(Import(tar).ok());

  auto pics = Pictures();
  // Two screenshots and one thumbnail; "A_1.JPG" yields neither because the name test is
  // case-sensitive.
  ASSERT_EQ(pics.size(), 3u);
  EXPECT_EQ(pics[0].PicName, p_ + "a_1.jpg");
  EXPECT_EQ(pics[1].PicName, p_ + "a_2.jpg");
  EXPECT_EQ(pics[2].PicName, p_ + "a_thumbnail.jpg");
  for (const auto& p : pics) {
    EXPECT_EQ(p.PicExt, ".jpg");
    EXPECT_EQ(p.PicMime, "image/jpeg");
    EXPECT_EQ(p.PicId.size(), 36u);
    EXPECT_GT(p.LastModified, int64_t(1700000000) * 1000000000);
  }
  // Identical bytes: two pictures, one blob, one blob row.
  EXPECT_EQ(pics[0].PicHash, utils::CalcBlockHash(same));
  EXPECT_EQ(pics[0].PicHash, pics[1].PicHash);
  EXPECT_EQ(StoreRows(pics[0].PicHash), 1);
  EXPECT_EQ(StoreRows(pics[2].PicHash), 1);
  // One post for the content shared by a_1 and a_2, and one for the thumbnail.
  EXPECT_EQ(ambry_.PostCount() - posts, 2u);

  // A second import of the same tar: new picture rows, no new blob.
  ASSERT_TRUE(Import(tar).ok());
  EXPECT_EQ(Pictures().size(), 6u);
  // This also needs createThumbnail to give the same bytes for the same input; otherwise the
  // second thumbnail would have a new hash and be posted.
  EXPECT_EQ(ambry_.PostCount() - posts, 2u);
}

// Three imports that fail at different points; none may leave a picture row, as rows are written
// after the whole tar was read.
TEST_F(PicTest, TarFailuresRecordNothing) {
  // "b_2.jpg" is accepted and collected, but neither name ends in "_1.jpg" in lower case, so the
  // collected rows are dropped.
  EXPECT_EQ(Import(Tar({{p_ + "b_2.jpg", Jpeg(8, 8)}, {p_ + "B_1.JPG", Jpeg(8, 8)}})).message(),
            "no image for thumbnail.");
  EXPECT_TRUE(Pictures().empty());

  // A "_1.jpg" that is no picture fails at the thumbnail.
  EXPECT_FALSE(Import(Tar({{p_ + "c_1.jpg", "junk bytes, no jpeg"}})).ok());
  EXPECT_TRUE(Pictures().empty());

  // A cut archive.
  std::string tar = Tar({{p_ + "d_1.jpg", Jpeg(30, 30)}, {p_ + "d_2.jpg", Jpeg(300, 300)}});
  EXPECT_FALSE(Import(tar.substr(0, tar.size() / 2 + 700)).ok());
  EXPECT_TRUE(Pictures().empty());
}

// Covering 600 x 600 halves the picture to 1200 x 600, and the centre crop then drops 300 columns
// on each side. The green band covers columns 300 to 899 after scaling, exactly the part that is
// kept.
TEST_F(PicTest, ThumbnailCoversThenCropsTheCentre) {
  // 2400 x 1200: red left quarter, green middle half, blue right quarter.
  const std::string src = Jpeg(2400, 1200, [](int x, int) {
    if (x < 600) return std::array<uint8_t, 3>{255, 0, 0};
    if (x < 1800) return std::array<uint8_t, 3>{0, 255, 0};
    return std::array<uint8_t, 3>{0, 0, 255};
  });
  auto t = createThumbnail(src);
  ASSERT_TRUE(t.ok()) << t.message();
  // The decoder reads from this buffer without copying it, so t must outlive img.
  vips::VImage img = vips::VImage::new_from_buffer(t->data(), t->size(), "");
  EXPECT_EQ(img.width(), 600);
  EXPECT_EQ(img.height(), 600);
  // The outer samples stay a few pixels inside the edge, where the filter and the JPEG coding may
  // blend in a neighbouring colour; the limits below allow for small coding errors.
  for (int x : {3, 300, 596}) {  // only the middle (green) columns are kept
    auto p = img.getpoint(x, 300);
    EXPECT_LT(p[0], 40) << x;
    EXPECT_GT(p[1], 215) << x;
    EXPECT_LT(p[2], 40) << x;
  }

  // Covers a portrait, an exact fit, a picture that must be enlarged (100 x 50 grows 12 times to
  // 1200 x 600) and one whose sides lie just beside 600.
  struct Case {
    int w, h;
  } sizes[] = {{1200, 2400}, {600, 600}, {100, 50}, {601, 599}};
  for (auto s : sizes) {
    auto th = createThumbnail(Jpeg(s.w, s.h));
    ASSERT_TRUE(th.ok()) << s.w << "x" << s.h << ": " << th.message();
    vips::VImage o = vips::VImage::new_from_buffer(th->data(), th->size(), "");
    EXPECT_EQ(o.width(), 600) << s.w << "x" << s.h;
    EXPECT_EQ(o.height(), 600) << s.w << "x" << s.h;
  }
  EXPECT_FALSE(createThumbnail("not a picture").ok());
}

// A PNG of a few bytes whose header claims w x h pixels (one IDAT of a few zero rows).
std::string ClaimingPng(uint32_t w, uint32_t h) {
  auto be = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string td = type + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(td.data()), uInt(td.size()));
    return be(uint32_t(data.size())) + td + be(uint32_t(crc));
  };
  std::string raw(64, '\0');
  std::string z(128, '\0');
  uLongf zlen = z.size();
  compress(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(zlen);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", be(w) + be(h) + std::string("\x08\x02\x00\x00\x00", 5)) +
         chunk("IDAT", z) + chunk("IEND", "");
}

// The JPEG with the size in its frame header replaced (the pixels stay those of the small one).
std::string ClaimingJpeg(uint16_t w, uint16_t h) {
  std::string j = Jpeg(16, 16);
  for (size_t i = 2; i + 9 < j.size(); ++i) {
    if (uint8_t(j[i]) == 0xFF && (uint8_t(j[i + 1]) == 0xC0 || uint8_t(j[i + 1]) == 0xC2)) {
      j[i + 5] = char(h >> 8), j[i + 6] = char(h), j[i + 7] = char(w >> 8), j[i + 8] = char(w);
      return j;
    }
  }
  ADD_FAILURE() << "no frame header";
  return j;
}

TEST_F(PicTest, PicturesThatCannotBeDecodedWholeAreRefused) {
  const std::string whole = Jpeg(800, 600);
  struct Case { const char* name; std::string bytes; } cases[] = {
      {"truncated JPEG", whole.substr(0, whole.size() / 2)},
      {"JPEG claiming 65000 x 65000", ClaimingJpeg(65000, 65000)},
      {"PNG claiming 100000 x 100000", ClaimingPng(100000, 100000)},
      {"PNG claiming 20000 x 5001", ClaimingPng(20000, 5001)},  // just over 100 megapixels
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto t = createThumbnail(c.bytes);
    EXPECT_FALSE(t.ok()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
  }
  // The decode failure of an import: nothing recorded.
  EXPECT_FALSE(Import(Tar({{p_ + "t_1.jpg", whole.substr(0, whole.size() / 2)}, {p_ + "t_2.jpg", whole}})).ok());
  EXPECT_TRUE(Pictures().empty());
}

TEST_F(PicTest, LargePhotosAndTallPicturesKeepTheirMiddle) {
  // A real-sized photo (6000 x 4000, 24 megapixels) under the default bound.
  auto photo = createThumbnail(Jpeg(6000, 4000, [](int x, int y) {
    return std::array<uint8_t, 3>{uint8_t(x / 24), uint8_t(y / 16), uint8_t((x + y) / 40)};
  }));
  ASSERT_TRUE(photo.ok()) << photo.message();
  // 600 x 2400: red top, green middle, blue bottom; the thumbnail is rows 900 to 1500.
  const std::string tall = Jpeg(600, 2400, [](int, int y) {
    if (y < 880) return std::array<uint8_t, 3>{255, 0, 0};
    if (y < 1520) return std::array<uint8_t, 3>{0, 255, 0};
    return std::array<uint8_t, 3>{0, 0, 255};
  });
  auto t = createThumbnail(tall);
  ASSERT_TRUE(t.ok()) << t.message();
  vips::VImage img = vips::VImage::new_from_buffer(t->data(), t->size(), "");
  ASSERT_EQ(img.width(), 600);
  ASSERT_EQ(img.height(), 600);
  for (int y : {2, 150, 300, 450, 597}) {
    auto p = img.getpoint(300, y);
    EXPECT_LT(p[0], 40) << y;
    EXPECT_GT(p[1], 215) << y;
    EXPECT_LT(p[2], 40) << y;
  }
}

// A tar source that fails by throwing, as a broken stream or allocator may.
class ThrowingReader : public utils::Reader {
 public:
  utils::Result<size_t> Read(char*, size_t) override { throw std::runtime_error("stream exploded"); }
};

// An object store that throws when a blob is stored.
class ThrowingStore : public oss::NoStore {
 public:
  utils::Result<std::string> PostFileBlock(std::string_view, const std::any&) override {
    throw std::runtime_error("store exploded");
  }
};

TEST_F(PicTest, ExceptionsOfTheImportAreItsResult) {
  ThrowingReader r;
  Screenshot s;
  utils::Status st = s.SaveTar(r);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("stream exploded"), std::string::npos) << st.message();

  ThrowingStore store;
  oss::OSSClient = &store;
  st = Import(Tar({{p_ + "x_1.jpg", Jpeg(20, 20)}}));
  oss::OSSClient = store_.get();
  EXPECT_EQ(st.message(), "screenshot import failed: store exploded");
  EXPECT_TRUE(Pictures().empty());
}

TEST_F(PicTest, IfModifiedSinceTakesOnlyTheImfFixdate) {
  ASSERT_TRUE(Import(Tar({{p_ + "m_1.jpg", Jpeg(30, 20)}})).ok());
  const SrvPicture pic = Pictures()[0];
  struct Case { const char* since; int status; } cases[] = {
      {"Thu, 01 Jan 2099 00:00:00 GMT", 304},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 200},
      {"Thursday, 01-Jan-99 00:00:00 GMT", 200},  // RFC 850 form
      {"Thu Jan  1 00:00:00 2099", 200},          // asctime form
      {"Thursday, 01 Jan 2099 00:00:00 GMT", 200},
      {"Thu, 1 Jan 2099 00:00:00 GMT", 200},
      {"Thu, 01 January 2099 00:00:00 GMT", 200},
      {"thu, 01 jan 2099 00:00:00 gmt", 200},
      {"Thu,  01 Jan 2099 00:00:00 GMT", 200},
      {"Thu, 01 Jan 2099 00:00:00 UTC", 200},
      {"Thu, 01 Jan 2099 24:00:00 GMT", 200},
      {"Sun, 31 Feb 2099 00:00:00 GMT", 200},
      {"Fri, 01 Jan 2099 00:00:00 GMT", 200},     // not the weekday of that date
  };
  for (const auto& c : cases) {
    auto r = Get(base_ + "/image?id=" + pic.PicId, {{"If-Modified-Since", c.since}});
    EXPECT_EQ(r.status, c.status) << c.since;
  }
}

TEST_F(PicTest, BadPercentEscapesAreABare400) {
  for (const char* q : {"/image?id=%zz", "/image?id=%4", "/getImageByName?name=%zz", "/getImageByName?name=a%"}) {
    auto r = Get(base_ + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, "") << q;
  }
}

TEST_F(PicTest, PictureById) {
  const std::string shot = Jpeg(40, 30);
  ASSERT_TRUE(Import(Tar({{p_ + "e_1.jpg", shot}})).ok());
  auto pics = Pictures();
  ASSERT_EQ(pics.size(), 2u);
  const SrvPicture& pic = pics[0];

  auto r = Get(base_ + "/image?id=" + pic.PicId);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(r.header.Get("Content-Encoding"), "");  // the client asked for gzip
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(shot.size()));
  EXPECT_TRUE(r.body == shot);

  const int64_t secs = pic.LastModified / 1000000000;
  auto before = Get(base_ + "/image?id=" + pic.PicId, {{"If-Modified-Since", web::HttpDate(secs - 1)}});
  EXPECT_EQ(before.status, 200);
  auto after = Get(base_ + "/image?id=" + pic.PicId, {{"If-Modified-Since", web::HttpDate(secs + 1)}});
  EXPECT_EQ(after.status, 304);
  auto junk = Get(base_ + "/image?id=" + pic.PicId, {{"If-Modified-Since", "yesterday"}});
  EXPECT_EQ(junk.status, 200);

  EXPECT_EQ(Get(base_ + "/image?id=%20").status, 400);
  EXPECT_EQ(Get(base_ + "/image").status, 400);
  auto missing = Get(base_ + "/image?id=no-such-picture");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "");
}

TEST_F(PicTest, PictureByNamePrefix) {
  // Rows of their own: the underscore and the percent sign of a name are no wildcards.
  auto add = [&](const std::string& name, const std::string& hash, const std::string& id) {
    // By position: id, name, extension, type, hash and modification time.
    SrvPicture p{id, name, ".jpg", "image/jpeg", hash, 1};
    ASSERT_TRUE(drivers::SQLDB->Insert(p).ok());
  };
  const std::string blob = Jpeg(20, 20);
  auto ossId = oss::OSSClient->PostFileBlock(blob);
  ASSERT_TRUE(ossId.ok());
  // These hashes are plain labels, not computed from the bytes, so two rows can count as different
  // content while sharing one blob.
  const std::string h1 = p_ + "hash1", h2 = p_ + "hash2";
  SrvPictureStore s1{h1, *ossId}, s2{h2, *ossId};
  ASSERT_TRUE(drivers::SQLDB->Insert(s1).ok());
  ASSERT_TRUE(drivers::SQLDB->Insert(s2).ok());
  add(p_ + "shot_b.jpg", h1, p_ + "id-2");
  add(p_ + "shot_a.jpg", h1, p_ + "id-3");  // same content: the smaller id (id-2) stands for both
  add(p_ + "shotX.jpg", h2, p_ + "id-1");
  add(p_ + "50%off.jpg", h2, p_ + "id-4");
  add(p_ + "500ff.jpg", h1, p_ + "id-5");

  EXPECT_EQ(escapeForLike("shot_"), "shot!_%");
  SrvPictures list;
  ASSERT_TRUE(list.GetByPrefix(p_ + "shot_").ok());
  // Were the underscore a wildcard, shotX.jpg would match as well and add a second content.
  ASSERT_EQ(list.Items.size(), 1u);
  EXPECT_EQ(list.Items[0].PicId, p_ + "id-2");
  SrvPictures pct;
  ASSERT_TRUE(pct.GetByPrefix(p_ + "50%").ok());
  // With the percent sign as a wildcard, 500ff.jpg would match too, and its other hash would make
  // two items.
  ASSERT_EQ(pct.Items.size(), 1u);
  EXPECT_EQ(pct.Items[0].PicName, p_ + "50%off.jpg");
  SrvPictures all;
  ASSERT_TRUE(all.GetByPrefix(p_).ok());
  // The first hash has the ids 2, 3 and 5 and the second 1 and 4, so id-2 and id-1 remain.
  ASSERT_EQ(all.Items.size(), 2u);  // one per content, ordered by name
  EXPECT_EQ(all.Items[0].PicName, p_ + "shotX.jpg");  // binary name order: 'X' < '_'
  EXPECT_EQ(all.Items[1].PicName, p_ + "shot_b.jpg");

  auto r = Get(base_ + "/getImageByName?name=" + contenttest::Escape(p_ + "shot"));
  ASSERT_EQ(r.status, 200);
  // The prefix matches both contents, and the route serves the first by name, shotX.jpg.
  EXPECT_TRUE(r.body == blob);
  EXPECT_EQ(Get(base_ + "/getImageByName?name=" + contenttest::Escape(p_ + "nothing")).status, 404);
  // In a query string '+' stands for a space, so this name is blank.
  EXPECT_EQ(Get(base_ + "/getImageByName?name=+").status, 400);
}

}  // namespace
}  // namespace picserver
