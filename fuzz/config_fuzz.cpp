// config.json text through both readers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bundle/config.h"

// The same bytes go to both readers; results are discarded, so only crashes and sanitizer reports
// count.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vemo::BundleConfig::deserialize(text);
  (void)vemo::ModelConfig::deserialize(text);
  return 0;
}
