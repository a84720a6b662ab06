#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cuda_rt/cuda_rt.h"
#include "cuda_rt/text.h"

extern char** environ;

namespace vemo::cuda_rt {
namespace {

// Closes a descriptor once, when the owner is dropped.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  SpawnSetup() {
    actions_ok = posix_spawn_file_actions_init(&actions) == 0;
    attr_ok = posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
  bool ok() const { return actions_ok && attr_ok; }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

bool wait_success(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<std::string> nvidia_smi_name() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  SpawnSetup setup;
  if (!setup.ok()) return std::nullopt;
  // The loading thread's blocked signals and an ignored SIGPIPE (common in
  // hosts) would otherwise pass to the tool: it starts unblocked, and dies
  // on a closed pipe instead of writing into it forever.
  sigset_t empty;
  sigset_t pipe_only;
  sigemptyset(&empty);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (posix_spawnattr_setsigmask(&setup.attr, &empty) != 0 ||
      posix_spawnattr_setsigdefault(&setup.attr, &pipe_only) != 0 ||
      posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0) {
    return std::nullopt;
  }
  // Standard error is discarded, so it goes straight to the null device and
  // cannot fill a pipe while we wait on standard output.
  if (posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) !=
          0 ||
      posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO) != 0 ||
      posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) !=
          0) {
    return std::nullopt;
  }

  char arg0[] = "nvidia-smi";
  char arg1[] = "--query-gpu=name";
  char arg2[] = "--format=csv,noheader";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, arg0, &setup.actions, &setup.attr, argv, environ) != 0) return std::nullopt;
  write_end.reset();  // the child holds the only write end now: EOF when it ends

  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(read_end.get(), buf, sizeof buf);
    if (got > 0) {
      out.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  read_end.reset();
  if (!wait_success(pid)) return std::nullopt;
  return detail::smi_first_name(out);
}

Result<std::string> device_info() {
  VEMO_TRY(cudart, open_first(CUDART_CANDIDATES));
  VEMO_TRY(cublas, open_first(CUBLAS_CANDIDATES));

  // Runs with both libraries open; they are closed below on every path,
  // cuBLAS first.
  auto probe = [&]() -> Result<std::int32_t> {
    VEMO_TRY(count_sym, cudart.symbol("cudaGetDeviceCount"));
    const auto get_count = reinterpret_cast<CudaGetDeviceCountFn>(count_sym);
    std::int32_t count = 0;
    const std::int32_t status = get_count(&count);
    if (status != 0 || count < 1) {
      return fail(ErrorKind::Unsupported,
                  cat("cudaGetDeviceCount status=", status, " count=", count));
    }
    VEMO_TRY_STATUS(cublas.symbol("cublasCreate_v2"));
    return count;
  };
  auto count = probe();
  cublas.close();
  cudart.close();
  if (!count) return std::unexpected(std::move(count.error()));

  if (auto name = nvidia_smi_name()) return std::move(*name);
  return cat(*count, " device(s)");
}

}  // namespace vemo::cuda_rt
