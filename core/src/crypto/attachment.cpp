/*
 * Encrypts and decrypts attachments, whole in memory or as a stream. The v2 format is a fixed
 * header followed by records, each a 4-byte length, the ciphertext and its tag. A chunk's nonce
 * comes from the base nonce and its index, and its associated data binds index, chunk count and
 * length, so moved, dropped or resized chunks fail to authenticate. Data without the v2 magic is
 * opened as one block with a nonce from the caller. In-memory encryption runs through the
 * streaming function, while the two v2 decryptors walk the records separately and share header
 * parsing and chunk decryption.
 */
#include "pemberdax/crypto/attachment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "pemberdax/crypto/aead.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/vault_keys.hpp"

namespace pemberdax::crypto {
namespace {

constexpr std::string_view kCiphertextLabel = "Attachment ciphertext";
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// First reservation for a chunk read from a stream; it grows only as bytes
// actually arrive, so a length field cannot make us reserve memory the
// blob does not back.
constexpr std::size_t kInitialChunkReserve = kAttachmentUploadChunkSize + kTagSize;
constexpr std::size_t kDiscardPiece = 64 * 1024;

// The type of the argument decides how many bytes are written, so passing a wider integer would
// overwrite the next field. The 32-bit value 0x01020304 goes out as 04 03 02 01.
template <class Int>
void put_le(std::uint8_t* out, Int v) noexcept {
  for (std::size_t i = 0; i < sizeof(Int); ++i)
    out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
}
template <class Int>
Int get_le(const std::uint8_t* in) noexcept {
  std::uint64_t v = 0;
  // Each byte is widened before the shift; as a plain int it could not be shifted by 32 or more
  // for the 64-bit fields.
  for (std::size_t i = 0; i < sizeof(Int); ++i) v |= std::uint64_t{in[i]} << (8 * i);
  return static_cast<Int>(v);
}

// Reads exactly `len` bytes into `buf`, reserving as the bytes come in.
Result<void> read_chunk(ByteReader& in, SecretBytes& buf, std::size_t len) {
  // Clearing keeps the capacity, so a buffer that comes back for the next chunk need not be
  // allocated again.
  buf.clear();
  if (buf.capacity() < std::min(len, kInitialChunkReserve)) buf.reserve(std::min(len, kInitialChunkReserve));
  while (buf.size() < len) {
    // Capacity doubles only once the bytes so far have filled it. If the first reservation were 1
    // MiB, a 5 MiB record would be read in steps of 1, 1, 2 and 1 MiB, and a stream that ends
    // early would stop the growth there.
    if (buf.size() == buf.capacity()) buf.reserve(std::min(len, buf.capacity() * 2));
    const std::size_t have = buf.size();
    buf.resize(std::min(len, buf.capacity()));  // zero-filled
    auto n = read_exact(in, std::span(buf).subspan(have));
    if (!n) return fail(fmt::format("Failed to read attachment blob: {}", n.error().message()), ErrorKind::io);
  }
  return {};
}

// Consumes `len` bytes without keeping them.
Result<void> skip_bytes(ByteReader& in, std::uint64_t len) {
  std::array<std::uint8_t, kDiscardPiece> scratch{};
  while (len > 0) {
    // 150000 bytes are read as 65536, 65536 and 18928, so memory use stays the same however large
    // the claimed length is.
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(len, scratch.size()));
    auto n = read_exact(in, std::span(scratch).first(piece));
    if (!n) return fail(fmt::format("Failed to read attachment blob: {}", n.error().message()), ErrorKind::io);
    len -= piece;
  }
  secure_wipe(scratch.data(), scratch.size());
  return {};
}

// Used both for a failed tag and for a record too long for its chunk, so the two read the same to
// the caller.
std::unexpected<Error> chunk_auth_failure(std::uint64_t index) {
  return fail(fmt::format("Attachment chunk {} failed authentication", index), ErrorKind::crypto);
}

}  // namespace

AttachmentKey generate_attachment_key(RandomSource& rng) { return random_block<AttachmentKey>(rng); }

std::string encode_attachment_key(const AttachmentKey& key) { return base64_encode(key.span()); }

Result<AttachmentKey> decode_attachment_key(std::string_view text) {
  auto decoded = base64_decode(text);
  if (!decoded)
    return fail(fmt::format("Invalid attachment key encoding: {}", decoded.error().message()),
                ErrorKind::invalid_input);
  // The fixed-size span below requires exactly kKeySize bytes, so this check has to come before
  // it.
  if (decoded->size() != kKeySize) return fail("Invalid attachment key length", ErrorKind::invalid_input);
  return AttachmentKey(std::span<const std::uint8_t, kKeySize>(decoded->data(), kKeySize));
}

bool is_attachment_v2(std::span<const std::uint8_t> first_bytes) noexcept {
  // Input shorter than the magic counts as not v2; the size test also keeps std::equal from
  // reading past the end.
  return first_bytes.size() >= kAttachmentMagic.size() &&
         std::equal(kAttachmentMagic.begin(), kAttachmentMagic.end(), first_bytes.begin());
}

Result<std::uint64_t> attachment_chunk_count(std::uint64_t plaintext_len, std::uint32_t chunk_size) {
  if (plaintext_len == 0) return fail("Attachment plaintext is empty", ErrorKind::invalid_input);
  if (chunk_size == 0) return fail("Chunk size must be greater than zero", ErrorKind::invalid_input);
  // Rounds up without adding to plaintext_len first, which could wrap near the 64-bit limit. 10
  // bytes in chunks of 4 give 2 full chunks plus 1, so 3.
  return plaintext_len / chunk_size + (plaintext_len % chunk_size != 0 ? 1 : 0);
}

Error attachment_length_overflow_error() {
  return Error("Attachment plaintext length overflow", ErrorKind::invalid_input);
}

Result<std::uint32_t> attachment_chunk_plaintext_len(std::uint64_t index, std::uint64_t chunk_count,
                                                     std::uint32_t chunk_size, std::uint64_t plaintext_len) {
  if (index >= chunk_count) return fail("Attachment chunk index out of range", ErrorKind::invalid_input);
  // Every chunk but the last is full, and the last takes what remains: for 10 bytes in chunks of
  // 4, chunks 0 and 1 hold 4 and chunk 2 holds 10 - 8 = 2. The last length stays within chunk_size
  // only if chunk_count agrees with attachment_chunk_count, which header parsing checks and
  // encryption ensures by calling it.
  if (index + 1 < chunk_count) return chunk_size;
  std::uint64_t before = 0;
  if (__builtin_mul_overflow(std::uint64_t{chunk_size}, chunk_count - 1, &before))
    return std::unexpected(attachment_length_overflow_error());
  if (plaintext_len < before) return fail("Attachment plaintext length mismatch", ErrorKind::invalid_input);
  const std::uint64_t last = plaintext_len - before;
  if (last > kU32Max) return fail("Attachment final chunk is too large", ErrorKind::invalid_input);
  return static_cast<std::uint32_t>(last);
}

std::array<std::uint8_t, kAttachmentAadSize> attachment_chunk_aad(std::uint64_t index, std::uint64_t chunk_count,
                                                                  std::uint32_t chunk_plaintext_len) noexcept {
  std::array<std::uint8_t, kAttachmentAadSize> aad{};
  // Version in byte 0, index in 1 to 8, chunk count in 9 to 16, plaintext length in 17 to 20. Both
  // directions build it here, and a change to this layout would make existing attachments fail to
  // authenticate.
  aad[0] = kAttachmentVersion;
  put_le(aad.data() + 1, index);
  put_le(aad.data() + 9, chunk_count);
  put_le(aad.data() + 17, chunk_plaintext_len);
  return aad;
}

Nonce attachment_chunk_nonce(const Nonce& base_nonce, std::uint64_t index) noexcept {
  Nonce n = base_nonce;
  // ChaCha20-Poly1305 must not use a nonce twice under one key. XOR with the index gives each
  // chunk of an attachment a different one while the first four bytes stay fixed. Index 0 leaves
  // the base nonce as it is; index 258 (0x0102) changes byte 4 by 02 and byte 5 by 01.
  for (std::size_t i = 0; i < 8; ++i) n[4 + i] ^= static_cast<std::uint8_t>(index >> (8 * i));
  return n;
}

Result<AttachmentV2Header> parse_attachment_v2_header(std::span<const std::uint8_t> b) {
  if (b.size() < kAttachmentHeaderSize) return fail("Attachment v2 header is truncated", ErrorKind::invalid_input);
  if (!is_attachment_v2(b)) return fail("Attachment v2 magic mismatch", ErrorKind::invalid_input);
  if (b[4] != kAttachmentVersion)
    return fail(fmt::format("Unsupported attachment format version: {}", b[4]), ErrorKind::invalid_input);
  AttachmentV2Header h;
  // Fields sit unaligned and back to back: magic 0 to 3, version 4, chunk size 5 to 8, base nonce
  // 9 to 20, chunk count 21 to 28, plaintext length 29 to 36. serialize_attachment_v2_header
  // writes the same offsets, so the two must change together.
  h.chunk_size = get_le<std::uint32_t>(b.data() + 5);
  std::copy_n(b.begin() + 9, kNonceSize, h.base_nonce.begin());
  h.chunk_count = get_le<std::uint64_t>(b.data() + 21);
  h.plaintext_len = get_le<std::uint64_t>(b.data() + 29);
  if (h.chunk_size == 0) return fail("Attachment v2 chunk size is zero", ErrorKind::invalid_input);
  if (h.chunk_size > kAttachmentMaxChunkSize)
    return fail(fmt::format("Attachment v2 chunk size {} exceeds the maximum of {} bytes", h.chunk_size,
                            kAttachmentMaxChunkSize),
                ErrorKind::invalid_input);
  if (h.chunk_count == 0) return fail("Attachment v2 chunk count is zero", ErrorKind::invalid_input);
  if (h.plaintext_len == 0) return fail("Attachment v2 plaintext length is zero", ErrorKind::invalid_input);
  // The stored count is redundant and must match the one computed from the lengths: 10 bytes in
  // chunks of 4 are accepted only with a count of 3. This shows that the fields agree, not that
  // they are genuine; only the chunks' tags can show that.
  const std::uint64_t expected = PDX_TRY(attachment_chunk_count(h.plaintext_len, h.chunk_size));
  if (expected != h.chunk_count) return fail("Attachment v2 header chunk count mismatch", ErrorKind::invalid_input);
  return h;
}

std::array<std::uint8_t, kAttachmentHeaderSize> serialize_attachment_v2_header(const AttachmentV2Header& h) {
  std::array<std::uint8_t, kAttachmentHeaderSize> b{};
  std::copy(kAttachmentMagic.begin(), kAttachmentMagic.end(), b.begin());
  b[4] = kAttachmentVersion;
  put_le(b.data() + 5, h.chunk_size);
  std::copy(h.base_nonce.begin(), h.base_nonce.end(), b.begin() + 9);
  put_le(b.data() + 21, h.chunk_count);
  put_le(b.data() + 29, h.plaintext_len);
  return b;
}

Result<SecretBytes> decrypt_attachment_chunk(const AttachmentKey& key, const Nonce& base_nonce, std::uint64_t index,
                                             std::uint64_t chunk_count, std::uint32_t chunk_size,
                                             std::uint64_t plaintext_len, SecretBytes ciphertext) {
  if (ciphertext.size() < kTagSize) return fail("Attachment chunk ciphertext is truncated", ErrorKind::invalid_input);
  // The associated data uses the length this chunk ought to have by the header, not the length
  // received. An altered chunk size, count or total that changes a chunk's index, count or length
  // therefore makes its tag fail.
  const std::uint32_t expected = PDX_TRY(attachment_chunk_plaintext_len(index, chunk_count, chunk_size, plaintext_len));
  const Nonce nonce = attachment_chunk_nonce(base_nonce, index);
  const auto aad = attachment_chunk_aad(index, chunk_count, expected);
  if (!aead_open(aead_cipher_init(key.span()), nonce, aad, ciphertext)) return chunk_auth_failure(index);
  // The tag proves which length was declared when the chunk was sealed, not that the body has it,
  // so the real size is compared as well.
  if (ciphertext.size() != expected)
    return fail(fmt::format("Attachment chunk {} plaintext length mismatch", index), ErrorKind::crypto);
  return ciphertext;
}

Result<SecretBytes> decrypt_attachment_v2_blob(std::span<const std::uint8_t> blob,
                                               std::string_view encryption_key_material) {
  // The size limit is applied before the key is decoded or anything is copied, since this path
  // holds the blob and the whole plaintext in memory together.
  PDX_TRY_VOID(check_ciphertext_size(kCiphertextLabel, blob.size(), kAttachmentV2MemoryMaxSize));
  const AttachmentKey key = PDX_TRY(decode_attachment_key(encryption_key_material));
  if (blob.size() < kAttachmentV2MinBlobSize) return fail("Attachment v2 blob is truncated", ErrorKind::invalid_input);
  const AttachmentV2Header h = PDX_TRY(parse_attachment_v2_header(blob));

  SecretBytes out;
  // The header is not authenticated yet: the blob bounds what we reserve.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(h.plaintext_len, blob.size())));
  std::size_t pos = kAttachmentHeaderSize;
  for (std::uint64_t i = 0; i < h.chunk_count; ++i) {
    // pos never passes blob.size(), so this subtraction cannot wrap, whereas adding an untrusted
    // length to pos might. The check on len below is written the same way for that reason.
    if (blob.size() - pos < 4) return fail("Attachment v2 chunk length is truncated", ErrorKind::invalid_input);
    const std::uint32_t len = get_le<std::uint32_t>(blob.data() + pos);
    pos += 4;
    if (len < kTagSize)
      return fail(fmt::format("Attachment v2 chunk {} length is invalid", i), ErrorKind::invalid_input);
    if (blob.size() - pos < len)
      return fail(fmt::format("Attachment v2 chunk {} is truncated", i), ErrorKind::invalid_input);
    // Decryption works in place and the blob is read-only, so each chunk is copied out first.
    SecretBytes chunk(blob.begin() + static_cast<std::ptrdiff_t>(pos),
                      blob.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
    const SecretBytes plain = PDX_TRY(
        decrypt_attachment_chunk(key, h.base_nonce, i, h.chunk_count, h.chunk_size, h.plaintext_len, std::move(chunk)));
    out.insert(out.end(), plain.begin(), plain.end());
  }
  // Bytes behind the last record are covered by no tag, so they are refused rather than ignored.
  if (pos != blob.size()) return fail("Attachment v2 blob has trailing data", ErrorKind::invalid_input);
  if (out.size() != h.plaintext_len) return fail("Attachment v2 plaintext length mismatch", ErrorKind::invalid_input);
  return out;
}

Result<SecretBytes> decrypt_attachment(std::span<const std::uint8_t> blob, std::string_view encryption_nonce,
                                       std::string_view encryption_key_material) {
  // A v2 blob carries its base nonce in the header, so encryption_nonce is not looked at on this
  // path.
  if (is_attachment_v2(blob)) return decrypt_attachment_v2_blob(blob, encryption_key_material);

  const AttachmentKey key = PDX_TRY(decode_attachment_key(encryption_key_material));
  PDX_TRY_VOID(check_ciphertext_size(kCiphertextLabel, blob.size(), kAttachmentV1MaxSize));
  auto nonce_bytes = base64_decode(encryption_nonce);
  if (!nonce_bytes)
    return fail(fmt::format("Invalid attachment nonce encoding: {}", nonce_bytes.error().message()),
                ErrorKind::invalid_input);
  // On success this call yields the nonce itself; a wrong length comes back as the error and is
  // passed on.
  const Nonce nonce = PDX_TRY(nonce_length_error(*nonce_bytes));
  SecretBytes buffer(blob.begin(), blob.end());
  // This form has no associated data, so the tag vouches for the ciphertext alone.
  if (!aead_open(aead_cipher_init(key.span()), nonce, {}, buffer))
    return fail(fmt::format("Attachment decryption failed: {}", kAeadFailureText), ErrorKind::crypto);
  return buffer;
}

Result<std::string> encrypt_attachment_file(ByteReader& in, std::uint64_t plaintext_len, const AttachmentKey& key,
                                            std::uint32_t chunk_size, ByteWriter& out, RandomSource& rng) {
  // Empty plaintext and a zero chunk size are refused here, before anything is written. chunk_size
  // also has to stay within kAttachmentMaxChunkSize for the result to be readable, since header
  // parsing refuses larger values.
  const std::uint64_t count = PDX_TRY(attachment_chunk_count(plaintext_len, chunk_size));
  // Each call draws a new base nonce, so encrypting again under the same key does not reuse the
  // earlier chunk nonces.
  const AttachmentV2Header header{chunk_size, random_array<kNonceSize>(rng), count, plaintext_len};

  const auto bytes = serialize_attachment_v2_header(header);
  // Field by field, as the format lists them.
  for (const auto& [offset, size] : {std::pair{0, 4}, {4, 1}, {5, 4}, {9, 12}, {21, 8}, {29, 8}}) {
    if (auto w = out.write(std::span(bytes).subspan(offset, size)); !w)
      return fail(format_attachment_header_write_error(w.error()), ErrorKind::io);
  }

  // A 10-byte file with a 1 MiB chunk size reserves room for 10 bytes and a tag, not for a full
  // chunk. The tag's share lets aead_seal append without reallocating.
  const std::size_t max_chunk = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, plaintext_len));
  SecretBytes buffer;
  buffer.reserve(max_chunk + kTagSize);
  const AeadCipher cipher = aead_cipher_init(key.span());

  std::uint64_t remaining = plaintext_len;
  std::uint64_t index = 0;
  while (remaining > 0) {
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, remaining)));
    // One read has to deliver the whole chunk: a short count is not topped up as read_exact would
    // do, but refused by the comparison below. Input beyond plaintext_len is never asked for.
    auto got = in.read(buffer);
    if (!got) return fail(fmt::format("Failed to read attachment plaintext: {}", got.error().message()), ErrorKind::io);
    if (*got == 0) return fail("Attachment plaintext ended before expected size", ErrorKind::invalid_input);
    const std::uint32_t expected = PDX_TRY(attachment_chunk_plaintext_len(index, count, chunk_size, plaintext_len));
    if (*got != expected) return fail("Attachment chunk plaintext length mismatch", ErrorKind::invalid_input);
    buffer.resize(*got);

    const Nonce nonce = attachment_chunk_nonce(header.base_nonce, index);
    const auto aad = attachment_chunk_aad(index, count, static_cast<std::uint32_t>(*got));
    if (auto sealed = aead_seal(cipher, nonce, aad, buffer); !sealed)
      return fail(fmt::format("Attachment chunk encryption failed: {}", sealed.error().message()), ErrorKind::crypto);
    // The tag can push a chunk past the 32-bit length field: 4294967290 bytes plus 16 would no
    // longer fit, and the cast below would cut the number.
    if (buffer.size() > kU32Max) return fail("Encrypted chunk exceeds u32", ErrorKind::invalid_input);

    std::array<std::uint8_t, 4> len{};
    put_le(len.data(), static_cast<std::uint32_t>(buffer.size()));
    if (auto w = out.write(len); !w)
      return fail(fmt::format("Failed to write chunk length: {}", w.error().message()), ErrorKind::io);
    if (auto w = out.write(buffer); !w) return fail(format_chunk_ciphertext_write_error(w.error()), ErrorKind::io);

    remaining -= *got;
    ++index;
  }
  if (index != count) return fail("Attachment chunk count mismatch during encryption", ErrorKind::invalid_input);
  // The same nonce already stands in the header; it is returned so that the caller can store it
  // beside the blob.
  return base64_encode(header.base_nonce);
}

Result<std::uint64_t> decrypt_attachment_file(ByteReader& in, std::string_view encryption_key_material,
                                              ByteWriter& out) {
  const AttachmentKey key = PDX_TRY(decode_attachment_key(encryption_key_material));
  std::array<std::uint8_t, kAttachmentHeaderSize> head{};
  // Any read failure here, not only a short stream, is reported as a truncated header.
  if (!read_exact(in, head)) return fail("Attachment v2 header is truncated", ErrorKind::invalid_input);
  const AttachmentV2Header h = PDX_TRY(parse_attachment_v2_header(head));

  SecretBytes buffer;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < h.chunk_count; ++i) {
    std::array<std::uint8_t, 4> len_bytes{};
    if (auto r = read_exact(in, len_bytes); !r)
      return fail(format_attachment_chunk_truncated_error(i, r.error()), ErrorKind::invalid_input);
    const std::uint32_t len = get_le<std::uint32_t>(len_bytes.data());
    if (len < kTagSize)
      return fail(fmt::format("Attachment v2 chunk {} length is invalid", i), ErrorKind::invalid_input);

    // A record longer than its chunk can hold cannot authenticate; it is
    // read past, not into memory.
    const std::uint32_t expected =
        PDX_TRY(attachment_chunk_plaintext_len(i, h.chunk_count, h.chunk_size, h.plaintext_len));
    // With 2 bytes expected and a 16-byte tag, a record of 18 is read and one of 19 is skipped.
    // Shorter records go on to decryption, which rejects them.
    if (std::uint64_t{len} > std::uint64_t{expected} + kTagSize) {
      PDX_TRY_VOID(skip_bytes(in, len));
      return chunk_auth_failure(i);
    }
    PDX_TRY_VOID(read_chunk(in, buffer, len));
    buffer = PDX_TRY(decrypt_attachment_chunk(key, h.base_nonce, i, h.chunk_count, h.chunk_size, h.plaintext_len,
                                              std::move(buffer)));
    // Each chunk is written once it has authenticated, before later ones are seen. If a later
    // chunk, the end check or the total fails, earlier plaintext is already in the output, so the
    // caller must discard it on error.
    if (auto w = out.write(buffer); !w) return fail(format_decrypted_attachment_write_error(w.error()), ErrorKind::io);
    // The sum stops at the 64-bit maximum instead of wrapping round to a small number.
    total = buffer.size() > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + buffer.size();
  }

  // Asking for one more byte is how the end of the stream is confirmed: a count of 0 means it
  // ended with the last record.
  std::array<std::uint8_t, 1> extra{};
  auto r = in.read(extra);
  if (!r) return fail(fmt::format("Failed to finalize attachment download: {}", r.error().message()), ErrorKind::io);
  if (*r == 1) return fail("Attachment v2 blob has trailing data", ErrorKind::invalid_input);
  if (total != h.plaintext_len) return fail("Attachment v2 plaintext length mismatch", ErrorKind::invalid_input);
  return h.plaintext_len;
}

Result<EncryptedAttachment> encrypt_attachment_blob(std::span<const std::uint8_t> plaintext, const AttachmentKey& key,
                                                    std::uint32_t chunk_size, RandomSource& rng) {
  EncryptedAttachment result;
  MemoryReader in(plaintext);
  // The writer fills result.blob while encryption runs; if that fails, the early return drops the
  // partial blob with result.
  MemoryWriter<Bytes> out(result.blob);
  result.encryption_nonce = PDX_TRY(encrypt_attachment_file(in, plaintext.size(), key, chunk_size, out, rng));
  return result;
}

std::string format_attachment_header_write_error(const Error& io) {
  return fmt::format("Failed to write attachment header: {}", io.message());
}
std::string format_chunk_ciphertext_write_error(const Error& io) {
  return fmt::format("Failed to write chunk ciphertext: {}", io.message());
}
std::string format_decrypted_attachment_write_error(const Error& io) {
  return fmt::format("Failed to write decrypted attachment: {}", io.message());
}
// The read error is accepted but left out of the text, so every failure to read a length is
// reported as truncation.
std::string format_attachment_chunk_truncated_error(std::uint64_t index, const Error&) {
  return fmt::format("Attachment v2 chunk {} length is truncated", index);
}

}  // namespace pemberdax::crypto
