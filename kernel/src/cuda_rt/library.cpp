#include <dlfcn.h>

#include <mutex>

#include "cuda_rt/cuda_rt.h"
#include "cuda_rt/text.h"

namespace vemo::cuda_rt {
namespace {

// The loader may fail without a text of its own; these stand in for it.
constexpr const char* kNoOpenText = "dlopen failed, but the system reported no error";
constexpr const char* kNoSymbolText = "dlsym failed, but the system reported no error";

// Every open, look-up and close of ours runs under this one lock. The loader
// serialises them anyway, under a lock of its own that race detectors cannot
// see: without ours, a block that one thread's close frees and another
// thread's open takes again (or the libraries' own start-up code) looks like
// a data race between model loads on different threads. Nothing is lost to
// it, and a function-local static runs nothing when the library is loaded.
std::mutex& loader_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

void Library::close() {
  if (handle_ != nullptr) {
    std::lock_guard<std::mutex> lock(loader_mutex());
    dlclose(handle_);
    handle_ = nullptr;
  }
}

Result<void*> Library::symbol(const char* name) const {
  // A null handle would make dlsym search the whole process.
  VEMO_CHECK(handle_ != nullptr);
  std::lock_guard<std::mutex> lock(loader_mutex());
  dlerror();  // a stale text from an earlier call must not be taken for this one
  void* sym = dlsym(handle_, name);
  const char* err = dlerror();
  if (err != nullptr) return fail(ErrorKind::Unsupported, err);
  // A symbol whose value is null cannot be called.
  if (sym == nullptr) return fail(ErrorKind::Unsupported, kNoSymbolText);
  return sym;
}

Result<Library> open_first(std::span<const char* const, 4> names) {
  std::string last = "no candidate loaded";
  std::lock_guard<std::mutex> lock(loader_mutex());
  for (const char* name : names) {
    dlerror();
    void* handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (handle != nullptr) return Library(handle);
    const char* err = dlerror();
    last = cat(name, ": ", err != nullptr ? err : kNoOpenText);
  }
  return fail(ErrorKind::Unsupported, cat("dlopen: ", last));
}

EngineError cuda_err(CudaGetErrorStringFn get_error_string, std::int32_t status,
                     std::string_view what) {
  const char* text = get_error_string(status);
  if (text != nullptr) {
    return EngineError{ErrorKind::Unsupported, cat(what, ": ", detail::utf8_lossy(text))};
  }
  return EngineError{ErrorKind::Unsupported, cat(what, " cuda status=", status)};
}

}  // namespace vemo::cuda_rt
