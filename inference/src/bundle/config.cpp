#include "bundle/config.h"

namespace vemo {

std::expected<ModelConfig, std::string> ModelConfig::deserialize(std::string_view) {
  return std::unexpected(std::string("not implemented at line 1 column 0"));
}

std::expected<BundleConfig, std::string> BundleConfig::deserialize(std::string_view) {
  return std::unexpected(std::string("not implemented at line 1 column 0"));
}

}  // namespace vemo
