/*
 * Assembles a meta server request from the configured base address, the token header and a reader
 * over the body; nothing is sent until the caller runs DoRequest.
 */
#include "filesystem/meta/cloudsync.h"

#include <memory>

#include "config/config.h"
#include "utils/files.h"

namespace meta::detail {

utils::WebPage CloudPost(std::string_view path, std::string body) {
  utils::WebPage wp;
  wp.Url = config::CONFIGS.ZorvCloud.MetaServer + std::string(path);
  wp.Method = "POST";
  wp.BodyType = "application/json";
  wp.SetHeader("xtoken", config::CONFIGS.ZorvCloud.XToken);
  wp.Body = std::make_shared<utils::StringReader>(std::move(body));
  return wp;
}

}  // namespace meta::detail
