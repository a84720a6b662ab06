/*
 * Implements the byte-pair-encoding model: reading its vocabulary and merges from a JSON cursor,
 * building reverse lookups, and merging one word into ids. read_vocab fills the text-to-id map;
 * read_merges sends each pair to add_merge, which resolves both sides and the merged text to ids
 * and stores (rank, merged id) under the packed pair key. finish, called after both, builds the
 * id-to-text tables and the byte and ASCII tables that tokenize reads. tokenize splits a word into
 * linked symbols, then keeps applying the lowest-ranked merge from a heap, dropping stale
 * candidates as they surface.
 */
#include "tokenizer/bpe.h"

#include <algorithm>

#include "error/error.h"
#include "tokenizer/text.h"

namespace vemo::tokenizer {

namespace {

// Lowest rank first, then leftmost position (std heaps keep the largest on top).
bool later(const Bpe::Candidate& x, const Bpe::Candidate& y) {
  // Used as the heap comparator, this makes the heap pop the smallest rank first. Example: (rank
  // 3, pos 5) against (rank 3, pos 2) counts as later, so pos 2 pops first.
  return x.rank > y.rank || (x.rank == y.rank && x.pos > y.pos);
}

std::string byte_token(unsigned b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Overwrites positions 3 and 4 of the template with two uppercase hex digits: b = 10 gives
  // "<0x0A>". b must stay below 256 for kHex[b >> 4] to hold a digit.
  std::string s = "<0x00>";
  s[3] = kHex[b >> 4];
  s[4] = kHex[b & 15];
  return s;
}

}  // namespace

bool Bpe::read_vocab(json::Cursor& c) {
  // Each member maps token text to an id; a non-u32 value or a refused insert stops the whole read
  // with the error left on the cursor.
  return json::for_each_member(c, [&](std::string_view key, json::Cursor& cur) {
    std::uint32_t id = 0;
    if (!json::read_u32(cur, id)) return false;
    if (!vocab_.insert(key, id)) {
      cur.error = "vocabulary too large";
      return false;
    }
    return true;
  });
}

bool Bpe::add_merge(json::Cursor& c, std::string_view a, std::string_view b, std::uint32_t rank,
                    std::string& scratch) {
  std::string_view tail = b;
  const std::string& prefix = opt_.continuing_subword_prefix;
  // The right token loses its continuing-subword prefix before joining, since the merged token
  // keeps only the left token's form. Example: with prefix "##", "un" + "##able" looks up
  // "unable", while the lookup of b itself keeps the prefix.
  if (!prefix.empty() && tail.substr(0, prefix.size()) == prefix) tail.remove_prefix(prefix.size());
  scratch.assign(a);
  scratch.append(tail);
  // Three independent table probes: start all three loads before waiting on any.
  const std::uint64_t ha = hash_bytes(a.data(), a.size());
  const std::uint64_t hb = hash_bytes(b.data(), b.size());
  const std::uint64_t hm = hash_bytes(scratch.data(), scratch.size());
  vocab_.prefetch(ha);
  vocab_.prefetch(hb);
  vocab_.prefetch(hm);
  const std::uint32_t* ia = vocab_.find(a, ha);
  const std::uint32_t* ib = vocab_.find(b, hb);
  const std::uint32_t* im = vocab_.find(scratch, hm);
  // Reports only the first missing token, checked left, right, merged in that order.
  const char* missing = nullptr;
  std::string_view which;
  if (ia == nullptr) {
    missing = "left", which = a;
  } else if (ib == nullptr) {
    missing = "right", which = b;
  } else if (im == nullptr) {
    missing = "merged", which = scratch;
  }
  if (missing != nullptr) {
    c.error = cat("merge ", rank, " (\"", a, "\" \"", b, "\"): ", missing, " token \"", which,
                  "\" is not in the vocabulary");
    return false;
  }
  // rank is the merge's position among accepted lines; tokenize applies lower ranks first.
  merges_.insert(pair_key(*ia, *ib), {rank, *im});
  return true;
}

bool Bpe::read_merges(json::Cursor& c) {
  // rank counts accepted merges only, so a skipped version line takes no rank; the three buffers
  // are reused across elements.
  std::uint32_t rank = 0;
  std::string s1, s2, merged;
  return json::for_each_element(c, [&](json::Cursor& cc) {
    if (cc.p < cc.end && *cc.p == '"') {
      std::string_view line;
      if (!json::read_string(cc, s1, line)) return false;
      // Old merges files began with a version comment line.
      if (line.starts_with("#version")) return true;
      const std::size_t sp = line.find(' ');
      // Exactly one space is required: "a b" passes, while "ab" and "a b c" fail.
      if (sp == std::string_view::npos || line.find(' ', sp + 1) != std::string_view::npos) {
        cc.error =
            cat("merge ", rank, " (\"", line, "\") is not two tokens separated by one space");
        return false;
      }
      return add_merge(cc, line.substr(0, sp), line.substr(sp + 1), rank++, merged);
    }
    if (cc.p < cc.end && *cc.p == '[') {
      ++cc.p;
      std::string_view a, b;
      if (!json::read_string(cc, s1, a)) return false;
      std::string a_copy(a);
      if (!json::expect(cc, ',')) return false;
      if (!json::read_string(cc, s2, b)) return false;
      if (!json::expect(cc, ']')) return false;
      return add_merge(cc, a_copy, b, rank++, merged);
    }
    cc.error = cat("merge ", rank, " is neither a string nor a pair of strings");
    return false;
  });
}

void Bpe::finish() {
  // Empty slots have tag 0; the first pass finds the largest id in use to size the dense table.
  std::uint64_t max_id = 0;
  for (std::size_t k = 0; k < vocab_.capacity(); ++k) {
    const StrMap::Slot& s = vocab_.slot(k);
    if (s.tag != 0) max_id = std::max<std::uint64_t>(max_id, s.id);
  }
  // Real vocabularies number their tokens 0..n-1; a file with far-apart ids
  // gets a hash table instead of a huge mostly empty array.
  const bool dense = max_id < 4 * static_cast<std::uint64_t>(vocab_.size()) + 1024;
  // An empty vocabulary gets a zero-length array, and id_to_token then takes the sparse path,
  // which is empty too.
  if (dense) dense_ids_ = ZeroedArray<IdEntry>(vocab_.size() == 0 ? 0 : max_id + 1);
  for (std::size_t k = 0; k < vocab_.capacity(); ++k) {
    const StrMap::Slot& s = vocab_.slot(k);
    if (s.tag == 0) continue;
    if (dense) {
      // If two slots carry the same id, the later slot in table order overwrites the earlier here.
      dense_ids_[s.id] = IdEntry{s.off, s.len + 1};
    } else {
      sparse_ids_.insert(s.id, {s.off, s.len});
    }
  }
  // Ends true only when all 256 byte tokens are present.
  all_bytes_ = true;
  for (unsigned b = 0; b < 256; ++b) {
    const std::uint32_t* id = vocab_.find(byte_token(b));
    byte_ids_[b] = id ? static_cast<std::int64_t>(*id) : -1;
    if (!id) all_bytes_ = false;
  }
  // One-byte tokens for code points below 128, read by tokenize's fast path when no prefix or
  // suffix applies.
  for (unsigned ch = 0; ch < 128; ++ch) {
    const char text = static_cast<char>(ch);
    const std::uint32_t* id = vocab_.find(std::string_view(&text, 1));
    ascii_ids_[ch] = id ? static_cast<std::int64_t>(*id) : -1;
  }
}

std::optional<std::string_view> Bpe::id_to_token(std::uint32_t id) const {
  // A non-empty dense array selects dense mode; otherwise the sparse map holds the offset in `a`
  // and the length in `b`.
  if (dense_ids_.size() > 0) {
    if (id >= dense_ids_.size() || dense_ids_[id].len1 == 0) return std::nullopt;
    return vocab_.text(dense_ids_[id].off, dense_ids_[id].len1 - 1);
  }
  auto v = sparse_ids_.find(id);
  if (!v) return std::nullopt;
  return vocab_.text(v->a, v->b);
}

TextResult<void> Bpe::tokenize(std::string_view word, std::size_t max_ids,
                               std::vector<std::uint32_t>& out, Scratch& scratch) const {
  // The bound comes before the empty-word return. Example: "abc" with prefix "##" and suffix
  // "</w>" can make 3 × 3 + 4 = 13 ids.
  const std::uint64_t most = most_symbols(word);
  if (most > max_ids) {
    return std::unexpected(cat("model BPE: a word of ", word.size(), " bytes could make ", most,
                               " tokens, past the limit of ", max_ids));
  }
  if (word.empty()) return {};
  // Symbol links are 32-bit.
  if (most >= static_cast<std::uint64_t>(INT32_MAX))
    return std::unexpected(std::string("word is too long"));
  // A word found whole skips splitting and merging; otherwise the normal path runs.
  if (opt_.ignore_merges) {
    if (const std::uint32_t* id = vocab_.find(word)) {
      out.push_back(*id);
      return {};
    }
  }
  std::vector<Symbol>& sym = scratch.symbols;
  sym.clear();
  // Each new symbol points to its neighbours by index; the first gets prev −1, and the last one's
  // next is set to −1 after the loop.
  auto push = [&](std::uint32_t id) {
    const auto n = static_cast<std::int32_t>(sym.size());
    sym.push_back(Symbol{id, n - 1, n + 1, false});
  };
  const bool plain = opt_.continuing_subword_prefix.empty() && opt_.end_of_word_suffix.empty();
  bool have_unk = false;
  std::uint32_t unk_id = 0;
  // Unknown characters are held as one pending unk, so fuse_unk can collapse a run of them into a
  // single id.
  auto flush_unk = [&] {
    if (have_unk) push(unk_id);
    have_unk = false;
  };
  std::string& piece = scratch.piece;
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t len = utf8_len(static_cast<unsigned char>(word[i]));
    const std::string_view ch = word.substr(i, len);
    const bool first = i == 0;
    const bool last = i + len >= word.size();
    i += len;
    std::string_view s = ch;
    if (plain) {
      const auto b = static_cast<unsigned char>(ch[0]);
      if (len == 1 && ascii_ids_[b] >= 0) {
        flush_unk();
        push(static_cast<std::uint32_t>(ascii_ids_[b]));
        continue;
      }
    } else {
      piece.clear();
      // Every character but the first carries the prefix, and the last one the suffix: with "##"
      // and "</w>", "ab" looks up "a" and then "##b</w>".
      if (!first) piece += opt_.continuing_subword_prefix;
      piece += ch;
      if (last) piece += opt_.end_of_word_suffix;
      s = piece;
    }
    if (const std::uint32_t* id = vocab_.find(s)) {
      flush_unk();
      push(*id);
      continue;
    }
    if (opt_.byte_fallback) {
      bool all = true;
      // Byte fallback is all or nothing over the bytes of s, including any prefix and suffix
      // bytes.
      for (unsigned char b : s) all = all && byte_ids_[b] >= 0;
      if (all) {
        flush_unk();
        for (unsigned char b : s) push(static_cast<std::uint32_t>(byte_ids_[b]));
        continue;
      }
    }
    if (opt_.unk_token) {
      // Under fuse_unk, another unknown character while one is pending adds nothing.
      if (have_unk && opt_.fuse_unk) continue;
      flush_unk();
      const std::uint32_t* id = vocab_.find(*opt_.unk_token);
      if (id == nullptr) {
        return std::unexpected(
            cat("unknown token \"", *opt_.unk_token, "\" is not in the vocabulary"));
      }
      have_unk = true;
      unk_id = *id;
    }
    // Without an unknown token the character is dropped.
  }
  flush_unk();
  // When every character was dropped, nothing is appended.
  if (sym.empty()) return {};
  sym.back().next = -1;

  std::vector<Candidate>& heap = scratch.heap;
  heap.clear();
  // Seeds the heap with each adjacent pair that has a merge, keyed by the left symbol's index.
  for (std::size_t k = 0; k + 1 < sym.size(); ++k) {
    if (auto m = merges_.find(pair_key(sym[k].id, sym[k + 1].id))) {
      heap.push_back({m->a, static_cast<std::uint32_t>(k), m->b});
    }
  }
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const Candidate top = heap.back();
    heap.pop_back();
    Symbol& cur = sym[top.pos];
    // Skips candidates whose left symbol was absorbed or has no right neighbour any more.
    if (cur.dead || cur.next < 0) continue;
    Symbol& right = sym[static_cast<std::size_t>(cur.next)];
    // The pair may have changed since this candidate was queued.
    auto m = merges_.find(pair_key(cur.id, right.id));
    // The stored new_id must still match the live pair's merge; a pair changed by an earlier merge
    // usually misses here and is dropped.
    if (!m || m->b != top.new_id) continue;
    // The left symbol takes the merged id and unlinks the right one, which stays in the array
    // marked dead.
    cur.id = top.new_id;
    cur.next = right.next;
    right.dead = true;
    if (cur.next >= 0)
      sym[static_cast<std::size_t>(cur.next)].prev = static_cast<std::int32_t>(top.pos);
    // The merged symbol forms new pairs with both neighbours; the left pair is queued at the left
    // neighbour's index, since candidates are keyed by left position.
    if (cur.prev >= 0) {
      const Symbol& left = sym[static_cast<std::size_t>(cur.prev)];
      if (auto pm = merges_.find(pair_key(left.id, cur.id))) {
        heap.push_back({pm->a, static_cast<std::uint32_t>(cur.prev), pm->b});
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
    if (cur.next >= 0) {
      const Symbol& nx = sym[static_cast<std::size_t>(cur.next)];
      if (auto nm = merges_.find(pair_key(cur.id, nx.id))) {
        heap.push_back({nm->a, top.pos, nm->b});
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
  }
  // Array order equals link order, because merges only ever remove a right neighbour.
  for (const Symbol& s : sym) {
    if (!s.dead) out.push_back(s.id);
  }
  return {};
}

}  // namespace vemo::tokenizer
