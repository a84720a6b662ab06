// Speech input. Transcription is a placeholder: it validates 16-bit PCM and
// names the first samples as pseudo-tokens; no model weight is involved.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "error/error.h"

namespace vemo::multimodal {

// "t{n}" for each of the first 32 samples (little-endian, signed), n being the
// sample's magnitude modulo max(vocab_size, 1), joined by single spaces.
// Errors: InvalidParam (fewer than 2 bytes), Format (an odd byte count).
Result<std::string> asr_transcribe_pcm16le(std::span<const std::uint8_t> pcm,
                                           std::uint32_t vocab_size);

}  // namespace vemo::multimodal
