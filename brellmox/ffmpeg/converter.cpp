/*
 * Builds the ffmpeg commands of a job and runs its steps in order. Transcode takes screenshots
 * first, then the MP4, then the HLS set, then the push; a later step may use the file name an
 * earlier one stored in the object, and the first failure ends the job. Segmenter does only the
 * HLS cut and the push, on an existing video. Commands that take a pass-log file get a temporary
 * one that lives just for the run. GPU use, threads per task and the fallback folder come from the
 * global configuration, which must be filled in before a job starts.
 */
#include "brellmox/ffmpeg/converter.h"

#include <unistd.h>

#include <iostream>

#include "brellmox/configs/configs.h"
#include "brellmox/ffmpeg/hls.h"
#include "brellmox/ffmpeg/push.h"
#include "brellmox/ffmpeg/tar.h"
#include "brellmox/kvlog/kvlog.h"

namespace ffmpeg {

using utils::Result;
using utils::Status;

// Returned in place of the error from PushHLS, whose details go to the log only.
const Status ERR_PUSH_STREAM = Status::Error("error push HLS stream.");

namespace {

constexpr std::string_view kOnePassCPU =
    "%v -y -i %v -passlogfile %v -codec:v libx264 -profile:v high -preset slow -b:v %vk -bufsize "
    "%vk -vf scale=%v -threads %v -codec:a aac -b:a %vk -f mp4 %v";
// Has no "-threads", so it takes eight values where the CPU format takes nine. The value lists in
// OnePass must follow the order of the "%v" exactly, as nothing checks the match.
constexpr std::string_view kOnePassGPU =
    "%v -y -i %v -passlogfile %v -codec:v h264_nvenc -profile:v high -preset slow -b:v %vk "
    "-bufsize %vk -vf scale=%v -codec:a aac -b:a %vk -f mp4 %v";
// ffmpeg 5.1 no longer knows "-hls_wrap"; its old value 0 (never wrap) is the default anyway.
constexpr std::string_view kM3u8CPU =
    "%v -y -i %v -passlogfile %v -codec:v libx264 -profile:v high -preset slow -b:v %vk -bufsize "
    "%vk -vf scale=%v -threads %v -codec:a aac -b:a %vk -start_number 1 -hls_time %v "
    "-hls_list_size 0 -f hls %v";
// "-hls_list_size 0" keeps all segments in the playlist; by default ffmpeg lists just the last
// few.
constexpr std::string_view kM3u8GPU =
    "%v -y -i %v -passlogfile %v -codec:v h264_nvenc -profile:v high -preset slow -b:v %vk "
    "-bufsize %vk -vf scale=%v -codec:a aac -b:a %vk -start_number 1 -hls_time %v "
    "-hls_list_size 0 -f hls %v";
// Copies the streams without encoding them again. The bitstream filter rewrites H.264 from its MP4
// form into the one MPEG-TS needs, so the input video must be H.264. Cuts fall on key frames, so a
// segment can run longer than the time asked for.
constexpr std::string_view kSegM3u8 =
    "%v -y -i %v -passlogfile %v -codec copy -map 0 -bsf:v h264_mp4toannexb -f segment "
    "-segment_list %v -segment_format mpegts -segment_time %v -segment_list_type m3u8 %v";
// One picture per interval: an interval of 10 gives fps=1/10, about six pictures for a minute of
// video.
constexpr std::string_view kScreenshot = "%v -i %v -vf fps=1/%v %v";

std::string Num(uint64_t v) { return std::to_string(v); }
std::string Num(int64_t v) { return std::to_string(v); }

// A job's own folder wins; an empty one falls back to the configured work_dir, looked up at each
// call.
std::string WorkDirOr(const std::string& dir) {
  return dir.empty() ? configs::CONFIG.Server.WorkDir : dir;
}

// Playlist then segments of a set named `prefix`, removed once packed.
Result<std::string> PackSet(const std::string& dir, const std::string& prefix) {
  // Both HLS routes produce these names. For the prefix "clip" that is clip.m3u8 with clip0.ts and
  // onwards from the segment format, or clip1.ts and onwards from the transcoding format, which
  // sets the start number to 1.
  return tarFiles(dir, {FileMatch{prefix + ".m3u8", "", false}, FileMatch{prefix, ".ts", true}},
                  "hls", false, prefix);
}

FfmpegCmd SegmentCommand(const std::string& input, const std::string& passlog,
                         const std::string& dir, const std::string& prefix, int64_t hlsTime) {
  std::string base = JoinPath(dir, prefix);
  // The "%d" sits inside a value, which FormatCommand does not scan, so it reaches ffmpeg as the
  // segment counter.
  return FormatCommand(kSegM3u8, {Plain("ffmpeg"), Quoted(input), Quoted(passlog),
                                  Quoted(base + ".m3u8"), Plain(Num(hlsTime)),
                                  Quoted(base + "%d.ts")});
}

// Creates a pass-log file, runs the command built from it and removes the file again.
template <class Build>
Status RunWithPasslog(Build build, std::string_view failureMsg) {
  // The file is created first because its name is part of the command that `build` returns.
  auto log = createLogfile();
  if (!log.ok()) return log.status();
  // Declared before the run, so the file is removed on success and failure alike.
  RemoveOnExit cleanup(*log);
  FfmpegCmd cmd = build(*log);
  Status st = execFfmpegCmd(cmd);
  // execFfmpegCmd has already logged the failure; this second entry says which step it belonged
  // to.
  if (!st.ok()) kvlog::Error(failureMsg, {{"error", st}});
  return st;
}

}  // namespace

std::string Converter::Dir() const { return WorkDirOr(workDir); }
std::string Converter::InDir(const std::string& name) const { return JoinPath(Dir(), name); }

// The input name is used as given, while the output goes into the job's folder. The buffer is four
// times the video rate: 2000 gives "-b:v 2000k -bufsize 8000k".
FfmpegCmd Converter::OnePass(const std::string& passlog) const {
  const uint64_t k = videoKilobitRate;
  std::string out = InDir(outputFilenamePrefix + ".mp4");
  if (configs::CONFIG.Ffmpegparas.UseGPU)
    return FormatCommand(kOnePassGPU, {Plain("ffmpeg"), Quoted(inputFilename), Quoted(passlog),
                                       Plain(Num(k)), Plain(Num(4 * k)), Plain(videoScale),
                                       Plain(Num(audioKilobitRate)), Quoted(out)});
  return FormatCommand(kOnePassCPU,
                       {Plain("ffmpeg"), Quoted(inputFilename), Quoted(passlog), Plain(Num(k)),
                        Plain(Num(4 * k)), Plain(videoScale),
                        Plain(Num(configs::TASK_PARAS.ThreadPerTask)), Plain(Num(audioKilobitRate)),
                        Quoted(out)});
}

// Transcodes straight from the source into a playlist and segments, for jobs that want HLS without
// an MP4.
FfmpegCmd Converter::m3u8(const std::string& passlog) const {
  const uint64_t k = videoKilobitRate;
  // The whole playlist path, ".m3u8" included, is one value.
  std::string playlist = InDir(outputFilenamePrefix) + ".m3u8";
  if (configs::CONFIG.Ffmpegparas.UseGPU)
    return FormatCommand(kM3u8GPU, {Plain("ffmpeg"), Quoted(inputFilename), Quoted(passlog),
                                    Plain(Num(k)), Plain(Num(4 * k)), Plain(videoScale),
                                    Plain(Num(audioKilobitRate)), Plain(Num(hlsTime)),
                                    Quoted(playlist)});
  return FormatCommand(kM3u8CPU,
                       {Plain("ffmpeg"), Quoted(inputFilename), Quoted(passlog), Plain(Num(k)),
                        Plain(Num(4 * k)), Plain(videoScale),
                        Plain(Num(configs::TASK_PARAS.ThreadPerTask)), Plain(Num(audioKilobitRate)),
                        Plain(Num(hlsTime)), Quoted(playlist)});
}

// Reads the MP4 this job has made, so convertVideo must have succeeded and Transcode must have
// stored its name in videoOutputFilename.
FfmpegCmd Converter::seg_m3u8(const std::string& passlog) const {
  return SegmentCommand(InDir(videoOutputFilename), passlog, Dir(), outputFilenamePrefix, hlsTime);
}

// The pictures are named like clip_1.jpg. takeScreenshot collects them by the same "_" and ".jpg",
// so both places must change together.
FfmpegCmd Converter::ScreenshotCmd() const {
  return FormatCommand(kScreenshot, {Plain("ffmpeg"), Quoted(inputFilename),
                                     Plain(Num(screenshotInterval)),
                                     Quoted(InDir(outputFilenamePrefix) + "_%d.jpg")});
}

Result<std::string> Converter::takeScreenshot() {
  FfmpegCmd cmd = ScreenshotCmd();
  std::cout << cmd.text << std::endl;
  Status st = execFfmpegCmd(cmd);
  if (!st.ok()) {
    kvlog::Error("Error during screenshoting.", {{"error", st}});
    return st;
  }
  return tarFiles(Dir(), {FileMatch{outputFilenamePrefix + "_", ".jpg", true}}, "screenshots",
                  false, outputFilenamePrefix);
}

// Returns the path of the MP4 itself, unlike the screenshot and HLS steps, which return what
// tarFiles gives them.
Result<std::string> Converter::convertVideo() {
  Status st = RunWithPasslog([&](const std::string& log) { return OnePass(log); },
                             "Error during the single video transcoding");
  if (!st.ok()) return st;
  return InDir(outputFilenamePrefix + ".mp4");
}

Result<std::string> Converter::convertHLS() {
  Status st = RunWithPasslog([&](const std::string& log) { return m3u8(log); },
                             "Error during m3u8 convert.");
  if (!st.ok()) return st;
  return PackSet(Dir(), outputFilenamePrefix);
}

Result<std::string> Converter::segmentHLS() {
  Status st = RunWithPasslog([&](const std::string& log) { return seg_m3u8(log); },
                             "Error during m3u8 convert.");
  if (!st.ok()) return st;
  return PackSet(Dir(), outputFilenamePrefix);
}

Status Converter::Transcode() {
  // Remembered before the next line may overwrite the flag, because it later decides whether the
  // tar outlives the push.
  const bool hlsAsked = withHLS;
  if (withPush) withHLS = true;  // a push always needs the HLS tar

  if (withScreenshots) {
    auto r = takeScreenshot();
    if (!r.ok()) return r.status();
    // Only the base name is kept, so code that needs the file has to join it with the folder
    // again, as InDir does for the push.
    screenshotsOutputFilename = BaseName(*r);
  }
  if (withVideo) {
    auto r = convertVideo();
    if (!r.ok()) return r.status();
    videoOutputFilename = BaseName(*r);
  }
  if (withHLS) {
    // With an MP4 at hand, cutting it avoids a second encoding. This relies on the video step
    // above having run first.
    auto r = withVideo ? segmentHLS() : convertHLS();
    if (!r.ok()) return r.status();
    hlsOutputFilename = BaseName(*r);
  }
  if (withPush) {
    std::string tarPath = InDir(hlsOutputFilename);
    // An empty path disarms the guard, so a tar the caller asked for stays. One made just for the
    // push is deleted on leaving this block, whether or not the push succeeded, though
    // hlsOutputFilename still holds its name.
    RemoveOnExit dropTar(hlsAsked ? std::string() : tarPath);
    Status st = PushHLS(tarPath, pushAddress);
    if (!st.ok()) {
      kvlog::Error("Error pushing HLS stream.", {{"error", st}, {"address", pushAddress}});
      return ERR_PUSH_STREAM;
    }
  }
  return {};
}

std::string Segmenter::Dir() const { return WorkDirOr(workDir); }

// Here the input is the caller's own path and is not joined with the folder, unlike in
// Converter::seg_m3u8.
FfmpegCmd Segmenter::seg_m3u8(const std::string& passlog) const {
  return SegmentCommand(inputFilename, passlog, Dir(), outputFilenamePrefix, hlsTime);
}

Result<std::string> Segmenter::segmentHLS() {
  Status st = RunWithPasslog([&](const std::string& log) { return seg_m3u8(log); },
                             "Error during m3u8 convert.");
  if (!st.ok()) return st;
  return PackSet(Dir(), outputFilenamePrefix);
}

Status Segmenter::Segment() {
  auto r = segmentHLS();
  if (!r.ok()) return r.status();
  hlsOutputFilename = BaseName(*r);
  if (withPush) {
    // Deletes the tar after the push, successful or not, unless keepVideo is set. Without a push
    // this block is skipped and the tar remains.
    RemoveOnExit dropTar(keepVideo ? std::string() : *r);
    Status st = PushHLS(*r, pushAddress);
    if (!st.ok()) {
      kvlog::Error("Error pushing HLS stream.", {{"error", st}, {"address", pushAddress}});
      return ERR_PUSH_STREAM;
    }
  }
  return {};
}

}  // namespace ffmpeg
