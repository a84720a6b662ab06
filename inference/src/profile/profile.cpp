#include "profile/profile.h"

#include <type_traits>

namespace vemo::profile {

// A thread-local with a destructor would register it at first use on every
// thread; these must stay plain zeroed storage.
static_assert(std::is_trivially_destructible_v<LoadProfile>);
static_assert(std::is_trivially_copyable_v<LoadProfile>);

constinit thread_local LoadProfile LOAD{};
constinit thread_local bool LOAD_ON = false;

LoadProfile load_profile_take() {
  return LOAD;
}

void load_profile_add_unrotate(double ms) {
  if (LOAD_ON) LOAD.unrotate_ms += ms;
}

void load_profile_set_materialize(double ms) {
  LOAD.materialize_ms = ms;
}

void load_profile_set_cuda_upload(double ms) {
  LOAD.cuda_upload_ms = ms;
}

double millis(std::uint64_t secs, std::uint32_t nanos) {
  return (static_cast<double>(secs) + static_cast<double>(nanos) / 1e9) * 1000.0;
}

double millis(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(d).count();
  if (ns < 0) ns = 0;  // the clock is monotonic; a negative span cannot be a duration
  const auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
  const auto nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
  return millis(secs, nanos);
}

}  // namespace vemo::profile
