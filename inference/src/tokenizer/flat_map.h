// Open-addressing hash tables for the large vocabularies: token text to id
// (texts kept in one arena), and merge pair to rank. A 262k-token vocabulary
// with half a million merges is built and probed far faster this way than
// through node-based maps. The tables live in zero-filled pages straight from
// the kernel (an all-zero slot is an empty one), asked for as huge pages:
// first-touch page faults, not hashing, dominate building tables this size.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vemo::tokenizer {

// Zero-filled memory from the kernel; huge pages requested for large blocks.
class ZeroedBuffer {
 public:
  ZeroedBuffer() = default;
  explicit ZeroedBuffer(std::size_t bytes);
  ZeroedBuffer(ZeroedBuffer&& o) noexcept { swap(o); }
  ZeroedBuffer& operator=(ZeroedBuffer&& o) noexcept {
    ZeroedBuffer tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~ZeroedBuffer();
  void* data() const { return data_; }
  std::size_t bytes() const { return bytes_; }
  void swap(ZeroedBuffer& o) noexcept {
    std::swap(map_, o.map_);
    std::swap(map_bytes_, o.map_bytes_);
    std::swap(data_, o.data_);
    std::swap(bytes_, o.bytes_);
  }

 private:
  void* map_ = nullptr;
  std::size_t map_bytes_ = 0;
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// A fixed-size array of trivially copyable T, all bytes zero at the start.
template <class T>
class ZeroedArray {
 public:
  ZeroedArray() = default;
  explicit ZeroedArray(std::size_t n) : buf_(n * sizeof(T)), n_(n) {}
  T* data() const { return static_cast<T*>(buf_.data()); }
  T& operator[](std::size_t i) const { return data()[i]; }
  std::size_t size() const { return n_; }

 private:
  ZeroedBuffer buf_;
  std::size_t n_ = 0;
};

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
  struct Slot {
    std::uint32_t off;
    std::uint32_t len;
    std::uint32_t id;
    std::uint32_t tag;  // high hash bits with the low bit set; 0 marks an empty slot
  };

  // False when the arena would outgrow 32-bit offsets.
  bool insert(std::string_view key, std::uint32_t id) {
    if ((size_ + 1) * 10 > slots_.size() * 7) grow();
    const std::uint64_t h = hash_bytes(key.data(), key.size());
    const auto tag = static_cast<std::uint32_t>(h >> 32) | 1u;
    for (std::size_t i = static_cast<std::size_t>(h) & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.tag == 0) {
        if (arena_.size() + key.size() >= 0xFFFFFFFFull) return false;
        s = Slot{static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(key.size()),
                 id, tag};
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
    return find(key, hash_bytes(key.data(), key.size()));
  }

  // Lookup with a hash from hash_bytes, for callers that prefetch first.
  const std::uint32_t* find(std::string_view key, std::uint64_t h) const {
    if (size_ == 0) return nullptr;
    const auto tag = static_cast<std::uint32_t>(h >> 32) | 1u;
    for (std::size_t i = static_cast<std::size_t>(h) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.tag == 0) return nullptr;
      if (s.tag == tag && s.len == key.size() &&
          std::memcmp(arena_.data() + s.off, key.data(), key.size()) == 0) {
        return &s.id;
      }
    }
  }

  // Starts loading the slot that a lookup of hash h will read first.
  void prefetch(std::uint64_t h) const {
    if (size_ != 0) __builtin_prefetch(&slots_[static_cast<std::size_t>(h) & mask_]);
  }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_.size(); }
  const Slot& slot(std::size_t i) const { return slots_[i]; }
  std::string_view text(const Slot& s) const { return text(s.off, s.len); }
  std::string_view text(std::uint32_t off, std::uint32_t len) const {
    return std::string_view(arena_).substr(off, len);
  }

 private:
  void grow() {
    ZeroedArray<Slot> old = std::move(slots_);
    const std::size_t cap = old.size() == 0 ? 256 : old.size() * 2;
    slots_ = ZeroedArray<Slot>(cap);
    mask_ = cap - 1;
    for (std::size_t k = 0; k < old.size(); ++k) {
      const Slot& s = old[k];
      if (s.tag == 0) continue;
      std::size_t i = static_cast<std::size_t>(hash_bytes(arena_.data() + s.off, s.len)) & mask_;
      while (slots_[i].tag != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  ZeroedArray<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::string arena_;
};

// 64-bit key -> two 32-bit values, the first below 0xFFFFFFFF. Inserting an
// existing key replaces its values.
class PairMap {
 public:
  struct Value {
    std::uint32_t a;
    std::uint32_t b;
  };

  void insert(std::uint64_t key, Value v) {
    if ((size_ + 1) * 10 > slots_.size() * 7) grow();
    for (std::size_t i = static_cast<std::size_t>(mix64(key)) & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.a1 == 0) {
        s = Slot{key, v.a + 1, v.b};
        ++size_;
        return;
      }
      if (s.key == key) {
        s.a1 = v.a + 1;
        s.b = v.b;
        return;
      }
    }
  }

  std::optional<Value> find(std::uint64_t key) const {
    if (size_ == 0) return std::nullopt;
    for (std::size_t i = static_cast<std::size_t>(mix64(key)) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.a1 == 0) return std::nullopt;
      if (s.key == key) return Value{s.a1 - 1, s.b};
    }
  }

  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::uint64_t key;
    std::uint32_t a1;  // value a plus one; 0 marks an empty slot
    std::uint32_t b;
  };

  void grow() {
    ZeroedArray<Slot> old = std::move(slots_);
    const std::size_t cap = old.size() == 0 ? 256 : old.size() * 2;
    slots_ = ZeroedArray<Slot>(cap);
    mask_ = cap - 1;
    for (std::size_t k = 0; k < old.size(); ++k) {
      const Slot& s = old[k];
      if (s.a1 == 0) continue;
      std::size_t i = static_cast<std::size_t>(mix64(s.key)) & mask_;
      while (slots_[i].a1 != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  ZeroedArray<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vemo::tokenizer
