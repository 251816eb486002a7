#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pemberdax/crypto/bytes.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/stream.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::crypto::testing {

// The cheapest costs Argon2id accepts: tests that only need "a key" use them.
inline constexpr model::KdfParams kFastKdf{8, 1, 1};
// A well-formed secret key.
inline constexpr std::string_view kSecretKey = "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH";

inline std::string hex(std::span<const std::uint8_t> b) { return hex_lower(b); }
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
template <class R>
Bytes to_bytes(const R& r) {
  return Bytes(r.begin(), r.end());
}

// The error text of a result that must have failed.
template <class T>
std::string error_of(const Result<T>& r) {
  if (r) return "<no error>";
  return r.error().message();
}

// Hands out its data in pieces of at most `piece` bytes: a reader that is
// slower than a file.
class TricklingReader final : public ByteReader {
 public:
  TricklingReader(std::span<const std::uint8_t> data, std::size_t piece) : data_(data), piece_(piece) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min({out.size(), data_.size(), piece_});
    std::copy_n(data_.begin(), n, out.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t piece_;
};

// Serves `data`, then fails every read once `fail_after` bytes are gone.
class FailingReader final : public ByteReader {
 public:
  FailingReader(std::span<const std::uint8_t> data, std::size_t fail_after) : data_(data), left_(fail_after) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (left_ == 0) return fail("disk on fire", ErrorKind::io);
    const std::size_t n = std::min({out.size(), data_.size(), left_});
    std::copy_n(data_.begin(), n, out.begin());
    data_ = data_.subspan(n);
    left_ -= n;
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t left_;
};

// Accepts `ok_writes` writes, then fails every one.
class FailingWriter final : public ByteWriter {
 public:
  explicit FailingWriter(std::size_t ok_writes) : left_(ok_writes) {}
  Result<void> write(std::span<const std::uint8_t> data) override {
    if (left_ == 0) return fail("no space left", ErrorKind::io);
    --left_;
    written.insert(written.end(), data.begin(), data.end());
    ++writes;
    return {};
  }
  Bytes written;
  std::size_t writes = 0;

 private:
  std::size_t left_;
};

}  // namespace pemberdax::crypto::testing
