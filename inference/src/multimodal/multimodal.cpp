/*
 * Turns 16-bit PCM into a token string without any model weights. It reads at most 32 samples and
 * writes each sample's magnitude modulo the vocabulary size.
 */
#include "multimodal/multimodal.h"

#include <algorithm>

namespace vemo::multimodal {

Result<std::string> asr_transcribe_pcm16le(std::span<const std::uint8_t> pcm,
                                           std::uint32_t vocab_size) {
  if (pcm.size() < 2) return fail(ErrorKind::InvalidParam, "pcm too short");
  if (pcm.size() % 2 != 0) return fail(ErrorKind::Format, "pcm16 length must be even");
  const std::size_t samples = std::min<std::size_t>(32, pcm.size() / 2);
  // A vocab_size of 0 becomes 1, so every token is "t0" rather than a division by zero.
  const std::uint32_t modulus = std::max<std::uint32_t>(vocab_size, 1);
  std::string text;
  for (std::size_t i = 0; i < samples; ++i) {
    // For example, bytes 0x00 0x80 give 0x8000, which is -32768 and then magnitude 32768, and with
    // vocab 1000 that is "t768".
    const auto sample = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(pcm[2 * i] | (static_cast<std::uint16_t>(pcm[2 * i + 1]) << 8)));
    // Widened first, so that -32768 gives 32768.
    const std::int32_t wide = sample;
    const auto magnitude = static_cast<std::uint32_t>(wide < 0 ? -wide : wide);
    if (i != 0) text += ' ';
    text += cat("t", magnitude % modulus);
  }
  return text;
}

}  // namespace vemo::multimodal
