// The cloud's block server: check, fetch and send one block.
#include <fmt/format.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "cons/cons.h"
#include "filesystem/block/block.h"
#include "filesystem/block/gunzip.h"
#include "utils/codec.h"
#include "utils/hash.h"
#include "utils/strings.h"
#include "utils/webpage.h"

namespace block {

namespace {

using utils::QueryEscape;

std::string BlockServer(std::string_view path) {
  return config::CONFIGS.ZorvCloud.BlockServer + std::string(path);
}

// Reads at most `limit` bytes of an open body; `over` is set when there was more. Nothing
// past limit + 1 is ever held.
utils::Result<std::string> ReadLimited(utils::Reader& r, size_t limit, bool& over) {
  constexpr size_t kPiece = size_t(1) << 18;
  std::string out;
  over = false;
  size_t have = 0;
  for (;;) {
    out.resize(std::min(have + kPiece, limit + 1));
    auto n = r.Read(out.data() + have, out.size() - have);
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    have += *n;
    if (have > limit) {
      out.resize(limit);
      over = true;
      return out;
    }
  }
  out.resize(have);
  return out;
}

// A body read from a block held elsewhere (no copy of up to 4 MiB).
class ViewReader : public utils::Reader {
 public:
  explicit ViewReader(std::string_view v) : v_(v) {}
  utils::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, v_.size());
    std::memcpy(buf, v_.data(), k);
    v_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view v_;
};

// A compressed block may be a little larger than its content (stored deflate blocks and
// several member headers): the wire body may pass 4 MiB by this much.
constexpr size_t kGzipSlack = 64 * 1024;
// What is kept of an error reply for the message.
constexpr size_t kErrorBodyLimit = 64 * 1024;

}  // namespace

utils::Result<bool> Block::IsUploaded() {
  if (TrimSpace(BlockHash).empty()) return utils::Status::Error("block hash can not be empty.");
  utils::WebPage wp;
  wp.Url = BlockServer(cons::API.BLOCK_CHECK);
  wp.Method = "POST";
  wp.BodyType = "application/x-www-form-urlencoded";
  wp.SetHeader("xtoken", config::CONFIGS.ZorvCloud.XToken);
  wp.Body = std::make_shared<utils::StringReader>("blockHash=" + QueryEscape(BlockHash));
  if (utils::Status s = wp.DoRequest(); !s.ok()) return s;
  if (wp.StatusCode >= 300)
    return utils::Status::Errorf("check block failed, status: {},msg: {}", wp.StatusCode, wp.RespBody);
  auto env = cons::ParseResponse(wp.RespBody);
  if (!env.ok()) return env.status();
  const nlohmann::json& data = env->Data;
  if (data.is_null()) return false;
  if (!data.is_object())
    return utils::Status::Errorf("invalid block check reply: \"data\" is a {}, not an object of booleans",
                                 data.type_name());
  for (auto it = data.begin(); it != data.end(); ++it)
    if (!it.value().is_boolean() && !it.value().is_null())
      return utils::Status::Errorf("invalid block check reply: \"data\" entry {} is a {}, not a boolean",
                                   it.key(), it.value().type_name());
  auto it = data.find(BlockHash);
  if (it == data.end() || it->is_null()) return false;
  return it->get<bool>();
}

utils::Status Block::DownloadFromCloud(bool compression) {
  std::string room;
  return DownloadFromCloudInto(compression, room);
}

utils::Status Block::DownloadFromCloudInto(bool compression, std::string& room,
                                            const std::function<void()>& received) {
  if (TrimSpace(BlockHash).empty()) return utils::Status::Error("block hash can not be empty.");
  utils::WebPage wp;
  wp.Url = BlockServer(cons::API.BLOCK_DOWNLOAD) + "?blockHash=" + QueryEscape(BlockHash) +
           "&compression=" + (compression ? "true" : "false");
  wp.Method = "GET";
  wp.SetHeader("xtoken", config::CONFIGS.ZorvCloud.XToken);
  // Nothing from outside is held beyond one block's size (plus the gzip slack on the wire).
  const size_t wireLimit = size_t(kMaxBlockSize) + (compression ? kGzipSlack : 0);
  // The body lands straight in `room` as curl receives it (no thread or pipe in between, no
  // copy held elsewhere), and plain content is hashed in its two lanes while the rest is still
  // on its way. A room kept from an earlier block is reused as it is: no fresh 4 MiB per block.
  room.clear();
  // Room for a whole block at once, so that the content never moves while it is hashed:
  // blocks are 4 MiB but for a file's last one, and pages that a smaller block never
  // touches cost nothing.
  if (room.capacity() < size_t(kMaxBlockSize)) room.reserve(size_t(kMaxBlockSize));
  bool over = false;
  std::optional<utils::TwoLaneHash> running;
  if (!compression && !received) running.emplace(room.data());
  wp.BodySink = [&](int status, std::string_view piece) -> utils::Status {
    if (status >= 300) return utils::OkStatus();  // the status is the whole answer
    if (room.size() + piece.size() > wireLimit) {
      over = true;
      return utils::Status::Error("block too large");
    }
    if (room.size() + piece.size() > room.capacity()) room.reserve(wireLimit);  // gzip slack only
    room.append(piece);
    if (running) running->Add(std::string_view(room.data() + room.size() - piece.size(), piece.size()));
    return utils::OkStatus();
  };
  utils::Status st = wp.DoRequest();
  if (received) received();
  if (over)
    return utils::Status::Errorf("Download block failed: block {} from the block server exceeds {} bytes",
                                 BlockHash, kMaxBlockSize);
  if (!st.ok()) return st;
  if (wp.StatusCode >= 300) return utils::Status::Errorf("Download block failed,status: {}", wp.StatusCode);
  std::string hash;
  if (compression) {
    auto d = GunzipLimited(room, size_t(kMaxBlockSize));
    if (!d.ok()) return d.status();
    room = std::move(*d);
    hash = utils::CalcBlockHash(room);
  } else if (running) {
    hash = running->Sum();  // the same content hash as CalcBlockHash of the whole body
  } else {
    hash = utils::CalcBlockHash(room);
  }
  // Only content that is what its name says may enter the store.
  if (hash != BlockHash)
    return utils::Status::Errorf("block check failed: content from the block server does not match block {}",
                                 BlockHash);
  Buffer.swap(room);
  BlockSize = int64_t(Buffer.size());
  return utils::OkStatus();
}

utils::Status Block::UploadToCloud(bool compression) {
  std::shared_ptr<utils::Reader> part;
  std::string gz;
  if (compression) {
    auto g = utils::GZEncode(Buffer);
    if (!g.ok()) return g.status();
    gz = std::move(*g);
    part = std::make_shared<ViewReader>(gz);
  } else {
    part = std::make_shared<ViewReader>(Buffer);
  }
  utils::WebPage wp;
  wp.Url = BlockServer(cons::API.BLOCK_UPLOAD);
  wp.Method = "POST";
  wp.SetHeader("xtoken", config::CONFIGS.ZorvCloud.XToken);
  wp.Fields = {{"blockHash", BlockHash},
               {"blockSize", std::to_string(BlockSize)},
               {"compression", compression ? "true" : "false"}};
  wp.File = part;
  wp.FieldName = "block";
  wp.FileName = "block";
  utils::Status st = wp.PostFile();
  std::string body;
  if (wp.RespReader) {
    bool over = false;
    auto b = ReadLimited(*wp.RespReader, kErrorBodyLimit, over);
    if (b.ok()) body = std::move(*b);
    (void)wp.RespReader->Close();
  }
  if (!st.ok()) return st;
  if (wp.StatusCode >= 300)
    return utils::Status::Errorf("Block upload failed,status: {},msg: {}", wp.StatusCode, body);
  return utils::OkStatus();
}

}  // namespace block
