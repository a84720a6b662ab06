// A whole bundle cut from the input through session building and, when it
// builds, a short generation, an embedding and a transcription.
// Input: [model byte][len][config.json][len][weight.bin][tokenizer.json...];
// an empty tokenizer part means no tokenizer.json.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_input.h"
#include "session/session.h"

namespace {

// One directory per process, made on the first call and reused by every input; the pid in its name
// keeps parallel fuzzing processes apart.
const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("vemo-fuzz-bundle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Truncating makes each input replace the previous file completely.
void put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vemo::fuzz::Parts in(data, size);
  const auto& rows = vemo::session::MODEL_REGISTRY;
  // Taking the byte modulo the registry size maps every byte to a registered id.
  const std::string id(rows[in.byte() % rows.size()].id);
  const auto config = in.next();
  const auto weight = in.next();
  const auto tokenizer = in.rest();
  const auto& dir = work_dir();
  put(dir / "config.json", config);
  put(dir / "weight.bin", weight);
  std::error_code ec;
  // Removing it first keeps a previous input's tokenizer from remaining when this input's part is
  // empty; ec absorbs the error for a missing file.
  std::filesystem::remove(dir / "tokenizer.json", ec);
  if (!tokenizer.empty()) put(dir / "tokenizer.json", tokenizer);

  vemo::SessionBuilder b = vemo::SessionBuilder::create();
  b.model_id = id;
  b.path = dir;
  b.compute = vemo::compute::ComputeMode::Cpu;
  auto s = std::move(b).build();
  // Only a session that builds goes on to the calls; every result below is discarded.
  if (!s) return 0;
  const std::vector<vemo::ChatTurn> turns = {{"user", "hi"}};
  const auto prompt = s->encode_chat(turns);
  (void)s->generate(prompt, vemo::GenerateParams{.max_tokens = 3});
  // Raw token ids 0 and 5, passed without chat encoding.
  const std::uint32_t pair[2] = {0, 5};
  (void)s->generate(pair, vemo::GenerateParams{.max_tokens = 2});
  (void)s->embed_text("hello");
  // Four bytes are two 16-bit little-endian samples, 1 and -1.
  const std::uint8_t pcm[4] = {1, 0, 0xFF, 0xFF};
  (void)s->transcribe_pcm16le(pcm);
  return 0;
}
