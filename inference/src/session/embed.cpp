// Text embedding (mean of the token-embedding rows) and the transcription
// placeholder: neither runs a layer.
#include "multimodal/multimodal.h"
#include "session/session.h"

namespace vemo {

Result<std::vector<float>> Session::embed_text(std::string_view text) const {
  const std::uint64_t h = config.hidden_size;
  const std::uint64_t vocab = config.vocab_size;
  const std::vector<std::uint32_t> ids = encode_text(text);
  // Every row is checked before anything is allocated: a vocabulary of 0
  // reduces no id, and a row past the table's end cannot be read (nor can a
  // hidden size larger than the table be held).
  if (vocab == 0) return fail(ErrorKind::Format, "embedding needs a vocabulary of at least 1");
  const std::uint64_t table_rows = h == 0 ? UINT64_MAX : weights.embedding.len() / h;
  for (const std::uint32_t id : ids) {
    const std::uint64_t row = id % vocab;
    if (row >= table_rows) {
      return fail(ErrorKind::Format, cat("embedding row ", row, " of token ", id,
                                         " lies beyond the ", table_rows, " rows of the table"));
    }
  }
  std::vector<float> acc(h, 0.0f);
  for (const std::uint32_t id : ids) {
    const float* r = weights.embedding.data->data() + (id % vocab) * h;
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
