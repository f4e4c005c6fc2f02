/*
 * Serves the routes that turn an uploaded or local video into ffmpeg outputs and hand a finished
 * file back. Both transcoding handlers follow one path: ReadJobForm checks the choices, the
 * handler checks its input and looks up the type, MakeConverter gathers the settings, and
 * transcode_helper runs the job and answers with JSON. A counter under tcLock bounds the jobs of
 * both routes together; a request over the limit blocks its own thread and polls for a seat.
 */
#include "brellmox/transcode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "brellmox/ffmpeg/converter.h"
#include "brellmox/ffmpeg/hls.h"
#include "brellmox/kvlog/kvlog.h"
#include "utils/uuid.h"

namespace brellmox {

using utils::Status;

namespace {

std::mutex g_randMu;
std::mt19937_64 g_rand;

// Guards runningTaskCount. It is held just for the compare and change, not across a wait or a
// transcoding job.
std::mutex tcLock;
int64_t runningTaskCount = 0;
// Atomic because SetSeatRetryInterval writes it without tcLock while waiting requests may be
// reading it.
std::atomic<int64_t> g_retryMs{3000};

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The job's choices and times, read and checked in the order the routes answer them.
struct JobForm {
  bool video = false, hls = false, push = false, screenshots = false;
  std::string pushAddress;
  int64_t hlsTime = 5;
  int64_t shotTime = 0;
};

// Checks 2 to 5 of both transcoding routes; `flag` reads a choice, `field` a value. Returns the
// 400 text of the first failing check.
template <class Flag, class Field>
std::optional<std::string> ReadJobForm(JobForm& j, Flag flag, Field field) {
  // A choice is on for the exact text "true"; "True" or "1" leaves it off.
  j.video = flag("video") == "true";
  j.hls = flag("hls") == "true";
  j.push = flag("push") == "true";
  j.screenshots = flag("screenshots") == "true";
  if (!j.video && !j.hls && !j.screenshots && !j.push) return "bad convertion choice.";
  if (j.push) {
    j.pushAddress = flag("pushAddress");
    if (Trim(j.pushAddress).empty()) return "no push address provided";
    // A NUL would cut the address short where the system reads it.
    if (HasNul(j.pushAddress)) return "bad push address.";
  }
  if (j.hls) {
    std::string v = field("hlsTime");
    // Trim serves here just to tell blank from filled. The raw text goes to ParseBounded, so "10"
    // gives 10 while " 10" is refused; a blank value keeps the default of 5.
    if (!Trim(v).empty()) {
      auto t = ParseBounded(v, 1, 300);
      if (!t) return "bad hls time, must be in [1, 300].";
      j.hlsTime = *t;
    }
  }
  if (j.screenshots) {
    std::string v = field("shotTime");
    if (Trim(v).empty()) {
      // The configured interval is taken as it stands; the range below applies to a value sent
      // with the request.
      j.shotTime = configs::CONFIG.Ffmpegparas.ScreenshotInterval;
    } else {
      auto t = ParseBounded(v, 1, 600);
      if (!t) return "bad screenshot time, must be in [1, 600]";
      j.shotTime = *t;
    }
  }
  return std::nullopt;
}

// Joins the checked form with the settings of the chosen type. Of the output names just the prefix
// is set here; transcode_helper reads the others after Transcode has run.
ffmpeg::Converter MakeConverter(const JobForm& j, const configs::FfmpegConversion& type,
                                std::string input) {
  ffmpeg::Converter c;
  c.inputFilename = std::move(input);
  c.videoScale = type.Scale;
  c.videoKilobitRate = type.VideoKilobitRate;
  c.audioKilobitRate = type.AudioKilobitRate;
  c.withVideo = j.video;
  c.withHLS = j.hls;
  c.withPush = j.push;
  c.pushAddress = j.pushAddress;
  c.hlsTime = j.hlsTime;
  c.withScreenshots = j.screenshots;
  c.screenshotInterval = j.shotTime;
  c.outputFilenamePrefix = NewJobPrefix();
  return c;
}

// Blocks until a seat is free. Test and increment share one lock, so two requests cannot both take
// the last seat: with a limit of 2 and a count of 1, the first raises it to 2 and the next finds 2
// < 2 false and waits. Waiters are not queued, so a later request may get in first.
void TakeSeat() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(tcLock);
      if (runningTaskCount < configs::CONFIG.Ffmpegparas.MaxFFmpegTasks) {
        ++runningTaskCount;
        return;
      }
    }
    kvlog::Info("waitting for available seats...");
    // The lock is already released here; sleeping with it held would keep ReleaseSeat from freeing
    // a seat.
    std::this_thread::sleep_for(std::chrono::milliseconds(g_retryMs.load()));
  }
}

void ReleaseSeat() {
  std::lock_guard<std::mutex> lk(tcLock);
  if (runningTaskCount > 0) --runningTaskCount;
}

// Ties a seat to a scope, so it is given back even when an exception leaves the scope. Copies are
// forbidden because each copy's destructor would release a seat that was taken once.
struct Seat {
  Seat() { TakeSeat(); }
  ~Seat() { ReleaseSeat(); }
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
};

Status transcode_helper(web::Context& c, ffmpeg::Converter& conv, bool hlsAsked, bool pushAsked) {
  Status st;
  {
    // The inner braces give the seat back before the reply is written, so a slow client does not
    // hold up the next job.
    Seat seat;
    st = conv.Transcode();
  }
  // A failed push does not fail the job: the outputs are still reported with 200, and HLSPushError
  // carries the news to the client.
  if (!st.ok() && !ffmpeg::IsErrPushStream(st)) {
    ReplyText(c, 500, "Error transcoding the file.");
    return {};
  }
  ResultList r;
  r.OutputFilenamePrefix = conv.outputFilenamePrefix;
  r.VideoOutputFilename = conv.videoOutputFilename;
  if (hlsAsked) r.HlsOutputFilename = conv.hlsOutputFilename;
  r.ScreenshotsOutputFilename = conv.screenshotsOutputFilename;
  r.WithHLSPush = pushAsked;
  if (pushAsked) r.SubLocation = ffmpeg::CalHLSSecondaryPath(conv.outputFilenamePrefix);
  r.HLSPushError = ffmpeg::IsErrPushStream(st);
  ReplyJSON(c, 200, r);
  return {};
}

// The path exists and its extension, compared without regard to case, is ".mp4".
bool checkLocalVideoFile(const std::string& location) {
  struct stat st {};
  if (::stat(location.c_str(), &st) != 0) {
    // errno is saved first because formatting and logging may overwrite it.
    int err = errno;
    kvlog::Error(fmt::format("stat {}: {}", location, std::strerror(err)));
    if (err == ENOENT) return false;
  }
  // The dot is looked for in the last path component: "/v/a.b/clip" has no extension, while
  // "/v/Clip.MP4" gives ".MP4", lowered to ".mp4".
  std::string base = ffmpeg::BaseName(location);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = base.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return ext == ".mp4";
}

}  // namespace

std::string Trim(std::string_view v) {
  auto ws = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (!v.empty() && ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && ws(v.back())) v.remove_suffix(1);
  return std::string(v);
}

std::optional<int64_t> ParseBounded(const std::string& v, int64_t lo, int64_t hi) {
  // Eighteen digits reach at most 999999999999999999, below the int64_t limit of about 9.22e18, so
  // the sum below cannot overflow. Leading zeros are accepted: "007" gives 7.
  if (v.empty() || v.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

void SeedRandom(int64_t seed) {
  std::lock_guard<std::mutex> lk(g_randMu);
  g_rand.seed(static_cast<uint64_t>(seed));
}

std::string randomString(size_t n) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  // One lock spans the seeding and the draws, so another thread cannot reseed midway through a
  // string.
  std::lock_guard<std::mutex> lk(g_randMu);
  g_rand.seed(static_cast<uint64_t>(NowNanos()));
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s += kLetters[pick(g_rand)];
  return s;
}

std::string NewJobPrefix() { return utils::NewV1().String() + randomString(24); }

int64_t RunningTaskCount() {
  std::lock_guard<std::mutex> lk(tcLock);
  return runningTaskCount;
}

void SetSeatRetryInterval(std::chrono::milliseconds d) { g_retryMs.store(d.count()); }

HandlerFunc TranscodePost(const Conversions& conversions) {
  // The handler keeps its own copy of the map, so the caller's map need not outlive it.
  return [conversions](web::Context& c) -> Status {
    (void)c.ParseMultipartForm();  // a body that is no form leaves every field empty
    JobForm j;
    auto bad = ReadJobForm(
        j, [&](std::string_view k) { return c.PostFormValue(k); },
        [&](std::string_view k) { return c.FormValue(k); });
    if (bad) {
      ReplyText(c, 400, *bad);
      return {};
    }
    const web::FormFile* in = c.FormFile("input");
    // An empty part holds no video to hand to ffmpeg.
    if (!in || in->path.empty() || in->size == 0) {
      ReplyText(c, 400, "Error parsing input file.");
      return {};
    }
    auto type = conversions.find(c.FormValue("type"));
    if (type == conversions.end()) {
      ReplyText(c, 400, "Not a valid transcoding type.");
      return {};
    }
    ffmpeg::Converter conv = MakeConverter(j, type->second, in->path);
    return transcode_helper(c, conv, j.hls, j.push);
  };
}

HandlerFunc Transcode_local(const Conversions& conversions) {
  return [conversions](web::Context& c) -> Status {
    (void)c.ParseForm();
    JobForm j;
    auto field = [&](std::string_view k) { return c.FormValue(k); };
    auto bad = ReadJobForm(j, field, field);
    if (bad) {
      ReplyText(c, 400, *bad);
      return {};
    }
    std::string location = c.FormValue("location");
    if (Trim(location).empty()) {
      ReplyText(c, 400, "local file location must be given");
      return {};
    }
    if (HasNul(location)) {
      ReplyText(c, 400, "bad local file location.");
      return {};
    }
    // Runs before the type lookup, so a bad location is reported even when the type is unknown as
    // well. The failure goes back as a Status, with no reply written here.
    if (!checkLocalVideoFile(location))
      return Status::Errorf("local video file check failed: {}", location);
    auto type = conversions.find(c.FormValue("type"));
    if (type == conversions.end()) {
      ReplyText(c, 400, "Not a valid transcoding type.");
      return {};
    }
    ffmpeg::Converter conv = MakeConverter(j, type->second, location);
    return transcode_helper(c, conv, j.hls, j.push);
  };
}

HandlerFunc GetConvertedFile(const Conversions&) {
  return [](web::Context& c) -> Status {
    (void)c.ParseForm();
    std::string name = c.FormValue("name");
    // Without separators the name is a single path component, so the joined path names an entry
    // directly in WorkDir; "." and ".." fall to the length test.
    if (name.size() < 24 || name.find_first_of("\\/") != std::string::npos || HasNul(name)) {
      ReplyText(c, 400, "bad file name.");
      return {};
    }
    std::string path = ffmpeg::JoinPath(configs::CONFIG.Server.WorkDir, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      ReplyText(c, 500, fmt::format("file not found: {}", name));
      return {};
    }
    c.SetHeader("Content-Type", ffmpeg::HasSuffix(path, ".mp4") ? "video/mp4" : "application/octet-stream");
    if (::stat(path.c_str(), &st) != 0) {
      ReplyText(c, 500, "Error retrieving size of file.");
      return {};
    }
    c.SetHeader("Content-Length", std::to_string(st.st_size));
    c.SetHeader("Content-Disposition", "attachment; filename=" + web::HeaderSafeName(name));
    web::FileReply sent = c.File(path);
    if (sent == web::FileReply::kOpenFailed) {
      // Both headers describe the file body; left in place, Content-Length would disagree with the
      // error text that follows.
      c.DelHeader("Content-Disposition");
      c.DelHeader("Content-Length");
      ReplyText(c, 500, "Error sending file.");
      return {};
    }
    // Only a whole file that went out in a 200 reply is gone from the client's view; a range,
    // a conditional reply or a broken transfer keeps it for the next fetch.
    if (c.FormValue("delete") == "true" && sent == web::FileReply::kSent &&
        c.StatusCode() == 200 && c.SendOk()) {
      // The reply has already gone out, so a failed removal can only be logged.
      if (::unlink(path.c_str()) != 0)
        kvlog::Error(fmt::format("remove {}: {}", path, std::strerror(errno)));
    }
    return {};
  };
}

}  // namespace brellmox
