#pragma once

// Minimal byte streams for the attachment writer and reader, so they run
// over files, memory or a test double that fails on cue.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "pemberdax/base/error.hpp"
#include "pemberdax/crypto/bytes.hpp"

namespace pemberdax::crypto {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to `out.size()` bytes; fewer only at the end of the input, 0
  // once it is reached. Errors carry the I/O description (kind io).
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `data` or fails with the I/O description (kind io).
  virtual Result<void> write(std::span<const std::uint8_t> data) = 0;
};

// Fills `out` completely; the end of the input first is an error
// ("unexpected end of file").
Result<void> read_exact(ByteReader& in, std::span<std::uint8_t> out);

// Over a stdio stream the caller opened and will close.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(std::FILE* f) noexcept : f_(f) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  std::FILE* f_;
};

class FileWriter final : public ByteWriter {
 public:
  explicit FileWriter(std::FILE* f) noexcept : f_(f) {}
  Result<void> write(std::span<const std::uint8_t> data) override;

 private:
  std::FILE* f_;
};

class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> data) noexcept : data_(data) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> data_;
};

// Appends to a caller's buffer.
template <class Buffer>
class MemoryWriter final : public ByteWriter {
 public:
  explicit MemoryWriter(Buffer& out) noexcept : out_(out) {}
  Result<void> write(std::span<const std::uint8_t> data) override {
    out_.insert(out_.end(), data.begin(), data.end());
    return {};
  }

 private:
  Buffer& out_;
};

}  // namespace pemberdax::crypto
