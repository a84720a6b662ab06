// weight.bin is mapped, never read, so only the ranges that decoding touches
// are paged in.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "bundle/bundle.h"

namespace vemo::bundle {
namespace {

// Closes the descriptor on every path out of open().
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::shared_ptr<const MappedFile>> MappedFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(EngineError::from(IoError::from_errno(errno)));
  FdCloser closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(EngineError::from(IoError::from_errno(errno)));
  if (st.st_size < 0) return std::unexpected(EngineError::from(IoError::from_errno(EINVAL)));
  const auto size = static_cast<std::size_t>(st.st_size);

  const std::uint8_t* data = nullptr;
  if (size > 0) {
    // A mapping of length 0 is refused by the system; an empty file simply
    // has no mapping.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return std::unexpected(EngineError::from(IoError::from_errno(errno)));
    data = static_cast<const std::uint8_t*>(p);
  }
  auto* holder = new (std::nothrow) MappedFile(data, size);
  if (holder == nullptr) {
    if (data != nullptr) ::munmap(const_cast<std::uint8_t*>(data), size);
    return std::unexpected(EngineError::from(IoError::from_errno(ENOMEM)));
  }
  try {
    return std::shared_ptr<const MappedFile>(holder);
  } catch (const std::bad_alloc&) {
    // shared_ptr has already deleted the holder (and so unmapped) here.
    return std::unexpected(EngineError::from(IoError::from_errno(ENOMEM)));
  }
}

void MappedFile::release(std::span<const std::uint8_t> range) const {
  if (range.empty() || range.data() < data_ || range.data() + range.size() > data_ + size_) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Whole pages around the range: pages shared with a neighbouring range are
  // simply read again from the file if that range is copied later.
  const auto begin = reinterpret_cast<std::uintptr_t>(range.data()) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(range.data()) + range.size();
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace vemo::bundle
