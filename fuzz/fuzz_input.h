// Splitting one fuzzer input into the parts a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vemo::fuzz {

// Reads length-prefixed parts (4-byte little-endian lengths, clamped to what is
// left); the last part takes whatever remains.
class Parts {
 public:
  Parts(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}

  std::string_view next() {
    std::uint32_t n = 0;
    const std::size_t head = left_ < 4 ? left_ : 4;
    std::memcpy(&n, p_, head);
    p_ += head;
    left_ -= head;
    const std::size_t take = n < left_ ? n : left_;
    std::string_view out(reinterpret_cast<const char*>(p_), take);
    p_ += take;
    left_ -= take;
    return out;
  }

  std::string_view rest() {
    std::string_view out(reinterpret_cast<const char*>(p_), left_);
    p_ += left_;
    left_ = 0;
    return out;
  }

  std::uint8_t byte() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

// Token ids from raw bytes, four at a time.
inline std::vector<std::uint32_t> ids_of(std::string_view bytes) {
  std::vector<std::uint32_t> ids(bytes.size() / 4);
  if (!ids.empty()) std::memcpy(ids.data(), bytes.data(), ids.size() * 4);
  return ids;
}

}  // namespace vemo::fuzz
