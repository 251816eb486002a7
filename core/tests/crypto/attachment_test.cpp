/*
 * Pins down the version 2 attachment format and the error texts around it. A blob is a 37-byte
 * header (magic at 0, version at 4, chunk size at 5, base nonce at 9, chunk count at 21, plaintext
 * length at 29), then records of a 4-byte length and a sealed chunk, integers little-endian.
 * make_sample produces good blobs, tests alter them at those offsets, and stream_error and
 * memory_error run the result through the streaming and the in-memory reader. Version 1 blobs, the
 * writer and file I/O are tested separately. Messages are compared whole, so rewording one breaks
 * tests here.
 */
#include "pemberdax/crypto/attachment.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

#include "pemberdax/crypto/aead.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"

namespace pemberdax::crypto {
namespace {

using testing::error_of;
using testing::FailingReader;
using testing::FailingWriter;
using testing::TricklingReader;

constexpr std::uint32_t kMiB = 1024 * 1024;

// One blob and what went into it.
struct Sample {
  Bytes plaintext;
  std::string key_text;
  std::string nonce_text;
  Bytes blob;
};

// The generator is drawn on in a fixed order, plaintext, key, then whatever encryption needs, so
// equal arguments give an identical blob. Changing that order changes the test data of each
// caller.
Sample make_sample(std::size_t size, std::uint32_t chunk_size, std::uint64_t seed = 1) {
  SeededRandom rng(seed);
  Sample s;
  s.plaintext = random_bytes(rng, size);
  const AttachmentKey key = generate_attachment_key(rng);
  s.key_text = encode_attachment_key(key);
  auto enc = encrypt_attachment_blob(s.plaintext, key, chunk_size, rng);
  EXPECT_TRUE(enc) << error_of(enc);
  s.blob = std::move(enc->blob);
  s.nonce_text = std::move(enc->encryption_nonce);
  return s;
}

// The streaming reader over `blob` fed `piece` bytes at a time.
Result<Bytes> stream_decrypt(const Bytes& blob, std::string_view key, std::size_t piece = SIZE_MAX) {
  // `piece` limits what one read may return. Small pieces make the decryptor join header, length
  // and ciphertext from several reads; SIZE_MAX leaves reads uncut.
  TricklingReader in(blob, piece);
  Bytes out;
  MemoryWriter<Bytes> writer(out);
  auto n = decrypt_attachment_file(in, key, writer);
  if (!n) return std::unexpected(n.error());
  // The count returned has to match what reached the writer. On an error the output written so far
  // is dropped here, so tests of partial output call decrypt_attachment_file themselves.
  EXPECT_EQ(*n, out.size());
  return out;
}

// Like memory_error below, gives the error text, or "<no error>" when decryption succeeds, so
// success and failure can be compared in one table.
std::string stream_error(const Bytes& blob, std::string_view key) { return error_of(stream_decrypt(blob, key)); }
std::string memory_error(const Bytes& blob, std::string_view key) {
  return error_of(decrypt_attachment_v2_blob(blob, key));
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  // The top byte is widened first because shifting a value such as 0xF0 left by 24 would not fit a
  // signed int. The caller makes sure that at + 3 is inside the blob.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_le64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Offsets of each chunk record (its length field) in a blob.
std::vector<std::size_t> record_offsets(const Bytes& blob) {
  std::vector<std::size_t> at;
  // Follows the length fields from record to record, so it is meant for intact blobs. For 10 bytes
  // in chunks of 4 the records take 24, 24 and 22 bytes and start at 37, 61 and 85; the next
  // position, 107, is the blob's end and stops the loop.
  for (std::size_t pos = kAttachmentHeaderSize; pos + 4 <= blob.size(); pos += 4 + le32(blob, pos)) at.push_back(pos);
  return at;
}

TEST(AttachmentRoundTrip, SizesAroundChunkEdgesThroughEveryReader) {
  // The sizes lie just below, on and just above a chunk edge. 64 bytes in chunks of 16 must give 4
  // chunks and no empty fifth, while 65 bytes give a fifth chunk of one byte.
  struct Case {
    std::size_t size;
    std::uint32_t chunk_size;
    std::uint64_t chunks;
  } cases[] = {
      {1, kMiB, 1}, {kMiB - 1, kMiB, 1}, {kMiB, kMiB, 1}, {kMiB + 1, kMiB, 2}, {3 * kMiB + 5, kMiB, 4},
      {10, 4, 3},   {64, 16, 4},         {65, 16, 5},     {1, 1, 1},           {7, 1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes in chunks of " << c.chunk_size);
    const Sample s = make_sample(c.size, c.chunk_size);
    auto header = parse_attachment_v2_header(s.blob);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->chunk_count, c.chunks);
    EXPECT_EQ(header->plaintext_len, c.size);
    EXPECT_EQ(base64_encode(header->base_nonce), s.nonce_text);
    // Each chunk costs a length field and a tag on top of its data: 10 bytes in 3 chunks make 37 +
    // 3 * 20 + 10 = 107.
    EXPECT_EQ(s.blob.size(), kAttachmentHeaderSize + c.chunks * (4 + kTagSize) + c.size);

    // Version 2 takes the base nonce from the header, so the nonce argument may be text that would
    // not even decode.
    auto whole = decrypt_attachment(s.blob, "ignored for v2", s.key_text);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(testing::to_bytes(*whole), s.plaintext);
    for (std::size_t piece : {SIZE_MAX, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      if (piece == 1 && c.size > 100000) continue;  // byte by byte is covered by the small cases
      auto streamed = stream_decrypt(s.blob, s.key_text, piece);
      ASSERT_TRUE(streamed) << "piece " << piece << ": " << streamed.error().message();
      EXPECT_EQ(*streamed, s.plaintext);
    }
  }
}

TEST(AttachmentRoundTrip, OneByteFileGivesTheSmallestBlob) {
  const Sample s = make_sample(1, kMiB);
  // 37 for the header, 4 for the length field, 1 byte of data and 16 for the tag.
  ASSERT_EQ(s.blob.size(), 58u);
  // The length field counts the tag but not itself: 1 + 16.
  EXPECT_EQ(le32(s.blob, 37), 17u);
  EXPECT_EQ(s.blob[4], 2);
  EXPECT_EQ(Bytes(s.blob.begin(), s.blob.begin() + 4), (Bytes{'Q', 'A', 'T', 'T'}));
}

TEST(AttachmentRoundTrip, ChunkNoncesDifferFromTheBaseOnlyInTheCounterBytes) {
  const Nonce base{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(attachment_chunk_nonce(base, 0), base);
  // The index is XORed as a little-endian 64-bit number into bytes 4 to 11, so index 0 leaves the
  // base as it is and 0x0102 touches only bytes 4 and 5.
  const Nonce n = attachment_chunk_nonce(base, 0x0102);
  EXPECT_EQ(testing::hex(n),
            "01020304"
            "0707"
            "0708090a0b0c");  // 05^02, 06^01
  // The associated data is 21 bytes: a 2, the index 3, the count 5 and the chunk's plaintext
  // length 17 (0x11). Binding index and count is what exposes moved or dropped chunks, so this
  // layout cannot change without making existing blobs unreadable.
  const auto aad = attachment_chunk_aad(3, 5, 17);
  EXPECT_EQ(testing::hex(aad),
            "02"
            "0300000000000000"
            "0500000000000000"
            "11000000");
}

TEST(AttachmentChunks, Arithmetic) {
  EXPECT_EQ(error_of(attachment_chunk_count(0, 4)), "Attachment plaintext is empty");
  // With both arguments zero the empty plaintext is reported, so that check comes before the one
  // on the chunk size.
  EXPECT_EQ(error_of(attachment_chunk_count(0, 0)), "Attachment plaintext is empty");
  EXPECT_EQ(error_of(attachment_chunk_count(1, 0)), "Chunk size must be greater than zero");
  EXPECT_EQ(*attachment_chunk_count(10, 4), 3u);
  EXPECT_EQ(*attachment_chunk_count(12, 4), 3u);
  EXPECT_EQ(*attachment_chunk_count(std::numeric_limits<std::uint64_t>::max(), 1),
            std::numeric_limits<std::uint64_t>::max());

  // A chunk that is not the last has the full chunk size; the last gets what remains, so index 2
  // of 10 bytes in fours is 10 - 8 = 2. Index 1 of 3 bytes would start at 4, past the end, hence
  // the mismatch. In the overflow row 2^40 times almost 2^32 does not fit 64 bits. The last two
  // rows straddle the 32-bit limit: 2^33 - 1 is refused and 2^32 - 1 is still returned, far above
  // the chunk size of 1.
  struct Case {
    std::uint64_t index, count;
    std::uint32_t chunk;
    std::uint64_t len;
    std::string expect;  // the length, or the error
  } cases[] = {
      {0, 3, 4, 10, "4"},
      {2, 3, 4, 10, "2"},
      {3, 3, 4, 10, "Attachment chunk index out of range"},
      {1, 2, 4, 3, "Attachment plaintext length mismatch"},
      {std::uint64_t{1} << 40, (std::uint64_t{1} << 40) + 1, 0xFFFFFFFF, 1, "Attachment plaintext length overflow"},
      {1, 2, 1, std::uint64_t{1} << 33, "Attachment final chunk is too large"},
      {1, 2, 1, 0xFFFFFFFFull + 1, "4294967295"},
  };
  for (const auto& c : cases) {
    auto r = attachment_chunk_plaintext_len(c.index, c.count, c.chunk, c.len);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.expect);
  }
  EXPECT_EQ(attachment_length_overflow_error().message(), "Attachment plaintext length overflow");
}

TEST(AttachmentHeader, ChecksInOrder) {
  const Bytes good = make_sample(10, 4).blob;
  // Each edit starts from a fresh copy of a good header, so one change accounts for the error. The
  // copy has no chunks after it: parsing judges the 37 header bytes alone.
  const auto with = [&](auto edit) {
    Bytes b(good.begin(), good.begin() + kAttachmentHeaderSize);
    edit(b);
    return error_of(parse_attachment_v2_header(b));
  };
  EXPECT_EQ(error_of(parse_attachment_v2_header(std::span(good).first(36))), "Attachment v2 header is truncated");
  EXPECT_EQ(with([](Bytes& b) { b[3] = 'U'; }), "Attachment v2 magic mismatch");
  EXPECT_EQ(with([](Bytes& b) { b[4] = 1; }), "Unsupported attachment format version: 1");
  // A version above 127 has to be printed as an unsigned number.
  EXPECT_EQ(with([](Bytes& b) { b[4] = 200; }), "Unsupported attachment format version: 200");
  EXPECT_EQ(with([](Bytes& b) { put_le32(b, 5, 0); }), "Attachment v2 chunk size is zero");
  // A chunk size beyond the cap is refused even when the counts agree.
  EXPECT_EQ(with([](Bytes& b) {
              // 10 bytes in one chunk of this size really make a count of 1, so the count check
              // could not catch it and only the cap can.
              put_le32(b, 5, 0xFFFFFFFF);
              put_le64(b, 21, 1);
            }),
            "Attachment v2 chunk size 4294967295 exceeds the maximum of 4194304 bytes");
  EXPECT_EQ(with([](Bytes& b) {
              // The cap itself, 4194304, is still allowed.
              put_le32(b, 5, kAttachmentMaxChunkSize);
              put_le64(b, 21, 1);
            }),
            "<no error>");
  // A zero count or length would also fail the count comparison; the specific texts show that the
  // zero checks run before it. A count of 2 then fails the comparison, as 10 bytes in fours need
  // 3.
  EXPECT_EQ(with([](Bytes& b) { put_le64(b, 21, 0); }), "Attachment v2 chunk count is zero");
  EXPECT_EQ(with([](Bytes& b) { put_le64(b, 29, 0); }), "Attachment v2 plaintext length is zero");
  EXPECT_EQ(with([](Bytes& b) { put_le64(b, 21, 2); }), "Attachment v2 header chunk count mismatch");
  EXPECT_EQ(with([](Bytes&) {}), "<no error>");
}

// Every way of damaging a blob, with the text each reader gives.
TEST(AttachmentTampering, EveryReaderNamesTheFault) {
  const Sample s = make_sample(10, 4);  // three chunks: 4, 4, 2 bytes
  const auto at = record_offsets(s.blob);
  ASSERT_EQ(at.size(), 3u);
  // A whole record, length field included, so that assemble can reorder records without breaking
  // the framing.
  const auto record = [&](std::size_t i) {
    const std::size_t end = i + 1 < at.size() ? at[i + 1] : s.blob.size();
    return Bytes(s.blob.begin() + at[i], s.blob.begin() + end);
  };
  const auto assemble = [&](std::initializer_list<std::size_t> order) {
    Bytes b(s.blob.begin(), s.blob.begin() + kAttachmentHeaderSize);
    for (std::size_t i : order) {
      const Bytes r = record(i);
      b.insert(b.end(), r.begin(), r.end());
    }
    return b;
  };
  Bytes header_only(s.blob.begin(), s.blob.begin() + kAttachmentHeaderSize);
  Bytes trailing = s.blob;
  trailing.push_back(0);
  Bytes nonce_flip = s.blob;
  // Byte 20, the last of the base nonce. The header still parses, but each chunk nonce is now
  // different and chunk 0 is the first to fail.
  nonce_flip[9 + 11] ^= 1;
  Bytes size_flip = s.blob;
  size_flip[5] = 5;  // 10 bytes in chunks of 5 make 2 chunks, not the 3 the header says
  Bytes tag_flip = s.blob;
  tag_flip.back() ^= 1;
  Bytes short_len = s.blob;
  // 15 cannot even hold the 16-byte tag, so the length is refused before any decryption.
  put_le32(short_len, at[1], 15);
  Bytes long_len = s.blob;
  put_le32(long_len, at[1], 0xFFFFFFFF);  // far beyond the file: nothing may be reserved for it
  Bytes wrong_len = s.blob;
  // Chunk 1 is 4 + 16 = 20 bytes. With 21 the reader takes the first byte of the next record along
  // and authentication fails.
  put_le32(wrong_len, at[1], 21);  // one byte more than chunk 1 holds

  // The two readers share most texts but not all. The streaming one learns of a cut only when a
  // read comes back short, while the in-memory one can compare with the blob's size beforehand and
  // rejects very short blobs at once. With the last chunk dropped, both remaining chunks are
  // authentic, and only the count in the header shows the loss.
  struct Case {
    const char* what;
    Bytes blob;
    std::string stream, memory;
  } cases[] = {
      {"swapped chunks", assemble({0, 2, 1}), "Attachment chunk 1 failed authentication",
       "Attachment chunk 1 failed authentication"},
      {"dropped chunk", assemble({0, 2}), "Attachment chunk 1 failed authentication",
       "Attachment chunk 1 failed authentication"},
      {"duplicated chunk", assemble({0, 0, 1, 2}), "Attachment chunk 1 failed authentication",
       "Attachment chunk 1 failed authentication"},
      {"chunk dropped at the end", assemble({0, 1}), "Attachment v2 chunk 2 length is truncated",
       "Attachment v2 chunk length is truncated"},
      {"nothing after the header", header_only, "Attachment v2 chunk 0 length is truncated",
       "Attachment v2 blob is truncated"},
      {"trailing byte", trailing, "Attachment v2 blob has trailing data", "Attachment v2 blob has trailing data"},
      {"base nonce byte", nonce_flip, "Attachment chunk 0 failed authentication",
       "Attachment chunk 0 failed authentication"},
      {"chunk size byte", size_flip, "Attachment v2 header chunk count mismatch",
       "Attachment v2 header chunk count mismatch"},
      {"tag byte", tag_flip, "Attachment chunk 2 failed authentication", "Attachment chunk 2 failed authentication"},
      {"length below a tag", short_len, "Attachment v2 chunk 1 length is invalid",
       "Attachment v2 chunk 1 length is invalid"},
      {"length beyond the blob", long_len, "Failed to read attachment blob: unexpected end of file",
       "Attachment v2 chunk 1 is truncated"},
      {"length one too long", wrong_len, "Attachment chunk 1 failed authentication",
       "Attachment chunk 1 failed authentication"},
      {"cut inside a chunk", Bytes(s.blob.begin(), s.blob.end() - 1),
       "Failed to read attachment blob: unexpected end of file", "Attachment v2 chunk 2 is truncated"},
      {"cut inside the header", Bytes(s.blob.begin(), s.blob.begin() + 20), "Attachment v2 header is truncated",
       "Attachment v2 blob is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(stream_error(c.blob, s.key_text), c.stream);
    EXPECT_EQ(memory_error(c.blob, s.key_text), c.memory);
  }
}

// Only a holder of the key can make this: a chunk that authenticates under
// the associated data of its expected length but holds another length.
TEST(AttachmentTampering, AuthenticChunkOfTheWrongLength) {
  SeededRandom rng(13);
  const AttachmentKey key = generate_attachment_key(rng);
  // Chunk size 4, count 3 and length 10, so the chunks should hold 4, 4 and 2 bytes.
  const AttachmentV2Header h{4, random_array<12>(rng), 3, 10};
  const auto head = serialize_attachment_v2_header(h);
  Bytes blob(head.begin(), head.end());
  for (std::uint64_t i = 0; i < 3; ++i) {
    // The associated data states the right length even for the short chunk. Authentication
    // therefore passes, and only the comparison of lengths afterwards can refuse it.
    const std::uint32_t expected = i < 2 ? 4 : 2;
    SecretBytes chunk(i < 2 ? 4 : 1, 0x41);  // the last one holds 1 byte, not 2
    ASSERT_TRUE(aead_seal(aead_cipher_init(key.span()), attachment_chunk_nonce(h.base_nonce, i),
                          attachment_chunk_aad(i, 3, expected), chunk));
    // Sealing has added the tag, so the sizes are 20, 20 and 17; each fits the low byte of the
    // length field.
    blob.insert(blob.end(), {static_cast<std::uint8_t>(chunk.size()), 0, 0, 0});
    blob.insert(blob.end(), chunk.begin(), chunk.end());
  }
  const std::string k = encode_attachment_key(key);
  EXPECT_EQ(memory_error(blob, k), "Attachment chunk 2 plaintext length mismatch");
  EXPECT_EQ(stream_error(blob, k), "Attachment chunk 2 plaintext length mismatch");
  SecretBytes short_ct(15, 0);
  // The single-chunk function is called directly and has to check for itself: 15 bytes are less
  // than a tag, and with 3 chunks index 3 is one too far.
  EXPECT_EQ(error_of(decrypt_attachment_chunk(key, h.base_nonce, 0, 3, 4, 10, short_ct)),
            "Attachment chunk ciphertext is truncated");
  EXPECT_EQ(error_of(decrypt_attachment_chunk(key, h.base_nonce, 3, 3, 4, 10, SecretBytes(20, 0))),
            "Attachment chunk index out of range");
}

TEST(AttachmentTampering, EveryHeaderByteAfterTheMagicIsBound) {
  const Sample s = make_sample(10, 4);
  // Some flips are caught by the header checks, others only by authentication. Byte 29 turns the
  // length from 10 into 11, which still makes 3 chunks, so the header is accepted; the last
  // chunk's expected length becomes 3 instead of 2, its associated data no longer matches, and it
  // fails.
  for (std::size_t i = 4; i < kAttachmentHeaderSize; ++i) {
    Bytes b = s.blob;
    b[i] ^= 0x01;
    EXPECT_FALSE(decrypt_attachment_v2_blob(b, s.key_text)) << "byte " << i;
    EXPECT_FALSE(stream_decrypt(b, s.key_text)) << "byte " << i;
  }
}

TEST(AttachmentTampering, HostileHeaderCannotMakeTheReadersReserveMemory) {
  // A header claiming 2^64 - 1 bytes in 4 GiB chunks, then a length field
  // claiming almost 4 GiB, in a blob of a few dozen bytes: refused by the
  // chunk-size cap before anything is read or reserved.
  SeededRandom rng(4);
  const AttachmentKey key = generate_attachment_key(rng);
  // The numbers agree with each other: 2^32 full chunks and one byte over make 0x100000001 chunks.
  // The count check would let this header through, which leaves the refusal to the cap.
  const AttachmentV2Header h{0xFFFFFFFF, random_array<12>(rng), 0x100000001ull, 0xFFFFFFFFull * 0x100000000ull + 1};
  const auto head = serialize_attachment_v2_header(h);
  Bytes blob(head.begin(), head.end());
  blob.insert(blob.end(), {0xF0, 0xFF, 0xFF, 0xFF});
  blob.resize(blob.size() + 40, 0);
  const std::string refused = "Attachment v2 chunk size 4294967295 exceeds the maximum of 4194304 bytes";
  EXPECT_EQ(error_of(parse_attachment_v2_header(head)), refused);
  EXPECT_EQ(stream_error(blob, encode_attachment_key(key)), refused);
  EXPECT_EQ(memory_error(blob, encode_attachment_key(key)), refused);

  // At the cap, a length field claiming almost 4 GiB is still read past.
  const AttachmentV2Header capped{kAttachmentMaxChunkSize, random_array<12>(rng), 2, kAttachmentMaxChunkSize + 1ull};
  const auto capped_head = serialize_attachment_v2_header(capped);
  Bytes capped_blob(capped_head.begin(), capped_head.end());
  capped_blob.insert(capped_blob.end(), {0xF0, 0xFF, 0xFF, 0xFF});
  capped_blob.resize(capped_blob.size() + 40, 0);
  EXPECT_EQ(stream_error(capped_blob, encode_attachment_key(key)),
            "Failed to read attachment blob: unexpected end of file");
  EXPECT_EQ(memory_error(capped_blob, encode_attachment_key(key)), "Attachment v2 chunk 0 is truncated");
}

TEST(AttachmentKeys, EncodingAndLength) {
  SeededRandom rng(8);
  const AttachmentKey key = generate_attachment_key(rng);
  const std::string text = encode_attachment_key(key);
  // 32 key bytes become 44 base64 characters, padding included.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_TRUE(*decode_attachment_key(text) == key);
  // The decoder's own message is passed on inside the attachment one. A well-formed key of 31 or
  // 33 bytes gets the length error instead.
  EXPECT_EQ(error_of(decode_attachment_key("a b")), "Invalid attachment key encoding: Invalid byte 32, offset 1.");
  EXPECT_EQ(error_of(decode_attachment_key(base64_encode(Bytes(31, 1)))), "Invalid attachment key length");
  const Sample s = make_sample(10, 4);
  EXPECT_EQ(memory_error(s.blob, "x"), "Invalid attachment key encoding: Encoded text cannot have a 6-bit remainder.");
  EXPECT_EQ(stream_error(s.blob, base64_encode(Bytes(33, 1))), "Invalid attachment key length");
  // A key of the right form but the wrong value is noticed only when the first chunk fails to
  // authenticate.
  EXPECT_EQ(stream_error(s.blob, encode_attachment_key(key)), "Attachment chunk 0 failed authentication");
}

TEST(AttachmentVersion1, ReadAsOneMessage) {
  SeededRandom rng(6);
  const AttachmentKey key = generate_attachment_key(rng);
  const Nonce nonce = random_array<12>(rng);
  const Bytes plain = testing::bytes_of("an old attachment");
  SecretBytes sealed(plain.begin(), plain.end());
  // Version 1 is one sealed message with empty associated data and no header, so the nonce has to
  // be supplied from outside the blob.
  ASSERT_TRUE(aead_seal(aead_cipher_init(key.span()), nonce, {}, sealed));
  const Bytes blob = testing::to_bytes(sealed);
  const std::string k = encode_attachment_key(key), n = base64_encode(nonce);

  auto back = decrypt_attachment(blob, n, k);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(testing::to_bytes(*back), plain);

  EXPECT_EQ(error_of(decrypt_attachment(Bytes(15, 0), n, k)),
            "Attachment ciphertext is truncated (got 15 bytes, need at least 16 for AEAD tag)");
  EXPECT_EQ(error_of(decrypt_attachment(Bytes{}, n, k)), "Attachment ciphertext is empty");
  EXPECT_EQ(error_of(decrypt_attachment(blob, "nonce!", k)),
            "Invalid attachment nonce encoding: Invalid byte 33, offset 5.");
  // Decoding, length and authentication of the nonce fail with different texts: "nonce!" is not
  // base64, 16 bytes are too many, and 12 wrong bytes are found only by the tag.
  EXPECT_EQ(error_of(decrypt_attachment(blob, base64_encode(Bytes(16, 0)), k)),
            "Invalid nonce length: expected 12, got 16");
  EXPECT_EQ(error_of(decrypt_attachment(blob, base64_encode(Bytes(12, 0)), k)),
            "Attachment decryption failed: AEAD operation failed");
  EXPECT_EQ(error_of(decrypt_attachment(blob, n, "??")), "Invalid attachment key encoding: Invalid byte 63, offset 0.");
  EXPECT_EQ(error_of(decrypt_attachment(Bytes(kAttachmentV1MaxSize + 1, 0), n, k)),
            "Attachment ciphertext exceeds maximum size of 16777216 bytes");
  // A version 1 blob that happens to start with the magic is taken for version 2.
  Bytes lookalike = blob;
  // The magic alone selects the version. This blob has 17 + 16 = 33 bytes, fewer than a version 2
  // header, so the version 2 reader calls it truncated.
  std::copy(kAttachmentMagic.begin(), kAttachmentMagic.end(), lookalike.begin());
  EXPECT_EQ(error_of(decrypt_attachment(lookalike, n, k)), "Attachment v2 blob is truncated");
}

TEST(AttachmentVersion2InMemory, SizeBound) {
  const std::string k = encode_attachment_key(AttachmentKey());
  // Filled with 'Q', the blob does not carry the magic; getting the size error shows that the
  // limit is tested before the format.
  EXPECT_EQ(memory_error(Bytes(kAttachmentV2MemoryMaxSize + 1, 'Q'), k),
            "Attachment ciphertext exceeds maximum size of 104857600 bytes");
  EXPECT_EQ(memory_error(Bytes{}, k), "Attachment ciphertext is empty");
  // One byte less than the 57 that the header, a length field and a tag need without any data.
  Bytes small(56, 0);
  std::copy(kAttachmentMagic.begin(), kAttachmentMagic.end(), small.begin());
  EXPECT_EQ(memory_error(small, k), "Attachment v2 blob is truncated");
}

class AttachmentWriter : public ::testing::Test {
 protected:
  // Has to stay the first member: key and plain draw from it in their initialisers, in this order,
  // and the tests go on drawing from it.
  SeededRandom rng{12};
  AttachmentKey key = generate_attachment_key(rng);
  Bytes plain = random_bytes(rng, 10);

  std::string write_error(ByteReader& in, std::uint64_t len, std::uint32_t chunk, ByteWriter& out) {
    return error_of(encrypt_attachment_file(in, len, key, chunk, out, rng));
  }
};

TEST_F(AttachmentWriter, RefusesBeforeWritingAnything) {
  MemoryReader in(plain);
  // Would accept 100 writes, so a count of 0 at the end means that none was attempted.
  FailingWriter out(100);
  EXPECT_EQ(write_error(in, 10, 0, out), "Chunk size must be greater than zero");
  EXPECT_EQ(write_error(in, 0, 4, out), "Attachment plaintext is empty");
  EXPECT_EQ(out.writes, 0u);
}

TEST_F(AttachmentWriter, InputShorterOrLongerThanDeclared) {
  {
    MemoryReader in{
        std::span<const std::uint8_t>(plain).first(8)};  // 8 bytes, 12 declared: the third read finds nothing
    Bytes out;
    MemoryWriter<Bytes> w(out);
    EXPECT_EQ(write_error(in, 12, 4, w), "Attachment plaintext ended before expected size");
  }
  {
    MemoryReader in(plain);  // 10 bytes, 11 declared: the last chunk comes up short
    Bytes out;
    MemoryWriter<Bytes> w(out);
    // Another text than above because the read did return something: the last chunk should have 3
    // bytes and gets 2. A read that finds nothing at all is reported as the input ending early.
    EXPECT_EQ(write_error(in, 11, 4, w), "Attachment chunk plaintext length mismatch");
  }
  {
    MemoryReader in(plain);  // 10 bytes, 6 declared: cut at 6
    Bytes out;
    MemoryWriter<Bytes> w(out);
    // Surplus input is no error. The declared length decides, giving chunks of 4 and 2 bytes.
    auto nonce = encrypt_attachment_file(in, 6, key, 4, w, rng);
    ASSERT_TRUE(nonce);
    auto back = decrypt_attachment_v2_blob(out, encode_attachment_key(key));
    ASSERT_TRUE(back);
    EXPECT_EQ(testing::to_bytes(*back), Bytes(plain.begin(), plain.begin() + 6));
  }
}

TEST_F(AttachmentWriter, EveryFailedWriteIsNamed) {
  // Six header writes, then a length and a ciphertext per chunk.
  const std::pair<std::size_t, std::string_view> cases[] = {
      {0, "Failed to write attachment header: no space left"}, {5, "Failed to write attachment header: no space left"},
      {6, "Failed to write chunk length: no space left"},      {7, "Failed to write chunk ciphertext: no space left"},
      {10, "Failed to write chunk length: no space left"},     {11, "Failed to write chunk ciphertext: no space left"},
  };
  // `ok_writes` writes succeed and the next one fails. With three chunks the writes are 6 + 3 * 2
  // = 12, so 10 and 11 hit the length and the ciphertext of the last chunk. Joining or splitting
  // writes in the encryptor shifts these numbers.
  for (const auto& [ok_writes, text] : cases) {
    MemoryReader in(plain);
    FailingWriter out(ok_writes);
    EXPECT_EQ(write_error(in, 10, 4, out), text) << ok_writes;
  }
  MemoryReader in(plain);
  // Exactly enough writes: success here shows that nothing more is written after the last
  // ciphertext.
  FailingWriter out(12);
  EXPECT_TRUE(encrypt_attachment_file(in, 10, key, 4, out, rng));
  EXPECT_EQ(out.writes, 12u);
}

TEST_F(AttachmentWriter, ReadFailureIsNamed) {
  // Hands over 4 bytes, one full chunk, and fails on the read after that. The cause must be
  // reported as a failure, not taken for the end of the input.
  FailingReader in(plain, 4);
  Bytes out;
  MemoryWriter<Bytes> w(out);
  EXPECT_EQ(write_error(in, 10, 4, w), "Failed to read attachment plaintext: disk on fire");
}

TEST(AttachmentStreamReader, IoFailuresAreNamed) {
  const Sample s = make_sample(10, 4);
  {
    FailingReader in(s.blob, s.blob.size());  // the read after the last chunk fails
    Bytes out;
    MemoryWriter<Bytes> w(out);
    // After the last chunk the decryptor reads once more to detect trailing data, and a failure
    // there fails the whole call. The complete plaintext has already been written by then, so a
    // caller must discard the output whenever an error is returned.
    EXPECT_EQ(error_of(decrypt_attachment_file(in, s.key_text, w)),
              "Failed to finalize attachment download: disk on fire");
    EXPECT_EQ(out, s.plaintext);
  }
  {
    // Fails 3 bytes into the first ciphertext, where the reader's own message is passed on.
    FailingReader in(s.blob, kAttachmentHeaderSize + 4 + 3);
    Bytes out;
    MemoryWriter<Bytes> w(out);
    EXPECT_EQ(error_of(decrypt_attachment_file(in, s.key_text, w)), "Failed to read attachment blob: disk on fire");
  }
  {
    // Fails 2 bytes into the length field, where the same failure is reported as truncation
    // without its cause.
    FailingReader in(s.blob, kAttachmentHeaderSize + 2);
    Bytes out;
    MemoryWriter<Bytes> w(out);
    EXPECT_EQ(error_of(decrypt_attachment_file(in, s.key_text, w)), "Attachment v2 chunk 0 length is truncated");
  }
  {
    MemoryReader in(s.blob);
    FailingWriter w(1);
    EXPECT_EQ(error_of(decrypt_attachment_file(in, s.key_text, w)),
              "Failed to write decrypted attachment: no space left");
    // Chunks are written out one by one as they authenticate, so the first 4 bytes are there
    // although the call failed.
    EXPECT_EQ(w.written, Bytes(s.plaintext.begin(), s.plaintext.begin() + 4));
  }
}

// Files on disk through the stdio adapters: a few chunks of a larger file.
TEST(AttachmentFiles, FileToFileAndBack) {
  SeededRandom rng(21);
  const Bytes plain = random_bytes(rng, 3 * kMiB + 123);
  const AttachmentKey key = generate_attachment_key(rng);
  std::FILE* src = std::tmpfile();
  std::FILE* blob = std::tmpfile();
  std::FILE* dst = std::tmpfile();
  ASSERT_TRUE(src && blob && dst);
  ASSERT_EQ(std::fwrite(plain.data(), 1, plain.size(), src), plain.size());
  std::rewind(src);
  FileReader src_in(src);
  FileWriter blob_out(blob);
  // The returned nonce is only checked for success, because the header in the blob carries it to
  // the decryptor.
  auto nonce = encrypt_attachment_file(src_in, plain.size(), key, kAttachmentUploadChunkSize, blob_out, rng);
  ASSERT_TRUE(nonce) << nonce.error().message();
  // C requires a repositioning between writing and reading the same stream; rewind also flushes
  // what is still buffered.
  std::rewind(blob);
  FileReader blob_in(blob);
  FileWriter dst_out(dst);
  auto n = decrypt_attachment_file(blob_in, encode_attachment_key(key), dst_out);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, plain.size());
  std::rewind(dst);
  // One byte more than expected, so that fread would also reveal output that is too long.
  Bytes back(plain.size() + 1);
  EXPECT_EQ(std::fread(back.data(), 1, back.size(), dst), plain.size());
  back.resize(plain.size());
  EXPECT_EQ(back, plain);
  std::fclose(src);
  std::fclose(blob);
  std::fclose(dst);
}

}  // namespace
}  // namespace pemberdax::crypto
