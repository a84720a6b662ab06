// Tokenizer loading and encoding on the two real tokenizer files: load time
// of each file (part of every model load) and encode throughput on a 100 KB
// English text assembled from the reference texts. Peak resident memory of
// the process is reported with each result. One more encode runs a split
// pattern over the thousands of pieces an earlier pre-tokenizer cut, a
// cost that must stay linear in their number.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tokenizer/engine.h"

namespace vemo::tokenizer {
namespace {

std::filesystem::path fixture(const std::string& name, const std::string& file) {
  return std::filesystem::path(VEMO_FIXTURES_DIR) / "tokenizers" / name / file;
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// The plain English lines of the golden file (ASCII, no markup), repeated
// until the text reaches 100 KB.
std::string english_text(const std::string& name) {
  std::ifstream in(fixture(name, "golden.jsonl"));
  std::string line, text;
  std::vector<std::string> lines;
  while (std::getline(in, line)) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("text")) continue;
    const auto t = j["text"].get<std::string>();
    bool plain = t.size() > 8 && t.find('<') == std::string::npos;
    for (unsigned char ch : t) plain = plain && ch < 0x80 && (ch >= 0x20 || ch == '\n');
    if (plain) lines.push_back(t);
  }
  while (!lines.empty() && text.size() < 100 * 1024) {
    for (const auto& l : lines) {
      text += l;
      text += text.size() % 3 == 0 ? "\n" : " ";
    }
  }
  return text;
}

void load(benchmark::State& state, const std::string& name) {
  const auto path = fixture(name, "tokenizer.json");
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("fixture folder absent");
    return;
  }
  for (auto _ : state) {
    auto tok = Tokenizer::from_file(path);
    if (!tok) {
      state.SkipWithError(tok.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(tok->vocab_size());
  }
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

// The timed loop of the encode benchmarks: bytes per second and the tokens
// of one encoding. False (the benchmark skipped) when encoding fails.
bool encode_text(benchmark::State& state, const Tokenizer& tok, const std::string& text) {
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto ids = tok.encode(text);
    if (!ids) {
      state.SkipWithError(ids.error().c_str());
      return false;
    }
    tokens = ids->size();
    benchmark::DoNotOptimize(ids->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  return true;
}

void encode(benchmark::State& state, const std::string& name) {
  const auto path = fixture(name, "tokenizer.json");
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("fixture folder absent");
    return;
  }
  auto tok = Tokenizer::from_file(path);
  if (!tok) {
    state.SkipWithError(tok.error().c_str());
    return;
  }
  const std::string text = english_text(name);
  if (!encode_text(state, *tok, text)) return;
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

// Words cut at whitespace first, then split into letter, digit and other
// runs: the split sees one piece per word. The model knows only the
// printable ASCII characters, so its part of the cost stays small.
void encode_split_after_split(benchmark::State& state) {
  nlohmann::json vocab = nlohmann::json::object();
  for (char ch = 0x21; ch < 0x7F; ++ch) vocab[std::string(1, ch)] = vocab.size();
  const nlohmann::json doc = {
      {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "WhitespaceSplit"}},
          {{"type", "Split"},
           {"pattern", {{"Regex", R"(\p{L}+|\p{N}+|[^\s\p{L}\p{N}]+)"}}},
           {"behavior", "Isolated"},
           {"invert", false}}}}}}};
  auto tok = Tokenizer::from_json(doc.dump());
  if (!tok) {
    state.SkipWithError(tok.error().c_str());
    return;
  }
  std::string text;
  for (int k = 0; text.size() < static_cast<std::size_t>(state.range(0)); ++k) {
    text += "word" + std::to_string(k % 97) + (k % 5 == 0 ? ", " : " ");
  }
  encode_text(state, *tok, text);
}

BENCHMARK_CAPTURE(load, qwen3, std::string("qwen3"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(load, gemma3, std::string("gemma3"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(encode, qwen3, std::string("qwen3"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(encode, gemma3, std::string("gemma3"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(encode_split_after_split)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vemo::tokenizer
