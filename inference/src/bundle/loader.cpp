// bundle::load_bundle and its steps. The tests run in a fixed order so that
// each malformed bundle reports one stable message; every size read from the
// file is checked before it selects a range or an allocation.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "bundle/alloc.h"
#include "bundle/bundle.h"

namespace vemo::bundle {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Compared for exact equality with the config's format field before any weight is mapped.
constexpr std::string_view kFormatMarker = "vemo-quant-bundle";

// A JSON integer without fraction or exponent, from 0 to 2^64 - 1.
std::optional<std::uint64_t> as_size(const json& v) {
  // Unsigned values are taken first; a signed value counts only when non-negative, and floats,
  // strings and other types give nullopt.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if (s >= 0) return static_cast<std::uint64_t>(s);
  }
  return std::nullopt;
}

// A non-object or a missing key both give nullptr, so callers treat a wrong container type as an
// absent member.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

bool regular_file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // a status that cannot be read counts as absent
}

// Rejects overlong forms (lead bytes C0, C1, and three- or four-byte sequences decoding below
// 0x800 or 0x10000), surrogates D800 to DFFF and values past 0x10FFFF; for E0 80 80 the decoded
// value 0 is below 0x800, so it fails.
bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A lead byte whose sequence runs past the end of the text fails rather than reading beyond
    // it.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

Result<std::string> read_text_file(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(EngineError::from(IoError::from_errno(errno)));
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(EngineError::from(IoError::from_errno(err)));
    }
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // Checked on the whole text after reading, so a multi-byte sequence split across two 64 KiB
  // reads is still judged correctly.
  if (!valid_utf8(text)) {
    return std::unexpected(
        EngineError::from(IoError::custom("stream did not contain valid UTF-8")));
  }
  return text;
}

// Every element must pass as_size; the first that does not fails with element_error and no partial
// list is returned.
Result<std::vector<std::uint64_t>> shape_list(const json& shape, std::string_view element_error) {
  std::vector<std::uint64_t> out;
  out.reserve(shape.size());
  for (const json& e : shape) {
    const auto v = as_size(e);
    if (!v) return fail(ErrorKind::Format, std::string(element_error));
    out.push_back(*v);
  }
  return out;
}

Result<TensorData> decode_raw(const json& entry, const json& offsets, const MappedFile& file) {
  TensorData::Raw raw;
  const json* dtype = member(entry, "dtype");
  // A missing or non-string dtype means f16, and below only exactly "f32" selects the four-byte
  // conversion; every other string is widened as f16.
  raw.dtype = dtype != nullptr && dtype->is_string() ? dtype->get<std::string>() : "f16";

  const json* shape = member(entry, "shape");
  if (shape == nullptr || !shape->is_array()) return fail(ErrorKind::Format, "raw shape");
  VEMO_TRY(dims, shape_list(*shape, "raw shape element"));
  raw.shape = std::move(dims);

  VEMO_TRY(range, offset_pair(offsets, "data"));
  VEMO_TRY(bytes, read_slice(file.bytes(), range.first, range.second));
  auto values = raw.dtype == "f32" ? f32_bytes_to_f32(bytes) : f16_bytes_to_f32(bytes);
  if (!values) return std::unexpected(std::move(values.error()));
  // Released only after the conversion has copied the values into their own vector, since the span
  // points into the mapping.
  file.release(bytes);
  VEMO_TRY(shared, detail::share(std::move(*values), "tensor values"));
  raw.data = std::move(shared);
  return TensorData{std::move(raw)};
}

Result<TensorData> decode_codebook(const json& entry, const json& offsets, const MappedFile& file,
                                   std::uint64_t group_size_default) {
  TensorData::Codebook cb;

  const json* bits_member = member(entry, "bits");
  const auto bits_value = bits_member != nullptr ? as_size(*bits_member) : std::nullopt;
  // A missing, negative or non-integer bits member fails as a Quant error before any other field
  // is read.
  if (!bits_value) return fail(ErrorKind::Quant, "bits");
  const auto bits = static_cast<std::uint8_t>(*bits_value & 0xFFu);
  if (bits != 1 && bits != 2 && bits != 3 && bits != 4 && bits != 8) {
    return fail(ErrorKind::Quant, cat("unsupported bits ", static_cast<unsigned>(bits)));
  }
  cb.bits = bits;

  const json* group_size = member(entry, "group_size");
  const auto gs = group_size != nullptr ? as_size(*group_size) : std::nullopt;
  // A missing, negative or non-integer group_size falls back to the bundle default without an
  // error.
  cb.group_size = gs.value_or(group_size_default);

  const json* shape = member(entry, "shape");
  if (shape == nullptr || !shape->is_array()) return fail(ErrorKind::Format, "shape");
  // The length is checked before shape_list so dims[0] and dims[1] exist.
  if (shape->size() != 2) return fail(ErrorKind::Format, "codebook shape must be [K,N]");
  VEMO_TRY(dims, shape_list(*shape, "codebook shape element"));
  cb.shape = {dims[0], dims[1]};

  const json* row_pad = member(entry, "row_pad");
  cb.row_pad = (row_pad != nullptr ? as_size(*row_pad) : std::nullopt).value_or(0);

  const json* share = member(entry, "codebook_share");
  // "group" is the default; any other string takes the per-channel sizing below.
  cb.codebook_share = share != nullptr && share->is_string() ? share->get<std::string>() : "group";

  // Both ranges are read before any slice, so a missing codebook offset fails without copying
  // packed indices.
  VEMO_TRY(packed_range, offset_pair(offsets, "packed_indices"));
  VEMO_TRY(codebook_range, offset_pair(offsets, "codebook"));
  VEMO_TRY(packed, read_slice(file.bytes(), packed_range.first, packed_range.second));
  VEMO_TRY(packed_copy, detail::copy_vector<std::uint8_t>(packed, "packed indices"));
  cb.packed_indices = std::move(packed_copy);
  file.release(packed);
  VEMO_TRY(codebook_bytes, read_slice(file.bytes(), codebook_range.first, codebook_range.second));
  VEMO_TRY(codebooks, f16_bytes_to_f32(codebook_bytes));
  cb.codebooks = std::move(codebooks);
  file.release(codebook_bytes);

  // c counts f16 codebook values and l entries per codebook; with bits 4, l is 16, so a group
  // codebook of 64 values becomes shape {4, 16}.
  const std::uint64_t c = cb.codebooks.size();
  const std::uint64_t l = std::uint64_t{1} << bits;
  if (cb.codebook_share == "group") {
    if (c % l != 0) return fail(ErrorKind::ShapeMismatch, "bad group codebook size");
    cb.codebook_shape = {c / l, l};
  } else {
    // Per channel each of n columns has its own codebook: n 8, l 16 gives nl 128, and c 256 gives
    // shape {2, 8, 16}; n 0 makes nl 0, which fails instead of dividing by zero.
    const std::uint64_t n = cb.shape[1];
    std::uint64_t nl = 0;
    // A product beyond 64 bits cannot describe the codebook values we hold.
    if (!mul_ok(n, l, nl) || nl == 0 || c % nl != 0) {
      return fail(ErrorKind::ShapeMismatch, "bad channel codebook size");
    }
    cb.codebook_shape = {c / nl, n, l};
  }

  const json* hadamard = member(entry, "hadamard");
  // A missing hadamard member is stored as an empty object; a present one is copied as it stands,
  // whatever its type.
  cb.hadamard = hadamard != nullptr ? *hadamard : json::object();
  return TensorData{std::move(cb)};
}

Result<TensorData> decode_entry(const std::string& name, const json& entry,
                                const MappedFile& file, std::uint64_t group_size_default) {
  const json* kind = member(entry, "kind");
  if (kind == nullptr || !kind->is_string()) {
    return fail(ErrorKind::Format, cat("tensor ", name, " missing kind"));
  }
  const json* offsets = member(entry, "offsets");
  if (offsets == nullptr) return fail(ErrorKind::Format, cat("tensor ", name, " missing offsets"));
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "raw") return decode_raw(entry, *offsets, file);
  if (k == "codebook") return decode_codebook(entry, *offsets, file, group_size_default);
  return fail(ErrorKind::Format, cat("unknown tensor kind ", quote_text(k)));
}

// config.json is checked before weight.bin, so a directory lacking both names config.json.
Result<Bundle> load(const fs::path& dir) {
  const fs::path config_path = dir / "config.json";
  const fs::path weight_path = dir / "weight.bin";
  if (!regular_file_exists(config_path)) {
    return fail(ErrorKind::Format, cat("missing config.json in ", dir.string()));
  }
  if (!regular_file_exists(weight_path)) {
    return fail(ErrorKind::Format, cat("missing weight.bin in ", dir.string()));
  }

  VEMO_TRY(text, read_text_file(config_path));
  auto parsed = BundleConfig::deserialize(text);
  if (!parsed) return fail(ErrorKind::Format, std::move(parsed.error()));
  BundleConfig config = std::move(*parsed);
  text = {};

  // Format and version are checked before the weight file is opened, so an unsupported bundle
  // never maps it.
  if (config.format != kFormatMarker) {
    return fail(ErrorKind::Format, cat("unsupported format ", quote_text(config.format)));
  }
  if (config.format_version != 1 && config.format_version != 2) {
    return fail(ErrorKind::Format, cat("unsupported format_version ", config.format_version));
  }

  VEMO_TRY(mapping, MappedFile::open(weight_path));

  Bundle b;
  b.tensors.reserve(config.tensors.size());
  // config.tensors is a std::map, so tensors decode in name order and the first failure in that
  // order is the one reported; nothing of a partial bundle is returned.
  for (const auto& [name, entry] : config.tensors) {
    auto decoded = decode_entry(name, entry, *mapping, config.group_size_default);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    b.tensors.insert_or_assign(name, std::move(*decoded));
  }
  // Each tensor's pages were released as it was copied, which keeps the peak
  // near one tensor; reading a range also maps in neighbouring cached pages,
  // so the whole file is released once more at the end.
  mapping->release(mapping->bytes());
  // The config fields are moved into the bundle only after every tensor has decoded, and the
  // bundle also takes ownership of the mapping.
  b.dir = dir;
  b.model = std::move(config.model);
  b.hadamard_seed = config.hadamard_seed;
  b.quantization = std::move(config.quantization);
  b.group_size_default = config.group_size_default;
  b.mmap = std::move(mapping);
  return b;
}

}  // namespace

// offsets[key] must be a two-element array [start, length] of non-negative integers; range errors
// are left to read_slice.
Result<std::pair<std::uint64_t, std::uint64_t>> offset_pair(const nlohmann::json& offsets,
                                                            std::string_view key) {
  const json* range = member(offsets, key);
  if (range == nullptr || !range->is_array())
    return fail(ErrorKind::Format, cat("missing offset ", key));
  if (range->size() != 2) return fail(ErrorKind::Format, cat("bad offset ", key));
  const auto start = as_size((*range)[0]);
  if (!start) return fail(ErrorKind::Format, "offset start");
  const auto length = as_size((*range)[1]);
  if (!length) return fail(ErrorKind::Format, "offset len");
  return std::pair{*start, *length};
}

Result<std::span<const std::uint8_t>> read_slice(std::span<const std::uint8_t> mapped,
                                                 std::uint64_t start, std::uint64_t length) {
  std::uint64_t end = 0;
  // start plus length is checked for 64-bit overflow first: start 10, length 20 on a 25-byte file
  // ends at 30 and fails as out of range.
  if (!add_ok(start, length, end)) return fail(ErrorKind::Format, "offset overflow");
  if (end > mapped.size()) {
    return fail(ErrorKind::Format, cat("offset [", start, ",", length, "] out of range (bin size ",
                                       mapped.size(), ")"));
  }
  return mapped.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
}

Result<Bundle> load_bundle(const std::filesystem::path& dir) {
  // Only std::bad_alloc is turned into an error here; other exceptions pass to the caller.
  try {
    return load(dir);
  } catch (const std::bad_alloc&) {
    // Bookkeeping (names, entries) that does not fit: refuse rather than end
    // the host process.
    return fail(ErrorKind::ShapeMismatch, cat("bundle in ", dir.string(), " cannot be allocated"));
  }
}

}  // namespace vemo::bundle
