// Configuration of the transcoding service: one TOML file, no defaults. A key the records do
// not name is ignored, a missing key leaves its value zero, empty or false, and a value of the
// wrong type fails the whole file.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "utils/status.h"

namespace configs {

struct ServerConfig {
  int64_t Port = 0;
  bool Debug = false;
  std::string WorkDir;
};

struct FfmpegConversion {
  std::string Scale;
  uint64_t VideoKilobitRate = 0;
  uint64_t AudioKilobitRate = 0;
};

struct FfmpegConfig {
  std::map<std::string, FfmpegConversion> Conversions;  // keyed by the request's "type"
};

struct FFMpegParas {
  std::string AudioCodec;  // read and not used: the commands always name "aac"
  int64_t ReservedThreads = 0;
  int64_t MaxFFmpegTasks = 0;
  int64_t ScreenshotInterval = 0;
  bool UseGPU = false;
};

struct HLSConfig {
  bool HLSOn = false;
  std::string HLSLocation;
};

struct TransServerConfig {
  bool TransServerOn = false;
};

struct Config {
  ServerConfig Server;
  FfmpegConfig Ffmpeg;
  FFMpegParas Ffmpegparas;
  HLSConfig HlsConfig;
  TransServerConfig TransConfig;
};

struct TaskParas {
  int64_t ThreadPerTask = 0;  // "-threads" of the libx264 commands
};

// Written only during start-up, read-only once the HTTP server accepts requests.
extern Config CONFIG;
extern TaskParas TASK_PARAS;

// Reads and decodes one configuration file.
utils::Result<Config> DecodeFile(const std::string& path);
// Decodes configuration text (the file's content).
utils::Result<Config> DecodeText(std::string_view text);

}  // namespace configs
