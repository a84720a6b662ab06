// The text stages of a tokenizer around its model: normalizers rewrite the
// text, pre-tokenizers cut it into words, decoders turn token texts back into
// text. Each is read from its tokenizer.json object; a type we do not run is
// a load failure that names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/engine.h"
#include "tokenizer/regex.h"

namespace vemo::tokenizer {

using Json = nlohmann::json;

// How long the texts of one run of the stages may grow: a fixed multiple of
// the text they were given plus a small constant, and never past an absolute
// size, unless the text was given larger than that: the limit is never below
// the input's own size, so that steps which do not grow the text (a
// normalization, a split) pass on any input encode accepts. Real tokenizer
// files stay far inside (a space turned into a
// three-byte marker, a byte into a two-byte character); a file whose steps
// multiply the text, such as a Sequence of Replace steps, fails before the
// long text is allocated. A Sequence shares the limit of its caller, so that
// its steps cannot multiply one another.
struct GrowthLimit {
  static constexpr std::size_t kFactor = 16;
  static constexpr std::size_t kSlack = 1024;
  static constexpr std::size_t kAbsolute = std::size_t{1} << 30;

  std::size_t input = 0;  // bytes given to the stages
  std::size_t max = 0;    // bytes the stages' text may reach

  static GrowthLimit of(std::size_t input_bytes);
  // Fails when a step of `what` would leave the stages `size` bytes of text.
  TextResult<void> check(std::string_view what, std::size_t size) const;
  // The failure of a step of `what` known to pass the limit.
  TextResult<void> exceeded(std::string_view what) const;
};

// A literal text or a compiled regular expression.
struct Pattern {
  std::string literal;
  std::shared_ptr<const Regex> regex;  // set for regex patterns

  // Non-overlapping matches from left to right; none inside an empty text.
  // A literal is matched as the regular expression that spells it out.
  TextResult<std::vector<Match>> find_all(std::string_view text) const;
  // The same matches handed over one at a time, kept nowhere.
  TextResult<void> for_each(std::string_view text,
                            const std::function<void(const Match&)>& visit) const;
};

struct Normalizer {
  enum class Kind { Nfc, Nfd, Nfkc, Nfkd, Lowercase, Replace, Prepend, Strip, Sequence };
  Kind kind = Kind::Nfc;
  Pattern pattern;      // Replace
  std::string content;  // Replace: replacement; Prepend: prefix
  bool left = false;    // Strip
  bool right = false;   // Strip
  std::vector<Normalizer> seq;

  // `lead_cut`, when given, is set once the text has lost its first
  // characters with nothing in their place: what then comes first did not
  // stand at the start of the input. Fails, leaving the text as the last
  // step left it, when a step would grow it past `limit`.
  TextResult<void> apply(std::string& text, const GrowthLimit& limit,
                         bool* lead_cut = nullptr) const;
};

// A piece of text on its way to the model; `at_origin` marks the piece that
// starts at the beginning of the input.
struct Piece {
  std::string text;
  bool at_origin = false;
};

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };
enum class PrependScheme { Always, First, Never };

struct PreTokenizer {
  enum class Kind { Split, ByteLevel, Metaspace, Digits, Whitespace, WhitespaceSplit, Sequence };
  Kind kind = Kind::Split;
  Pattern pattern;  // Split
  SplitBehavior behavior = SplitBehavior::Isolated;
  bool invert = false;
  bool add_prefix_space = false;  // ByteLevel
  bool use_regex = true;          // ByteLevel
  std::string replacement;        // Metaspace, one character
  PrependScheme prepend = PrependScheme::Always;
  bool split = true;               // Metaspace
  bool individual_digits = false;  // Digits
  std::vector<PreTokenizer> seq;

  // Replaces `pieces` with their sub-pieces; empty pieces are dropped. Fails
  // when a step would grow the pieces together past `limit`.
  TextResult<void> apply(std::vector<Piece>& pieces, const GrowthLimit& limit) const;
};

struct Decoder {
  enum class Kind { ByteLevel, Replace, ByteFallback, Fuse, Strip, Metaspace, Sequence };
  Kind kind = Kind::Fuse;
  Pattern pattern;          // Replace
  std::string content;      // Replace: replacement; Strip: the character to strip
  std::size_t start = 0;    // Strip
  std::size_t stop = 0;     // Strip
  std::string replacement;  // Metaspace
  bool strip_first = true;  // Metaspace: prepend scheme other than never
  std::vector<Decoder> seq;

  // Fails when a step would grow the tokens together past `limit`.
  TextResult<void> apply(std::vector<std::string>& tokens, const GrowthLimit& limit) const;
};

TextResult<Normalizer> parse_normalizer(const Json& j);
TextResult<PreTokenizer> parse_pre_tokenizer(const Json& j);
TextResult<Decoder> parse_decoder(const Json& j);
// Post-processors only add special tokens, which this engine never asks for;
// they are checked to be of a known type and otherwise left aside.
TextResult<void> check_post_processor(const Json& j);

// The byte-to-character table of byte-level models: the UTF-8 text that
// stands for byte b.
const std::string& byte_char(unsigned char b);

}  // namespace vemo::tokenizer
