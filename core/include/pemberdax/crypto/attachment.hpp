#pragma once

// Encrypted attachment blobs. Version 2 (the only one written):
//   "QATT" | 0x02 | chunk_size u32 | base_nonce[12] | chunk_count u64 | plaintext_len u64
//   then per chunk: ciphertext_len u32 | ciphertext with tag
// all little-endian. Chunk i uses base_nonce with bytes 4..11 XOR le64(i)
// and the associated data 0x02 | le64(i) | le64(chunk_count) | le32(chunk plaintext length).
// Version 1 (read only) is one AEAD message under a separate nonce.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/crypto/bytes.hpp"
#include "pemberdax/crypto/random.hpp"
#include "pemberdax/crypto/stream.hpp"

namespace pemberdax::crypto {

struct AttachmentKeyTag;
using AttachmentKey = SecretBlock<AttachmentKeyTag, kKeySize>;

inline constexpr std::array<std::uint8_t, 4> kAttachmentMagic{'Q', 'A', 'T', 'T'};
inline constexpr std::uint8_t kAttachmentVersion = 2;
inline constexpr std::size_t kAttachmentHeaderSize = 37;
inline constexpr std::size_t kAttachmentAadSize = 21;
inline constexpr std::uint32_t kAttachmentUploadChunkSize = 1024 * 1024;
// The header is read before anything is authenticated: a larger chunk size
// is refused so that a hostile blob cannot make us hold gigabytes.
inline constexpr std::uint32_t kAttachmentMaxChunkSize = 4 * 1024 * 1024;
// Blobs read whole into memory: version 1, and version 2 in memory.
inline constexpr std::size_t kAttachmentV1MaxSize = 16 * 1024 * 1024;
inline constexpr std::size_t kAttachmentV2MemoryMaxSize = 100 * 1024 * 1024;
// Header, one length field, one tag.
inline constexpr std::size_t kAttachmentV2MinBlobSize = kAttachmentHeaderSize + 4 + kTagSize;

struct AttachmentV2Header {
  std::uint32_t chunk_size = 0;
  Nonce base_nonce{};
  std::uint64_t chunk_count = 0;
  std::uint64_t plaintext_len = 0;
  friend bool operator==(const AttachmentV2Header&, const AttachmentV2Header&) = default;
};

AttachmentKey generate_attachment_key(RandomSource& rng = system_random());
std::string encode_attachment_key(const AttachmentKey& key);
// "Invalid attachment key encoding: {}" or "Invalid attachment key length".
Result<AttachmentKey> decode_attachment_key(std::string_view text);

bool is_attachment_v2(std::span<const std::uint8_t> first_bytes) noexcept;

Result<std::uint64_t> attachment_chunk_count(std::uint64_t plaintext_len, std::uint32_t chunk_size);
Result<std::uint32_t> attachment_chunk_plaintext_len(std::uint64_t index, std::uint64_t chunk_count,
                                                     std::uint32_t chunk_size, std::uint64_t plaintext_len);
std::array<std::uint8_t, kAttachmentAadSize> attachment_chunk_aad(std::uint64_t index, std::uint64_t chunk_count,
                                                                  std::uint32_t chunk_plaintext_len) noexcept;
Nonce attachment_chunk_nonce(const Nonce& base_nonce, std::uint64_t index) noexcept;
Error attachment_length_overflow_error();

// Reads the first 37 bytes; later bytes are not looked at.
Result<AttachmentV2Header> parse_attachment_v2_header(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, kAttachmentHeaderSize> serialize_attachment_v2_header(const AttachmentV2Header& header);

// Decrypts one chunk record's ciphertext in place and hands the buffer back
// holding the plaintext.
Result<SecretBytes> decrypt_attachment_chunk(const AttachmentKey& key, const Nonce& base_nonce, std::uint64_t index,
                                             std::uint64_t chunk_count, std::uint32_t chunk_size,
                                             std::uint64_t plaintext_len, SecretBytes ciphertext);

// Whole-blob readers. `decrypt_attachment` picks the version by the magic.
Result<SecretBytes> decrypt_attachment_v2_blob(std::span<const std::uint8_t> blob,
                                               std::string_view encryption_key_material);
Result<SecretBytes> decrypt_attachment(std::span<const std::uint8_t> blob, std::string_view encryption_nonce,
                                       std::string_view encryption_key_material);

// Streams `plaintext_len` bytes of `in` into a version 2 blob on `out` in
// constant memory and returns base64 of the base nonce. On failure `out`
// holds a partial blob that the caller discards.
Result<std::string> encrypt_attachment_file(ByteReader& in, std::uint64_t plaintext_len, const AttachmentKey& key,
                                            std::uint32_t chunk_size, ByteWriter& out,
                                            RandomSource& rng = system_random());

// Reads a version 2 blob from its first byte and writes the plaintext; the
// result is the number of plaintext bytes. Memory stays at about one chunk
// whatever the blob claims.
Result<std::uint64_t> decrypt_attachment_file(ByteReader& in, std::string_view encryption_key_material,
                                              ByteWriter& out);

// The in-memory form of the writer.
struct EncryptedAttachment {
  Bytes blob;
  std::string encryption_nonce;  // base64 of the base nonce
};
Result<EncryptedAttachment> encrypt_attachment_blob(std::span<const std::uint8_t> plaintext, const AttachmentKey& key,
                                                    std::uint32_t chunk_size = kAttachmentUploadChunkSize,
                                                    RandomSource& rng = system_random());

// Texts of the file-level failures; each takes the I/O error.
std::string format_attachment_header_write_error(const Error& io);
std::string format_chunk_ciphertext_write_error(const Error& io);
std::string format_decrypted_attachment_write_error(const Error& io);
// The I/O error is not shown.
std::string format_attachment_chunk_truncated_error(std::uint64_t index, const Error& io);

}  // namespace pemberdax::crypto
