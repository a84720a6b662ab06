// Open-addressing hash tables for the large vocabularies: token text to id
// (texts kept in one arena), and merge pair to rank. A 262k-token vocabulary
// with half a million merges is built and probed far faster this way than
// through node-based maps.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::tokenizer {

inline std::uint64_t hash_bytes(const char* p, std::size_t n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 32;
  return h;
}

inline std::uint64_t mix64(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDull;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ull;
  k ^= k >> 33;
  return k;
}

// Token text -> id. Inserting an existing text replaces its id.
class StrMap {
 public:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

  struct Slot {
    std::uint32_t off = kEmpty;
    std::uint32_t len = 0;
    std::uint32_t id = 0;
    std::uint32_t tag = 0;  // high hash bits, to skip most text compares
  };

  // False when the arena would outgrow 32-bit offsets.
  bool insert(std::string_view key, std::uint32_t id) {
    if (slots_.empty() || (size_ + 1) * 2 > slots_.size()) grow();
    const std::uint64_t h = hash_bytes(key.data(), key.size());
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    std::size_t i = static_cast<std::size_t>(h) & mask_;
    for (;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.off == kEmpty) {
        if (arena_.size() + key.size() >= kEmpty) return false;
        s.off = static_cast<std::uint32_t>(arena_.size());
        s.len = static_cast<std::uint32_t>(key.size());
        s.id = id;
        s.tag = tag;
        arena_.append(key);
        ++size_;
        return true;
      }
      if (s.tag == tag && text(s) == key) {
        s.id = id;
        return true;
      }
    }
  }

  const std::uint32_t* find(std::string_view key) const {
    if (size_ == 0) return nullptr;
    const std::uint64_t h = hash_bytes(key.data(), key.size());
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = static_cast<std::size_t>(h) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.off == kEmpty) return nullptr;
      if (s.tag == tag && text(s) == key) return &s.id;
    }
  }

  std::size_t size() const { return size_; }
  const std::vector<Slot>& slots() const { return slots_; }
  std::string_view text(const Slot& s) const { return std::string_view(arena_).substr(s.off, s.len); }

  void reserve(std::size_t n) {
    while ((n + 1) * 2 > slots_.size()) grow();
  }

 private:
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t cap = old.empty() ? 1024 : old.size() * 2;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (const Slot& s : old) {
      if (s.off == kEmpty) continue;
      const std::uint64_t h = hash_bytes(arena_.data() + s.off, s.len);
      std::size_t i = static_cast<std::size_t>(h) & mask_;
      while (slots_[i].off != kEmpty) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::string arena_;
};

// 64-bit key -> two 32-bit values. Inserting an existing key replaces them.
class PairMap {
 public:
  struct Value {
    std::uint32_t a;
    std::uint32_t b;
  };

  void insert(std::uint64_t key, Value v) {
    if (slots_.empty() || (size_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = static_cast<std::size_t>(mix64(key)) & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = Slot{key, v, true};
        ++size_;
        return;
      }
      if (s.key == key) {
        s.value = v;
        return;
      }
    }
  }

  const Value* find(std::uint64_t key) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = static_cast<std::size_t>(mix64(key)) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
    }
  }

  void reserve(std::size_t n) {
    while ((n + 1) * 2 > slots_.size()) grow();
  }
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::uint64_t key = 0;
    Value value{0, 0};
    bool used = false;
  };

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t cap = old.empty() ? 1024 : old.size() * 2;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (const Slot& s : old) {
      if (!s.used) continue;
      std::size_t i = static_cast<std::size_t>(mix64(s.key)) & mask_;
      while (slots_[i].used) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vemo::tokenizer
