// Text helpers of the GPU back end for bytes that come from outside (runtime
// error strings, nvidia-smi output): lossy UTF-8 and white-space trimming.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vemo::cuda_rt::detail {

// Valid UTF-8 is kept; each maximal ill-formed subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode White_Space code points at both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// The GPU name in nvidia-smi's standard output: the first line, decoded
// lossily and trimmed; nothing when that is empty.
std::optional<std::string> smi_first_name(std::string_view stdout_bytes);

}  // namespace vemo::cuda_rt::detail
