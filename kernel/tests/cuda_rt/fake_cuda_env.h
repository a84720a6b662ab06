// Test helpers around the replacement CUDA runtime and cuBLAS that the test
// build places first on the loader's path: holding them open, reading their
// call log and live counts, setting their knobs, preloading variants.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vemo::test {

inline std::string fake_dir() { return VEMO_FAKE_CUDA_DIR; }

// True when the process was started with the replacements first on the
// loader's path (ctest does that); the loader reads the path only at start.
inline bool fakes_on_loader_path() {
  const char* p = std::getenv("LD_LIBRARY_PATH");
  return p != nullptr && std::string(p).rfind(fake_dir(), 0) == 0;
}

// True when a library of that soname is loaded in the process now.
inline bool loaded_now(const char* soname) {
  void* h = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

// An empty folder for one scope, on no search path: a tool looked up only
// there is not found.
class EmptyDir {
 public:
  EmptyDir() {
    char tmpl[] = "/tmp/vemo_empty_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~EmptyDir() {
    if (!path_.empty()) rmdir(path_.c_str());
  }
  EmptyDir(const EmptyDir&) = delete;
  EmptyDir& operator=(const EmptyDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets (or unsets, for nullptr) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Keeps one library open by path for a scope. Loaded first, a library wins
// every later open by its soname, which is how a variant replaces the default.
class Preload {
 public:
  explicit Preload(const std::string& path) : path_(path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) error_ = dlerror();
  }
  ~Preload() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Preload(const Preload&) = delete;
  Preload& operator=(const Preload&) = delete;

  bool ok() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  template <class Fn>
  Fn fn(const char* name) const {
    return reinterpret_cast<Fn>(dlsym(handle_, name));
  }

 private:
  std::string path_;
  void* handle_ = nullptr;
  std::string error_;
};

// Both default replacements held open for a test, with their counters reset.
class FakeCuda {
 public:
  FakeCuda()
      : cudart_(fake_dir() + "/libcudart.so.12"), cublas_(fake_dir() + "/libcublas.so.12") {
    if (ok()) reset();
  }
  bool ok() const { return cudart_.ok() && cublas_.ok(); }
  std::string error() const { return cudart_.error() + cublas_.error(); }

  void reset() const { cudart_.fn<void (*)()>("fake_cuda_reset")(); }
  // Appends one line to the call log, between the replacements' own lines.
  using EventFn = void (*)(const char*);
  EventFn event_fn() const { return cudart_.fn<EventFn>("fake_cuda_event"); }
  int live_buffers() const { return cudart_.fn<int (*)()>("fake_cuda_live")(); }
  int live_handles() const { return cublas_.fn<int (*)()>("fake_cublas_live_handles")(); }
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::istringstream in(cudart_.fn<const char* (*)()>("fake_cuda_log")());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  Preload cudart_;
  Preload cublas_;
};

}  // namespace vemo::test
