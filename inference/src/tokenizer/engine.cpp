/*
 * Loads a tokenizer from a JSON document and runs encode and decode over it. from_json makes one
 * streaming pass, reading the BPE vocabulary and merges in place and keeping the other members as
 * raw spans that it later parses with the JSON library; it then builds the normalizer,
 * pre-tokenizer, decoder and added-token tables held in TokenizerImpl. encode cuts the input at
 * raw added tokens and sends the text between them to encode_plain, which normalizes, cuts at
 * normalized added tokens, pre-tokenizes and hands each piece to Bpe::tokenize. decode maps ids
 * back to texts, added tokens first, then the vocabulary, and joins them.
 */
#include "tokenizer/engine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "error/error.h"
#include "tokenizer/bpe.h"
#include "tokenizer/json_scan.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/text.h"

namespace vemo::tokenizer {

namespace {

using Err = std::unexpected<std::string>;

// Byte trie over the added-token texts, for the longest match at a position.
class Trie {
 public:
  // −1 in a root slot means no entry starts with that byte.
  Trie() { root_.fill(-1); }

  // The first value stored for a text is kept.
  void insert(std::string_view text, std::int32_t value) {
    if (text.empty()) return;
    // The root is a flat 256-way array; deeper nodes keep child lists sorted by byte and searched
    // with lower_bound.
    std::int32_t node = root_[static_cast<unsigned char>(text[0])];
    if (node < 0) {
      node = new_node();
      root_[static_cast<unsigned char>(text[0])] = node;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      auto& kids = nodes_[static_cast<std::size_t>(node)].kids;
      auto it =
          std::lower_bound(kids.begin(), kids.end(), b,
                           [](const auto& kid, unsigned char key) { return kid.first < key; });
      if (it != kids.end() && it->first == b) {
        node = it->second;
      } else {
        // new_node can reallocate nodes_, which leaves `kids` dangling, so the child list is
        // looked up again afterwards.
        const std::int32_t fresh = new_node();
        auto& kids2 = nodes_[static_cast<std::size_t>(node)].kids;
        auto pos =
            std::lower_bound(kids2.begin(), kids2.end(), b,
                             [](const auto& kid, unsigned char key) { return kid.first < key; });
        kids2.insert(pos, {b, fresh});
        node = fresh;
      }
    }
    auto& term = nodes_[static_cast<std::size_t>(node)].value;
    if (term < 0) term = value;
    empty_ = false;
  }

  bool empty() const { return empty_; }
  bool may_start(unsigned char b) const { return root_[b] >= 0; }

  // Length and value of the longest entry that starts at text[i], or length 0.
  std::pair<std::size_t, std::int32_t> longest(std::string_view text, std::size_t i) const {
    // Requires i < text.size(). best records every terminal node passed, so it ends on the
    // longest. Example: entries "<s" and "<s>" over "<s>x" give (2, …), then (3, …), and the walk
    // stops at 'x'.
    std::int32_t node = root_[static_cast<unsigned char>(text[i])];
    std::pair<std::size_t, std::int32_t> best{0, -1};
    std::size_t k = i + 1;
    while (node >= 0) {
      const Node& n = nodes_[static_cast<std::size_t>(node)];
      if (n.value >= 0) best = {k - i, n.value};
      if (k >= text.size()) break;
      const auto b = static_cast<unsigned char>(text[k]);
      auto it =
          std::lower_bound(n.kids.begin(), n.kids.end(), b,
                           [](const auto& kid, unsigned char key) { return kid.first < key; });
      if (it == n.kids.end() || it->first != b) break;
      node = it->second;
      ++k;
    }
    return best;
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::int32_t>> kids;
    // −1 means no entry ends at this node.
    std::int32_t value = -1;
  };
  std::int32_t new_node() {
    nodes_.emplace_back();
    return static_cast<std::int32_t>(nodes_.size() - 1);
  }

  std::array<std::int32_t, 256> root_;
  std::vector<Node> nodes_;
  bool empty_ = true;
};

// A half-open byte range [b, e) of the text.
struct Span {
  std::size_t b;
  std::size_t e;
  std::int32_t added;  // index into the added-token table, -1 for plain text
};

char32_t last_char(std::string_view s) {
  // Requires a non-empty s; steps back over continuation bytes (10xxxxxx) to the lead byte of the
  // final character.
  std::size_t k = s.size() - 1;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  std::size_t len = 0;
  return decode_at(s, k, len);
}

json::Cursor cursor_over(std::string_view doc, const char* b, const char* e) {
  return json::Cursor{doc.data(), b, e, {}};
}

TextResult<Json> parse_small(std::string_view text, std::string_view what) {
  // Turns any exception from the parser into error text prefixed with `what`.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& ex) {
    return Err(cat(what, ": ", ex.what()));
  }
}

}  // namespace

struct TokenizerImpl {
  Bpe bpe;
  std::vector<AddedToken> added;
  // emplace keeps the first id seen for a given content.
  std::unordered_map<std::string, std::uint32_t> added_by_content;
  // Maps each id to the first added-token index with that id.
  std::unordered_map<std::uint32_t, std::size_t> added_by_id;
  // Lets decode also skip vocabulary tokens whose text equals a special added token.
  std::unordered_set<std::string> special_contents;
  Trie raw_trie;   // added tokens matched on the text as given
  Trie norm_trie;  // added tokens matched on the normalized text
  std::optional<Normalizer> normalizer;
  std::optional<PreTokenizer> pre_tokenizer;
  std::optional<Decoder> decoder;

  std::vector<Span> split_added(const Trie& trie, std::string_view text) const;
  // Appends the ids of `text`, text between added tokens; `max_ids` bounds
  // the ids of the whole call.
  TextResult<void> encode_plain(std::string_view text, bool at_origin, std::size_t max_ids,
                                std::vector<std::uint32_t>& out, Bpe::Scratch& scratch) const;
};

// Cuts the text at the added tokens found in it: leftmost match first, the
// longest one there, then on after it; honours single_word, lstrip, rstrip.
std::vector<Span> TokenizerImpl::split_added(const Trie& trie, std::string_view text) const {
  // start_offset is the end of the last emitted span; text before a match and after it becomes
  // plain spans.
  std::vector<Span> out;
  std::size_t start_offset = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Bytes that begin no entry are passed over without walking the trie.
    if (!trie.may_start(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    auto [len, idx] = trie.longest(text, i);
    if (len == 0) {
      ++i;
      continue;
    }
    std::size_t start = i, stop = i + len;
    i = stop;
    const AddedToken& tok = added[static_cast<std::size_t>(idx)];
    // Needs a non-word character or a text edge on both sides. i has already moved to stop, so a
    // rejected match is skipped whole, not retried one byte later.
    if (tok.single_word) {
      std::size_t clen = 0;
      const bool start_ok = start == 0 || !is_word_char(last_char(text.substr(0, start)));
      const bool stop_ok = stop == n || !is_word_char(decode_at(text, stop, clen));
      if (!start_ok || !stop_ok) continue;
    }
    // Walks back over whitespace characters, never before start_offset. Example: "a <x> b" with
    // lstrip and rstrip on "<x>" gives spans "a", " <x> " and "b".
    if (tok.lstrip) {
      std::size_t b = start;
      while (b > 0) {
        std::size_t k = b - 1;
        while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
        std::size_t clen = 0;
        if (!is_whitespace(decode_at(text, k, clen))) break;
        b = k;
      }
      start = std::max(b, start_offset);
    }
    // Trailing whitespace joins the token's span.
    if (tok.rstrip) {
      while (stop < n) {
        std::size_t clen = 0;
        if (!is_whitespace(decode_at(text, stop, clen))) break;
        stop += clen;
      }
    }
    // A match inside text that an earlier rstrip already took is dropped.
    if (stop <= start_offset) continue;
    start = std::max(start, start_offset);
    if (start_offset < start) out.push_back({start_offset, start, -1});
    out.push_back({start, stop, idx});
    start_offset = stop;
    // Moves past whitespace taken by rstrip so scanning resumes after it.
    i = std::max(i, stop);
  }
  if (start_offset < n) out.push_back({start_offset, n, -1});
  return out;
}

TextResult<void> TokenizerImpl::encode_plain(std::string_view text, bool at_origin,
                                             std::size_t max_ids, std::vector<std::uint32_t>& out,
                                             Bpe::Scratch& scratch) const {
  // The normalizer and the pre-tokenizer share one limit: together they may
  // not multiply the text either.
  const GrowthLimit limit = GrowthLimit::of(text.size());
  std::string normalized;
  std::string_view norm = text;
  if (normalizer) {
    normalized.assign(text);
    bool lead_cut = false;
    // When the normalizer reports that it cut the text's start, the text no longer counts as
    // starting at the origin.
    auto r = normalizer->apply(normalized, limit, &lead_cut);
    if (!r) return r;
    norm = normalized;
    at_origin = at_origin && !lead_cut;
  }
  std::vector<Span> spans =
      norm_trie.empty() ? std::vector<Span>{{0, norm.size(), -1}} : split_added(norm_trie, norm);
  std::vector<Piece> pieces;
  for (const Span& s : spans) {
    if (s.added >= 0) {
      out.push_back(added[static_cast<std::size_t>(s.added)].id);
      continue;
    }
    if (s.e == s.b) continue;
    pieces.clear();
    // Only a span at offset 0 of text that starts at the origin is marked as the first piece.
    pieces.push_back(Piece{std::string(norm.substr(s.b, s.e - s.b)), at_origin && s.b == 0});
    if (pre_tokenizer) {
      auto r = pre_tokenizer->apply(pieces, limit);
      if (!r) return r;
    }
    for (const Piece& p : pieces) {
      // The budget covers the whole encode call: ids already in `out` from earlier spans are
      // subtracted, and once it is spent any further piece fails.
      const std::size_t left = max_ids > out.size() ? max_ids - out.size() : 0;
      auto r = bpe.tokenize(p.text, left, out, scratch);
      if (!r) return r;
    }
  }
  return {};
}

Tokenizer::Tokenizer(std::unique_ptr<TokenizerImpl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

TextResult<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) try {
  // O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    return Err(cat(os_error_text(code), " (os error ", code, ")"));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return Err(cat(os_error_text(code), " (os error ", code, ")"));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // Only regular, non-empty files are mapped; pipes, empty files or a failed mmap fall back to
  // chunked reads.
  if (S_ISREG(st.st_mode) && size > 0) {
    // Mapped with every page read in up front: much cheaper than faulting
    // the pages of a copied buffer in one at a time.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map != MAP_FAILED) {
      ::close(fd);
      // The mapping is released before the return, so the tokenizer built from it must hold no
      // views into doc.
      auto tok = from_json(std::string_view(static_cast<const char*>(map), size));
      ::munmap(map, size);
      return tok;
    }
  }
  std::string buf;
  char chunk[1 << 16];
  for (;;) {
    // Reads 64 KiB at a time, retrying when a signal interrupts the read.
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return Err(cat(os_error_text(code), " (os error ", code, ")"));
    }
    if (got == 0) break;
    buf.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return from_json(buf);
} catch (const std::exception& ex) {
  return Err(cat("tokenizer.json: ", ex.what()));
}

TextResult<Tokenizer> Tokenizer::from_json(std::string_view doc) try {
  auto impl = std::make_unique<TokenizerImpl>();
  // Validated up front so that every later view into doc is valid UTF-8.
  if (!is_utf8(doc)) return Err(std::string("stream did not contain valid UTF-8"));

  // One pass over the document. Small members are kept as spans for the JSON
  // library; the vocabulary and the merges, nearly all of a large file, are
  // read in place as soon as what they depend on is known.
  std::unordered_map<std::string, std::string_view> top, model;
  // A missing key is no error and gives an empty optional; a present one parses its saved span.
  auto small = [&](std::unordered_map<std::string, std::string_view>& in, const char* key,
                   std::string_view what) -> TextResult<std::optional<Json>> {
    auto it = in.find(key);
    if (it == in.end()) return std::optional<Json>{};
    auto j = parse_small(it->second, what);
    if (!j) return Err(std::move(j.error()));
    return std::optional<Json>{std::move(*j)};
  };
  // Absent and null alike leave `out` empty and `present` false.
  auto text_or_null = [&](const char* key, std::string& out, bool& present) -> TextResult<void> {
    auto j = small(model, key, key);
    if (!j) return Err(j.error());
    present = false;
    out.clear();
    if (!*j || (*j)->is_null()) return {};
    if (!(*j)->is_string()) return Err(cat("model \"", key, "\" must be a string or null"));
    out = (*j)->get<std::string>();
    present = true;
    return {};
  };
  // Absent or null gives false.
  auto flag = [&](const char* key, bool& out) -> TextResult<void> {
    auto j = small(model, key, key);
    if (!j) return Err(j.error());
    out = false;
    if (!*j || (*j)->is_null()) return {};
    if (!(*j)->is_boolean()) return Err(cat("model \"", key, "\" must be true or false"));
    out = (*j)->get<bool>();
    return {};
  };
  // Reads the options from whatever model members have been seen so far; dropout must be absent or
  // null.
  auto options = [&]() -> TextResult<BpeOptions> {
    BpeOptions opt;
    auto dropout = small(model, "dropout", "dropout");
    if (!dropout) return Err(dropout.error());
    if (*dropout && !(*dropout)->is_null())
      return Err(std::string("unsupported BPE dropout (only null is supported)"));
    std::string unk;
    bool has_unk = false, present = false;
    if (auto r = text_or_null("unk_token", unk, has_unk); !r) return Err(r.error());
    if (has_unk) opt.unk_token = unk;
    if (auto r = text_or_null("continuing_subword_prefix", opt.continuing_subword_prefix, present);
        !r) {
      return Err(r.error());
    }
    if (auto r = text_or_null("end_of_word_suffix", opt.end_of_word_suffix, present); !r)
      return Err(r.error());
    if (auto r = flag("fuse_unk", opt.fuse_unk); !r) return Err(r.error());
    if (auto r = flag("byte_fallback", opt.byte_fallback); !r) return Err(r.error());
    if (auto r = flag("ignore_merges", opt.ignore_merges); !r) return Err(r.error());
    return opt;
  };
  // The vocabulary is read in place only when "type": "BPE" came before it; otherwise its span is
  // kept and read after the pass.
  auto is_bpe = [&] {
    auto t = small(model, "type", "model type");
    return t && *t && (*t)->is_string() && (*t)->get<std::string>() == "BPE";
  };

  bool vocab_read = false, merges_read = false;
  std::string merges_prefix;   // the continuing-subword prefix the merges were read with
  std::string semantic_error;  // a failure that is not about JSON syntax
  json::Cursor c = cursor_over(doc, doc.data(), doc.data() + doc.size());
  auto on_model_member = [&](std::string_view key, json::Cursor& cc) {
    const char* b = cc.p;
    // Only checked within one model object, since each new "model" clears `model`.
    if ((key == "vocab" || key == "merges") && model.count(std::string(key)) != 0) {
      semantic_error = cat("duplicate model member \"", key, "\"");
      return false;
    }
    if (key == "vocab" && is_bpe()) {
      if (!impl->bpe.read_vocab(cc)) {
        semantic_error = cat("model vocab: ", cc.error);
        return false;
      }
      vocab_read = true;
    } else if (key == "merges" && vocab_read) {
      auto opt = options();
      if (!opt) {
        semantic_error = opt.error();
        return false;
      }
      merges_prefix = opt->continuing_subword_prefix;
      impl->bpe.set_options(std::move(*opt));
      if (!impl->bpe.read_merges(cc)) {
        semantic_error = cat("model merges: ", cc.error);
        return false;
      }
      merges_read = true;
    } else if (!json::skip_value(cc)) {
      return false;
    }
    // Every member's raw span is recorded, including those read in place, so they can be re-read
    // or parsed later.
    model[std::string(key)] = std::string_view(b, static_cast<std::size_t>(cc.p - b));
    return true;
  };
  auto on_top_member = [&](std::string_view key, json::Cursor& cc) {
    const char* b = cc.p;
    // A non-object "model" is skipped here and rejected after the pass.
    if (key == "model" && cc.p < cc.end && *cc.p == '{') {
      // A repeated "model" replaces the earlier one entirely.
      model.clear();
      impl->bpe = Bpe();
      vocab_read = merges_read = false;
      merges_prefix.clear();
      if (!json::for_each_member(cc, on_model_member)) return false;
    } else if (!json::skip_value(cc)) {
      return false;
    }
    top[std::string(key)] = std::string_view(b, static_cast<std::size_t>(cc.p - b));
    return true;
  };
  // An error raised by a callback is preferred over the cursor's syntax error.
  if (!json::for_each_member(c, on_top_member))
    return Err(semantic_error.empty() ? c.error : semantic_error);
  json::skip_ws(c);
  if (!c.at_end()) {
    c.fail("trailing characters after the document");
    return Err(c.error);
  }

  for (const char* key : {"truncation", "padding"}) {
    auto it = top.find(key);
    // Compared on the raw span, so only the literal text null passes.
    if (it != top.end() && it->second != "null")
      return Err(cat("unsupported ", key, " (only null is supported)"));
  }
  auto mit = top.find("model");
  if (mit == top.end()) return Err(std::string("missing \"model\""));
  if (mit->second.empty() || mit->second[0] != '{')
    return Err(std::string("\"model\" must be an object"));

  auto type = small(model, "type", "model type");
  if (!type) return Err(type.error());
  if (!*type || !(*type)->is_string()) return Err(std::string("model has no \"type\""));
  const std::string model_type = (*type)->get<std::string>();
  if (model_type != "BPE") return Err(cat("unsupported model \"", model_type, "\""));

  auto opt = options();
  if (!opt) return Err(opt.error());
  // add_merge strips the continuing-subword prefix to form merged tokens. Example: merges met
  // before "continuing_subword_prefix": "##" were read with an empty prefix and must be read
  // again.
  const bool reread_merges = merges_read && opt->continuing_subword_prefix != merges_prefix;
  impl->bpe.set_options(std::move(*opt));

  auto vit = model.find("vocab");
  if (vit == model.end()) return Err(std::string("model has no \"vocab\""));
  // The vocabulary preceded "type", so it is read from its saved span now.
  if (!vocab_read) {
    json::Cursor vc = cursor_over(doc, vit->second.data(), vit->second.data() + vit->second.size());
    if (!impl->bpe.read_vocab(vc)) return Err(cat("model vocab: ", vc.error));
  }
  // Stale merges are cleared before the re-read so no pair is kept from the first reading.
  if (auto it = model.find("merges"); it != model.end() && (!merges_read || reread_merges)) {
    impl->bpe.clear_merges();
    json::Cursor gc = cursor_over(doc, it->second.data(), it->second.data() + it->second.size());
    if (!impl->bpe.read_merges(gc)) return Err(cat("model merges: ", gc.error));
  }
  // Needs both tables complete, so it runs only after any re-read.
  impl->bpe.finish();

  // These members are parsed only now, after the model; post_processor is checked but not kept.
  if (auto j = small(top, "normalizer", "normalizer"); !j) {
    return Err(j.error());
  } else if (*j && !(*j)->is_null()) {
    auto n = parse_normalizer(**j);
    if (!n) return Err(n.error());
    impl->normalizer = std::move(*n);
  }
  if (auto j = small(top, "pre_tokenizer", "pre_tokenizer"); !j) {
    return Err(j.error());
  } else if (*j && !(*j)->is_null()) {
    auto p = parse_pre_tokenizer(**j);
    if (!p) return Err(p.error());
    impl->pre_tokenizer = std::move(*p);
  }
  if (auto j = small(top, "decoder", "decoder"); !j) {
    return Err(j.error());
  } else if (*j && !(*j)->is_null()) {
    auto d = parse_decoder(**j);
    if (!d) return Err(d.error());
    impl->decoder = std::move(*d);
  }
  if (auto j = small(top, "post_processor", "post_processor"); !j) {
    return Err(j.error());
  } else if (*j && !(*j)->is_null()) {
    if (auto r = check_post_processor(**j); !r) return Err(r.error());
  }

  if (auto j = small(top, "added_tokens", "added_tokens"); !j) {
    return Err(j.error());
  } else if (*j && !(*j)->is_null()) {
    const Json& arr = **j;
    if (!arr.is_array()) return Err(std::string("\"added_tokens\" must be an array"));
    for (std::size_t k = 0; k < arr.size(); ++k) {
      const Json& e = arr[k];
      const std::string where = cat("added_tokens[", k, "]");
      if (!e.is_object()) return Err(where + " must be an object");
      auto id = e.find("id");
      auto content = e.find("content");
      // The id must be an unsigned JSON number that fits in 32 bits.
      if (id == e.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > 0xFFFFFFFFull) {
        return Err(where + ": \"id\" must be a non-negative 32-bit integer");
      }
      if (content == e.end() || !content->is_string())
        return Err(where + ": \"content\" must be a string");
      AddedToken t;
      t.id = static_cast<std::uint32_t>(id->get<std::uint64_t>());
      t.content = content->get<std::string>();
      auto get_flag = [&](const char* key, bool dflt, bool& out) -> bool {
        auto it = e.find(key);
        if (it == e.end() || it->is_null()) {
          out = dflt;
          return true;
        }
        if (!it->is_boolean()) return false;
        out = it->get<bool>();
        return true;
      };
      bool ok = get_flag("special", false, t.special) &&
                get_flag("single_word", false, t.single_word) &&
                get_flag("lstrip", false, t.lstrip) && get_flag("rstrip", false, t.rstrip);
      // normalized defaults to the opposite of special.
      ok = ok && get_flag("normalized", !t.special, t.normalized);
      if (!ok) return Err(where + ": flags must be true or false");
      // An empty text can never be matched; such entries are ignored.
      if (t.content.empty()) continue;
      impl->added.push_back(std::move(t));
    }
  }
  // Each normalized token is bounded on its own, and all of them together,
  // so that many small tokens cannot add up to a huge table either.
  std::size_t normalized_input = 0, normalized_size = 0;
  for (const AddedToken& t : impl->added) {
    if (t.normalized) normalized_input += t.content.size();
  }
  const GrowthLimit all_normalized = GrowthLimit::of(normalized_input);
  for (std::size_t k = 0; k < impl->added.size(); ++k) {
    const AddedToken& t = impl->added[k];
    impl->added_by_content.emplace(t.content, t.id);
    impl->added_by_id.emplace(t.id, k);
    if (t.special) impl->special_contents.insert(t.content);
    // Tokens that skip normalization go into raw_trie and are matched on the input as given; the
    // others are normalized themselves and go into norm_trie, matched in encode_plain after
    // normalization.
    if (!t.normalized) {
      impl->raw_trie.insert(t.content, static_cast<std::int32_t>(k));
    } else {
      std::string norm = t.content;
      if (impl->normalizer) {
        auto r = impl->normalizer->apply(norm, GrowthLimit::of(t.content.size()));
        if (!r) return Err(cat("added token \"", t.content, "\": ", r.error()));
        normalized_size += norm.size();
        // Without a normalizer the content is used as is and not counted against the total.
        if (auto all = all_normalized.check("normalizing the added tokens", normalized_size); !all)
          return Err(std::move(all.error()));
      }
      // The stored value is the index into `added`, which split_added and encode use to fetch the
      // token's flags and id.
      impl->norm_trie.insert(norm, static_cast<std::int32_t>(k));
    }
  }
  return Tokenizer(std::move(impl));
} catch (const std::exception& ex) {
  return Err(cat("tokenizer.json: ", ex.what()));
}

TextResult<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text) const try {
  if (!is_utf8(text)) return Err(std::string("input is not valid UTF-8"));
  // Keeps offsets within 32-bit range.
  if (text.size() > static_cast<std::size_t>(INT32_MAX))
    return Err(std::string("input is too long"));
  std::vector<std::uint32_t> out;
  Bpe::Scratch scratch;
  // Real files give at most a few ids per byte; a hostile one (a long
  // continuing-subword prefix under byte fallback) could give thousands.
  const std::size_t max_ids = GrowthLimit::of(text.size()).max;
  const TokenizerImpl& t = *impl_;
  const std::vector<Span> spans = t.raw_trie.empty() ? std::vector<Span>{{0, text.size(), -1}}
                                                     : t.split_added(t.raw_trie, text);
  for (const Span& s : spans) {
    if (s.added >= 0) {
      out.push_back(t.added[static_cast<std::size_t>(s.added)].id);
      continue;
    }
    if (s.e == s.b) continue;
    // s.b == 0 tells encode_plain that this span begins the input.
    auto r = t.encode_plain(text.substr(s.b, s.e - s.b), s.b == 0, max_ids, out, scratch);
    if (!r) return Err(std::move(r.error()));
  }
  return out;
} catch (const std::exception& ex) {
  return Err(cat("encode: ", ex.what()));
}

TextResult<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids,
                                          bool skip_special_tokens) const try {
  const TokenizerImpl& t = *impl_;
  // Token texts come from the file and may be long: their sum is known before
  // any of them is copied.
  std::vector<std::string_view> texts;
  texts.reserve(ids.size());
  std::size_t size = 0;
  for (std::uint32_t id : ids) {
    std::string_view text;
    // Added tokens are looked up before the vocabulary; special ones are dropped when
    // skip_special_tokens is set.
    if (auto it = t.added_by_id.find(id); it != t.added_by_id.end()) {
      const AddedToken& a = t.added[it->second];
      if (skip_special_tokens && a.special) continue;
      text = a.content;
    } else if (auto v = t.bpe.id_to_token(id)) {
      // A vocabulary token whose text matches a special added token is skipped too.
      if (skip_special_tokens && t.special_contents.count(std::string(*v)) != 0) continue;
      text = *v;
    } else {
      // Ids found in neither table are dropped silently.
      continue;
    }
    size += text.size();
    if (size > GrowthLimit::kAbsolute)
      return Err(cat("decode: the token texts pass ", GrowthLimit::kAbsolute, " bytes"));
    texts.push_back(text);
  }
  std::string out;
  if (t.decoder) {
    // The decoder rewrites the texts: it gets copies of its own.
    std::vector<std::string> tokens(texts.begin(), texts.end());
    // The decoder's limit is measured against the summed token texts.
    auto r = t.decoder->apply(tokens, GrowthLimit::of(size));
    if (!r) return Err(std::move(r.error()));
    std::size_t decoded = 0;
    for (const std::string& s : tokens) decoded += s.size();
    out.reserve(decoded);
    for (const std::string& s : tokens) out += s;
  } else {
    // Without a decoder the texts are joined by single spaces; size plus the count covers the
    // separators.
    out.reserve(size + texts.size());
    for (std::size_t k = 0; k < texts.size(); ++k) {
      if (k > 0) out += ' ';
      out += texts[k];
    }
  }
  return out;
} catch (const std::exception& ex) {
  return Err(cat("decode: ", ex.what()));
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const try {
  // Added-token content wins over the vocabulary; any exception, such as a failed allocation,
  // yields nullopt.
  if (auto it = impl_->added_by_content.find(std::string(token));
      it != impl_->added_by_content.end()) {
    return it->second;
  }
  if (const std::uint32_t* id = impl_->bpe.find(token)) return *id;
  return std::nullopt;
} catch (const std::exception&) {
  return std::nullopt;
}

std::span<const AddedToken> Tokenizer::added_tokens() const {
  return impl_->added;
}

std::size_t Tokenizer::vocab_size() const {
  return impl_->bpe.size();
}

}  // namespace vemo::tokenizer
