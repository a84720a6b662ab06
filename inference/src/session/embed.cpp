// Text embedding (mean of the token-embedding rows) and the transcription
// placeholder: neither runs a layer.
#include "multimodal/multimodal.h"
#include "session/session.h"

namespace vemo {

Result<std::vector<float>> Session::embed_text(std::string_view text) const {
  const std::uint64_t h = config.hidden_size;
  const std::uint64_t vocab = config.vocab_size;
  const std::vector<std::uint32_t> ids = encode_text(text);
  const std::uint64_t table = weights.embedding.len();
  std::vector<float> acc(h, 0.0f);
  for (const std::uint32_t id : ids) {
    // A vocabulary of 0 reduces no id; a row past the table's end cannot be read.
    if (vocab == 0) return fail(ErrorKind::Format, "embedding needs a vocabulary of at least 1");
    const std::uint64_t row = id % vocab;
    if (h != 0 && row >= table / h) {
      return fail(ErrorKind::Format, cat("embedding row ", row, " of token ", id,
                                         " lies beyond the ", table / h, " rows of the table"));
    }
    const float* r = weights.embedding.data->data() + row * h;
    for (std::uint64_t j = 0; j < h; ++j) acc[j] = acc[j] + r[j];
  }
  const float inv = 1.0f / static_cast<float>(ids.size());
  for (float& v : acc) v = v * inv;
  return acc;
}

Result<std::string> Session::transcribe_pcm16le(std::span<const std::uint8_t> pcm) const {
  return multimodal::asr_transcribe_pcm16le(pcm, static_cast<std::uint32_t>(config.vocab_size));
}

}  // namespace vemo
