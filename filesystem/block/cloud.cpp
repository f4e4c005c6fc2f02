// The cloud's block server: check, fetch and send one block.
#include <fmt/format.h>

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

// Reads at most `limit` bytes of an open body; `over` is set when there was more. `hint` (a
// stated length, 0 when none) only sizes the room reserved at first: nothing past limit + 1
// is ever held. The room is filled piece by piece, straight from the body; `running`, when
// given, hashes each piece as it arrives (while the rest is still on its way).
utils::Result<std::string> ReadLimited(utils::Reader& r, size_t limit, bool& over, size_t hint = 0,
                                       utils::FileHash* running = nullptr) {
  constexpr size_t kPiece = size_t(1) << 18;
  std::string out;
  over = false;
  if (hint > 0) out.reserve(std::min(hint, limit) + 1);
  size_t have = 0;
  for (;;) {
    out.resize(std::min(have + kPiece, limit + 1));
    auto n = r.Read(out.data() + have, out.size() - have);
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    if (running && have + *n <= limit) running->Write(std::string_view(out.data() + have, *n));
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

// The response's stated body length, 0 when absent or not a plain number.
size_t StatedLength(const utils::WebPage& wp) {
  const std::string v = wp.RespHeader.Get("Content-Length");
  if (v.empty() || v.size() > 18) return 0;
  size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + size_t(c - '0');
  }
  return n;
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
  if (TrimSpace(BlockHash).empty()) return utils::Status::Error("block hash can not be empty.");
  utils::WebPage wp;
  wp.Url = BlockServer(cons::API.BLOCK_DOWNLOAD) + "?blockHash=" + QueryEscape(BlockHash) +
           "&compression=" + (compression ? "true" : "false");
  wp.Method = "GET";
  wp.SetHeader("xtoken", config::CONFIGS.ZorvCloud.XToken);
  if (utils::Status s = wp.DoRequestFile(); !s.ok()) return s;
  struct Closer {
    utils::WebPage& wp;
    ~Closer() {
      if (wp.RespReader) (void)wp.RespReader->Close();
    }
  } closer{wp};
  if (wp.StatusCode >= 300) return utils::Status::Errorf("Download block failed,status: {}", wp.StatusCode);
  // Nothing from outside is held beyond one block's size (plus the gzip slack on the wire).
  const size_t wireLimit = size_t(kMaxBlockSize) + (compression ? kGzipSlack : 0);
  bool over = false;
  // Plain content is hashed while it arrives; compressed content once it is unpacked.
  utils::FileHash running;
  auto body = ReadLimited(*wp.RespReader, wireLimit, over, StatedLength(wp), compression ? nullptr : &running);
  if (!body.ok()) return body.status();
  if (over)
    return utils::Status::Errorf("Download block failed: block {} from the block server exceeds {} bytes",
                                 BlockHash, kMaxBlockSize);
  std::string content, hash;
  if (compression) {
    auto d = GunzipLimited(*body, size_t(kMaxBlockSize));
    if (!d.ok()) return d.status();
    content = std::move(*d);
    hash = utils::CalcBlockHash(content);
  } else {
    content = std::move(*body);
    hash = running.Sum();  // the same content hash as CalcBlockHash of the whole body
  }
  // Only content that is what its name says may enter the store.
  if (hash != BlockHash)
    return utils::Status::Errorf("block check failed: content from the block server does not match block {}",
                                 BlockHash);
  Buffer = std::move(content);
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
