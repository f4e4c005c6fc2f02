// One block job of a transfer manager, shared by the upload and download managers: made by a
// file worker, passed through the block queue and the report queue, dropped after its report.
#pragma once

#include <memory>
#include <string>

#include "filesystem/block/block.h"

namespace filesystem {

struct BlockModel {
  std::string FileHash;                       // the file the block belongs to
  std::shared_ptr<block::Block> BlockContent;  // hash (and, once loaded or fetched, the bytes)
  bool UploadStatus = false;                   // upload job: the block server holds the block
  bool DownloadStatus = false;                 // download job: the block is stored here
  bool Compression = false;                    // the block travels gzip-compressed

  // "<file hash>::<block hash>": the key of the block managers' key sets.
  std::string Key() const;
};

using BlockModelPtr = std::shared_ptr<BlockModel>;

// A job for `blockHash` of `fileHash` with nothing loaded yet.
BlockModelPtr NewBlockModel(const std::string& fileHash, const std::string& blockHash,
                            bool compression);

}  // namespace filesystem
