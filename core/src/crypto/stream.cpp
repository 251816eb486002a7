/*
 * Reads and writes bytes over C files and memory, where a read may return fewer bytes than asked
 * and zero means the end. read_exact turns such short reads into a full buffer or an error.
 */
#include "pemberdax/crypto/stream.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace pemberdax::crypto {
namespace {

std::unexpected<Error> io_error(int err) {
  return std::unexpected(
      Error(err != 0 ? std::error_code(err, std::generic_category()).message() : "I/O error", ErrorKind::io));
}

}  // namespace

Result<void> read_exact(ByteReader& in, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = PDX_TRY(in.read(out));
    // Zero must stop the loop, or it would run forever at the end of input.
    if (n == 0) return fail("unexpected end of file", ErrorKind::io);
    out = out.subspan(n);
  }
  return {};
}

Result<std::size_t> FileReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  // Cleared so that io_error does not report a stale value; if it stays zero, the general text is
  // used.
  errno = 0;
  const std::size_t n = std::fread(out.data(), 1, out.size(), f_);
  if (n < out.size() && std::ferror(f_)) return io_error(errno);
  return n;
}

Result<void> FileWriter::write(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  errno = 0;
  if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) return io_error(errno);
  return {};
}

Result<std::size_t> MemoryReader::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), data_.size());
  std::copy_n(data_.begin(), n, out.begin());
  data_ = data_.subspan(n);
  return n;
}

}  // namespace pemberdax::crypto
