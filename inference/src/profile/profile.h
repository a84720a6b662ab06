// Timing records in milliseconds: load times gathered per thread while a
// session is built, run times gathered per session while it generates, and the
// profile a session carries when it was built with profiling on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vemo {

struct LoadProfile {
  double bundle_ms = 0.0;
  double dequant_ms = 0.0;   // summed since the last reset, only while LOAD_ON
  double unrotate_ms = 0.0;  // summed since the last reset, only while LOAD_ON
  double materialize_ms = 0.0;
  double cuda_upload_ms = 0.0;  // CudaContext creation plus weight upload
};

struct RunProfile {
  double prefill_ms = 0.0;
  double decode_ms = 0.0;
  double mixer_matmul_ms = 0.0;  // MatmulKind Mixer
  double ffn_matmul_ms = 0.0;    // MatmulKind Ffn
  double head_matmul_ms = 0.0;   // MatmulKind LmHead
};

struct EngineProfile {
  std::optional<RunProfile> run;  // absent until the first profiled generation ends
  std::string label;              // the session's compute label
  LoadProfile load;               // snapshot of the thread's record at the end of the build
};

namespace profile {

// Per-thread load record and load-profiling switch. Constant-initialised
// (all zero / false): no code runs for them when a thread starts or ends.
// Each access is one copy, store or addition that calls nothing meanwhile.
extern constinit thread_local LoadProfile LOAD;
extern constinit thread_local bool LOAD_ON;

// A copy of the calling thread's record; the record is not reset.
LoadProfile load_profile_take();
// Adds to unrotate_ms only while this thread's LOAD_ON is set.
void load_profile_add_unrotate(double ms);
// Store whatever the switch.
void load_profile_set_materialize(double ms);
void load_profile_set_cuda_upload(double ms);

// (secs + nanos / 1e9) * 1000 in double precision, in that order.
double millis(std::uint64_t secs, std::uint32_t nanos);

// Milliseconds of a monotonic-clock duration, split into whole seconds and
// nanoseconds first.
double millis(std::chrono::steady_clock::duration d);

// Reads the monotonic clock when made; elapsed_ms() measures from there.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double elapsed_ms() const { return millis(std::chrono::steady_clock::now() - start_); }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace profile
}  // namespace vemo
