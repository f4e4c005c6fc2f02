// The HLS routes on the service's own HLS location: "/hls_push" (unpack a pushed tar),
// "/hls_trans_push" (segment an MP4 upload into it), "/hls_remove", "/hls_check_push".
#pragma once

#include <string>
#include <vector>

#include "brellmox/server.h"
#include "brellmox/transcode.h"
#include "utils/json.h"

namespace brellmox {

struct PushReply {
  std::string M3U8Filename;
  std::string SubLocation;
  template <class F>
  void JsonFields(F& f) const {
    f("m3u8_filename", M3U8Filename);
    f("sub_location", SubLocation);
  }
};

struct RemoveReply {
  std::vector<std::string> Deleted;
  std::vector<std::string> ToDelete;
  template <class F>
  void JsonFields(F& f) const {
    f("deleted", Deleted);
    f("to_delete", ToDelete);
  }
};

struct IsPushedRet {
  bool HasPushed = false;
  bool MissingM3U8 = false;
  utils::NullableList<std::string> MissingFiles;
  template <class F>
  void JsonFields(F& f) const {
    f("has_pushed", HasPushed);
    f("missing_m3u8", MissingM3U8);
    f("missing_files", MissingFiles);
  }
};

HandlerFunc PushHLSTar();
HandlerFunc TranscodeToHLS(const Conversions& conversions);
HandlerFunc RemoveHLS();
HandlerFunc CheckHLSPush();

// The uploaded file's name after its last "/" or "\".
std::string UploadName(const std::string& filename);

}  // namespace brellmox
