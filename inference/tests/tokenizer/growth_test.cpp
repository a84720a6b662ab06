// A tokenizer.json cannot make the engine allocate without bound: stages that
// would multiply the text fail fast and small, at load, in encode and in
// decode, while real growth (a space turned into a marker, bytes into
// characters, compatibility expansions) stays well inside the limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tiny.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/text.h"
#include "tokenizer/tokenizer.h"

namespace vemo::tokenizer {
namespace {

using testing::json;
using testing::Tiny;
using Ids = std::vector<std::uint32_t>;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// A hostile run passes when it fails with its resident size growing less
// than this much. AddressSanitizer keeps freed blocks in quarantine (a
// quarter of a gibibyte by default), so its runs are measured more loosely.
// How long a run takes is left to the benchmarks: shared machines and
// sanitizers make any bound on it either loose or flaky.
constexpr long kMaxPeakGrowthKb = (kAddressSanitizer ? 1024 : 64) * 1024;

long status_kb(const char* key, const std::string& file = "/proc/self/status") {
  std::ifstream in(file);
  std::string line;
  const std::string k = key;
  while (std::getline(in, line)) {
    if (line.compare(0, k.size(), k) == 0) return std::atol(line.c_str() + k.size());
  }
  return -1;
}

struct Bounded {
  bool reported = false;  // the child finished and sent its result
  std::string result;
  long peak_growth_kb = -1;  // -1 when the kernel cannot say
};

// Runs `fn` in a child process and reports what it returned and how far its
// resident size rose. The child's address space is held
// to what it has plus 512 MiB, so a run that tries to take the machine's
// memory fails there; under AddressSanitizer, whose shadow memory needs far
// more address space, the child is killed instead once its resident size has
// grown by 2 GiB. A child still running after a minute, far past anything a
// bounded run needs even under sanitizers on a busy machine, is killed too.
Bounded run_bounded(const std::function<std::string()>& fn) {
  const long rss_at_fork = status_kb("VmRSS:");
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (!kAddressSanitizer) {
      const rlim_t limit = static_cast<rlim_t>(status_kb("VmSize:")) * 1024 + (rlim_t{512} << 20);
      const rlimit lim{limit, limit};
      ::setrlimit(RLIMIT_AS, &lim);
    }
    // Resets the peak resident size to the present one.
    bool peak_known = false;
    if (const int fd = ::open("/proc/self/clear_refs", O_WRONLY); fd >= 0) {
      peak_known = ::write(fd, "5", 1) == 1;
      ::close(fd);
    }
    const long rss_before = status_kb("VmRSS:");
    std::string result;
    try {
      result = fn();
    } catch (const std::exception& ex) {
      result = std::string("exception: ") + ex.what();
    }
    const long growth = peak_known ? status_kb("VmHWM:") - rss_before : -1;
    const std::string msg = std::to_string(growth) + "\n" + result;
    for (std::size_t off = 0; off < msg.size();) {
      const ssize_t n = ::write(fds[1], msg.data() + off, msg.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    const long rss = status_kb("VmRSS:", cat("/proc/", pid, "/status"));
    if (std::chrono::steady_clock::now() > deadline || rss > rss_at_fork + (2l << 20)) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Bounded out;
  const std::size_t a = data.find('\n');
  if (!WIFEXITED(status) || a == std::string::npos) return out;
  out.reported = true;
  out.peak_growth_kb = std::atol(data.substr(0, a).c_str());
  out.result = data.substr(a + 1);
  return out;
}

// A Sequence of `steps` Replace steps, each turning "a" into sixteen "a".
json replace_bomb(const char* list, int steps) {
  json seq = json::array();
  for (int k = 0; k < steps; ++k) {
    seq.push_back(
        {{"type", "Replace"}, {"pattern", {{"String", "a"}}}, {"content", std::string(16, 'a')}});
  }
  return {{"type", "Sequence"}, {list, seq}};
}

std::string load_error_of(const std::string& doc) {
  auto tok = Tokenizer::from_json(doc);
  return tok ? std::string("loaded") : tok.error();
}

std::string encode_error_of(const std::string& doc, const std::string& text) {
  auto tok = Tokenizer::from_json(doc);
  if (!tok) return "load failed: " + tok.error();
  auto ids = tok->encode(text);
  return ids ? cat("encoded to ", ids->size(), " ids") : ids.error();
}

std::string decode_error_of(const std::string& doc, const Ids& ids) {
  auto tok = Tokenizer::from_json(doc);
  if (!tok) return "load failed: " + tok.error();
  auto text = tok->decode(ids, false);
  return text ? cat("decoded to ", text->size(), " bytes") : text.error();
}

// Hostile files, each under a few kilobytes of stages, whose text would grow
// exponentially (or by a factor the file sets) without the limit.
TEST(TokenizerGrowth, HostileFilesFailFastAndSmall) {
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string expect;
  };
  std::vector<Case> cases;
  {
    // Normalized added tokens are normalized at load.
    Tiny t({"x"});
    t.doc["normalizer"] = replace_bomb("normalizers", 12);
    t.add_token(500, "a", {{"normalized", true}});
    const std::string doc = t.doc.dump();
    cases.push_back({"load: normalized added token", [doc] { return load_error_of(doc); },
                     "added token \"a\": normalizer Replace would grow the text past 1040 bytes "
                     "(input 1 bytes)"});
  }
  {
    Tiny t({"x"});
    t.doc["normalizer"] = replace_bomb("normalizers", 12);
    const std::string doc = t.doc.dump();
    cases.push_back({"encode: Replace normalizers",
                     [doc] { return encode_error_of(doc, std::string(1000, 'a')); },
                     "normalizer Replace would grow the text past 17024 bytes (input 1000 bytes)"});
  }
  {
    Tiny t({"a"}, false);
    t.doc["decoder"] = replace_bomb("decoders", 12);
    const std::string doc = t.doc.dump();
    cases.push_back({"decode: Replace decoders",
                     [doc] { return decode_error_of(doc, Ids(1000, 0)); },
                     "decoder Replace would grow the text past 17024 bytes (input 1000 bytes)"});
  }
  {
    // Steps that grow by a bounded factor still share the limit with the
    // steps before them: a compatibility ligature of eleven times its bytes,
    // a capital whose lowercase is half as long again, a fixed prefix.
    const json to_ligature = {
        {"type", "Replace"}, {"pattern", {{"String", "a"}}}, {"content", "\xEF\xB7\xBA"}};
    std::string capitals;
    for (int k = 0; k < 7; ++k) capitals += "\xC4\xB0";  // U+0130
    const json to_capitals = {
        {"type", "Replace"}, {"pattern", {{"String", "a"}}}, {"content", capitals}};
    json prepends = json::array();
    for (int k = 0; k < 20; ++k) {
      prepends.push_back({{"type", "Prepend"}, {"prepend", std::string(100, 'p')}});
    }
    struct Step {
      const char* name;
      json normalizer;
      std::size_t text;
      const char* expect;
    };
    for (const Step& st : std::vector<Step>{
             {"NFKC",
              {{"type", "Sequence"}, {"normalizers", {to_ligature, {{"type", "NFKC"}}}}},
              1000,
              "normalizer NFKC would grow the text past 17024 bytes (input 1000 bytes)"},
             {"Lowercase",
              {{"type", "Sequence"}, {"normalizers", {to_capitals, {{"type", "Lowercase"}}}}},
              1000,
              "normalizer Lowercase would grow the text past 17024 bytes (input 1000 bytes)"},
             {"Prepend",
              {{"type", "Sequence"}, {"normalizers", prepends}},
              1,
              "normalizer Prepend would grow the text past 1040 bytes (input 1 bytes)"},
         }) {
      Tiny t({"x"});
      t.doc["normalizer"] = st.normalizer;
      const std::string doc = t.doc.dump();
      const std::string text(st.text, 'a');
      cases.push_back({st.name, [doc, text] { return encode_error_of(doc, text); }, st.expect});
    }
  }
  {
    // Each "a" becomes seven characters that stand for a lone continuation
    // byte, which decodes to a three-byte U+FFFD.
    Tiny t({"a"}, false);
    std::string chars;
    for (int k = 0; k < 7; ++k) chars += "\xC4\xA2";  // U+0122, the byte 0x80
    t.doc["decoder"] = {{"type", "Sequence"},
                        {"decoders",
                         {{{"type", "Replace"}, {"pattern", {{"String", "a"}}}, {"content", chars}},
                          {{"type", "ByteLevel"}}}}};
    const std::string doc = t.doc.dump();
    cases.push_back({"decode: ByteLevel after Replace",
                     [doc] { return decode_error_of(doc, Ids(1000, 0)); },
                     "decoder ByteLevel would grow the text past 17024 bytes (input 1000 bytes)"});
  }
  {
    // Each byte-level step maps the bytes of the characters the one before made.
    Tiny t({"x"});
    json seq = json::array();
    for (int k = 0; k < 40; ++k) {
      seq.push_back({{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}});
    }
    t.doc["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", seq}};
    const std::string doc = t.doc.dump();
    std::string text;
    for (int k = 0; k < 500; ++k) text += "\xC3\xA9";
    cases.push_back({"encode: ByteLevel pre-tokenizers",
                     [doc, text] { return encode_error_of(doc, text); },
                     "pre_tokenizer ByteLevel would grow the text past 17024 bytes (input 1000 "
                     "bytes)"});
  }
  {
    // Cutting every character apart and giving each piece a four-byte marker.
    Tiny t({"x"});
    json seq = json::array();
    for (int k = 0; k < 6; ++k) {
      seq.push_back({{"type", "Split"},
                     {"pattern", {{"Regex", "."}}},
                     {"behavior", "Isolated"},
                     {"invert", false}});
      seq.push_back({{"type", "Metaspace"},
                     {"replacement", "\xF0\x9D\x84\x9E"},
                     {"prepend_scheme", "always"},
                     {"split", false}});
    }
    t.doc["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", seq}};
    const std::string doc = t.doc.dump();
    cases.push_back({"encode: Split and Metaspace in turn",
                     [doc] { return encode_error_of(doc, std::string(1000, 'x')); },
                     "pre_tokenizer Metaspace would grow the text past 17024 bytes (input 1000 "
                     "bytes)"});
  }
  {
    // Every byte of a character past the first falls back to a byte token
    // and carries the prefix.
    Tiny t({"a"});
    for (unsigned b = 0; b < 256; ++b) {
      t.doc["model"]["vocab"][vemo::testing::byte_token(b)] = 1000 + b;
    }
    t.doc["model"]["byte_fallback"] = true;
    t.doc["model"]["continuing_subword_prefix"] = std::string(2000, '#');
    const std::string doc = t.doc.dump();
    cases.push_back(
        {"encode: long continuing-subword prefix", [doc] { return encode_error_of(doc, "ab"); },
         "model BPE: a word of 2 bytes could make 4002 tokens, past the limit of 1056"});
  }
  {
    // Each token stays inside its own limit; two thousand of them would make
    // a trie of a million characters.
    Tiny t({"x"});
    t.doc["normalizer"] = {
        {"type", "Replace"}, {"pattern", {{"String", ""}}}, {"content", std::string(500, 'b')}};
    std::string ch;
    for (char32_t k = 0; k < 2000; ++k) {
      ch.clear();
      append_utf8(ch, 0x4E00 + k);
      t.add_token(1000 + k, ch, {{"normalized", true}});
    }
    const std::string doc = t.doc.dump();
    cases.push_back(
        {"load: many normalized added tokens", [doc] { return load_error_of(doc); },
         "normalizing the added tokens would grow the text past 97024 bytes (input 6000 "
         "bytes)"});
  }
  {
    // One token of a mebibyte asked for eleven hundred times.
    Tiny t({std::string(1 << 20, 'x')}, false);
    const std::string doc = t.doc.dump();
    cases.push_back({"decode: a huge vocabulary token",
                     [doc] { return decode_error_of(doc, Ids(1100, 0)); },
                     "decode: the token texts pass 1073741824 bytes"});
  }
  for (const Case& c : cases) {
    const Bounded b = run_bounded(c.run);
    ASSERT_TRUE(b.reported) << c.name << ": the run did not finish";
    EXPECT_EQ(b.result, c.expect) << c.name;
    if (b.peak_growth_kb >= 0) {
      EXPECT_LT(b.peak_growth_kb, kMaxPeakGrowthKb) << c.name;
    }
  }
}

// Through the wrapper: a load failure, the encode failure text, and the
// placeholder text in decode.
TEST(TokenizerGrowth, WrapperOutcomes) {
  const vemo::testing::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  Tiny t({"a"}, false);
  t.doc["normalizer"] = replace_bomb("normalizers", 12);
  t.add_token(5, "a", {{"normalized", true}});
  std::ofstream(dir / "tokenizer.json") << t.doc.dump();
  const Bounded load = run_bounded([&] {
    auto r = BundleTokenizer::try_load(dir);
    return r ? std::string("loaded") : r.error().message;
  });
  EXPECT_EQ(load.result, cat("tokenizer.json load failed (", (dir / "tokenizer.json").string(),
                             "): added token \"a\": normalizer Replace would grow the text past "
                             "1040 bytes (input 1 bytes)"));

  Tiny e({"a"}, false);
  e.doc["normalizer"] = replace_bomb("normalizers", 12);
  e.doc["decoder"] = replace_bomb("decoders", 12);
  const BundleTokenizer bt = BundleTokenizer::wrap(e.load());
  const Bounded enc = run_bounded([&] {
    auto r = bt.encode(std::string(100, 'a'));
    return r ? std::string("encoded") : r.error().message;
  });
  EXPECT_EQ(enc.result,
            "tokenizer encode failed: normalizer Replace would grow the text past 2624 bytes "
            "(input 100 bytes)");
  const Bounded dec = run_bounded([&] {
    return bt.decode_opts(Ids{0, 0, 0, 0, 0, 0, 0, 0}, false);
  });
  EXPECT_EQ(dec.result, "<0><0><0><0><0><0><0><0>");
}

// The largest growth real stages make passes: compatibility decomposition
// (one character into eighteen, eleven times the bytes) followed by spaces
// turned into a three-byte marker, thirteen times in all.
TEST(TokenizerGrowth, RealGrowthPasses) {
  Tiny t({"\xE2\x96\x81"}, false);
  t.doc["normalizer"] = {
      {"type", "Sequence"},
      {"normalizers",
       {{{"type", "NFKC"}},
        {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\xE2\x96\x81"}}}}};
  std::string text;
  for (int k = 0; k < 1000; ++k) text += "\xEF\xB7\xBA";  // U+FDFA
  // Only the three markers of each character are in the vocabulary.
  EXPECT_EQ(testing::encode_ok(t.load(), text), Ids(3000, 0));
}

// Sixteen times the input plus a kibibyte, capped at a gibibyte; an input
// past the cap is its own limit, since encode takes texts up to 2^31 - 1
// bytes and a step that keeps their size must not fail.
TEST(TokenizerGrowth, Limit) {
  constexpr std::size_t kGiB = std::size_t{1} << 30;
  constexpr std::size_t kLongestInput = (std::size_t{1} << 31) - 1;
  struct Case {
    std::size_t input;
    std::size_t max;
  };
  for (const Case& c : std::vector<Case>{
           {0, 1024},
           {1000, 17024},
           {(kGiB - 1024) / 16 - 1, kGiB - 16},
           {(kGiB - 1024) / 16, kGiB},
           {kGiB / 16, kGiB},
           {kGiB - 1, kGiB},
           {kGiB, kGiB},
           {kGiB + 1, kGiB + 1},
           {kLongestInput, kLongestInput},
       }) {
    const GrowthLimit l = GrowthLimit::of(c.input);
    EXPECT_EQ(l.input, c.input);
    EXPECT_EQ(l.max, c.max) << "input " << c.input;
    EXPECT_TRUE(l.check("step", c.input).has_value()) << "input " << c.input;
    EXPECT_FALSE(l.check("step", c.max + 1).has_value()) << "input " << c.input;
  }
  const GrowthLimit l = GrowthLimit::of(10);
  EXPECT_TRUE(l.check("step", 1184).has_value());
  auto over = l.check("step", 1185);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "step would grow the text past 1184 bytes (input 10 bytes)");
  auto past = GrowthLimit::of(kGiB + 1).check("normalizer NFC", kGiB + 2);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(),
            "normalizer NFC would grow the text past 1073741825 bytes (input 1073741825 bytes)");
}

}  // namespace
}  // namespace vemo::tokenizer
