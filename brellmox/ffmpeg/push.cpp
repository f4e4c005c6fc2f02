#include "brellmox/ffmpeg/push.h"

#include "brellmox/ffmpeg/hls.h"
#include "brellmox/ffmpeg/tar.h"
#include "utils/webpage.h"

namespace ffmpeg {

using utils::Status;

Status PushHLS(const std::string& tarPath, const std::string& address) {
  if (!CheckTarFile(tarPath)) return Status::Errorf("bad tar file: {}", tarPath);
  if (HasPrefix(address, "http://") || HasPrefix(address, "https://")) {
    // Streamed from the file while the request goes out: no time-out, redirects followed,
    // certificates checked.
    utils::WebPage wp;
    wp.Url = address;
    wp.Method = "POST";
    Status st = wp.PostMultiform({{"input", tarPath}});
    if (!st.ok()) return st;
    // The receiver refused the set: the push did not happen.
    if (wp.StatusCode > 299)
      return Status::Errorf("push to {} answered status {}", address, wp.Status);
    return {};
  }
  if (CheckHLSPath(address)) return PushHLSToLocal(address, tarPath);
  return Status::Errorf("not a valid local HLS push path: {}", address);
}

}  // namespace ffmpeg
