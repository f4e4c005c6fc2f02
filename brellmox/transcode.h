// The transcoding routes ("/transcode", "/transcode_local", "/get_trans_file") and the job
// seats that bound how many transcoding jobs run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "brellmox/configs/configs.h"
#include "brellmox/server.h"

namespace brellmox {

using Conversions = std::map<std::string, configs::FfmpegConversion>;

// The reply of a job that made all its outputs.
struct ResultList {
  std::string OutputFilenamePrefix;
  std::string VideoOutputFilename;
  std::string HlsOutputFilename;
  std::string ScreenshotsOutputFilename;
  bool WithHLSPush = false;
  std::string SubLocation;
  bool HLSPushError = false;

  template <class F>
  void JsonFields(F& f) const {
    f("filename_prefix", OutputFilenamePrefix);
    f("video_filename", VideoOutputFilename);
    f("hls_filename", HlsOutputFilename);
    f("screenshots_filename", ScreenshotsOutputFilename);
    f("with_hls_push", WithHLSPush);
    f("sub_location", SubLocation);
    f("hls_push_error", HLSPushError);
  }
};

HandlerFunc TranscodePost(const Conversions& conversions);
HandlerFunc Transcode_local(const Conversions& conversions);
HandlerFunc GetConvertedFile(const Conversions& conversions);

// Seeds the process-wide pseudo-random generator.
void SeedRandom(int64_t seed);
// n characters drawn from "abcdefghijklmnopqrstuvwxyz0123456789", after reseeding the
// generator with the current time.
std::string randomString(size_t n);
// A job prefix: a version-1 UUID followed by 24 random characters (60 in all).
std::string NewJobPrefix();

// The seats: at most max_ffmpeg_tasks jobs at once.
int64_t RunningTaskCount();
// How long a request without a seat waits before it looks again (3 s; tests shorten it).
void SetSeatRetryInterval(std::chrono::milliseconds d);

// A value that must be a decimal integer within [lo, hi] (digits only: no sign, no blank).
std::optional<int64_t> ParseBounded(const std::string& v, int64_t lo, int64_t hi);
// The value trimmed of white space at both ends.
std::string Trim(std::string_view v);

}  // namespace brellmox
