/*
 * Seals bytes with a key kept in a file private to the user, and opens them again. A sealed blob
 * is a version byte, the nonce and then the cipher's output, and it opens only with the same key
 * and the same entropy text. seal makes the key file on first use, while unseal never makes one.
 * FakeDataProtection follows the same interface without encryption and can be told to fail.
 */
#include "pemberdax/platform/data_protection.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pemberdax/crypto/aead.hpp"

namespace pemberdax::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kBlobVersion = 1;
// The version byte plus the nonce; seal writes this layout and unseal takes its offsets from it.
constexpr std::size_t kHeaderSize = 1 + crypto::kNonceSize;

std::unexpected<Error> seal_failed() { return fail(std::string(kSealFailedText), ErrorKind::crypto); }
std::unexpected<Error> unseal_failed() { return fail(std::string(kUnsealFailedText), ErrorKind::crypto); }

// The key file's content, refused unless it is a regular file of this user
// that nobody else may read or change.
Result<crypto::Key32> read_key(storage::FileLayer& files, const fs::path& path) {
  storage::FileHandle file = PDX_TRY(files.open_read(path));
  // Asks the open handle, not the path, so the checks concern the very file that is read next.
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(storage::io_error_from_errno(errno));
  // The mask covers group and other bits: mode 0600 leaves 0 and passes, 0640 leaves 040 and is
  // refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail("sealing key file is not private to this user", ErrorKind::crypto);
  std::string bytes = PDX_TRY(files.read_all(file));
  if (bytes.size() != crypto::kKeySize) {
    // Even at the wrong size the content may be part of a key, so it is wiped.
    zeroize_string(bytes);
    return fail("sealing key file has the wrong size", ErrorKind::crypto);
  }
  const crypto::Key32 key(std::span<const std::uint8_t, crypto::kKeySize>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), crypto::kKeySize));
  zeroize_string(bytes);
  return key;
}

// A new random key, published with link() so that two processes racing to
// create it agree on one and nobody reads a half-written file.
Result<crypto::Key32> create_key(storage::FileLayer& files, RandomSource& random, const fs::path& path) {
  PDX_TRY_VOID(files.create_directories(path.parent_path()));
  crypto::Key32 key;
  random.fill(key.span());
  fs::path tmp = path;
  // The temporary file sits beside the final one because link() cannot cross file systems, and the
  // random name keeps two processes from sharing it.
  tmp += fmt::format(".{}.tmp", new_uuid_v4(random));
  {
    storage::FileHandle file = PDX_TRY(files.create_new(tmp));
    auto written = [&]() -> Result<void> {
      PDX_TRY_VOID(files.write_all(file, crypto::as_text(key.span())));
      // Synced before it is linked, so that a crash does not leave the final name on a file
      // without its content.
      return files.sync(file);
    }();
    if (!written) {
      (void)files.remove_file(tmp);
      return std::unexpected(written.error());
    }
  }
  // Unlike a rename, link() fails if the name exists, so it cannot replace a key that may already
  // have sealed something.
  const int linked = ::link(tmp.c_str(), path.c_str());
  // Saved at once, because removing the temporary file may change errno.
  const int link_errno = errno;
  (void)files.remove_file(tmp);
  if (linked != 0) {
    // Another process was first: its key is used and the one made here is dropped.
    if (link_errno == EEXIST) return read_key(files, path);
    return std::unexpected(storage::io_error_from_errno(link_errno));
  }
  (void)files.sync_directory(path.parent_path());
  return key;
}

}  // namespace

KeyFileDataProtection::KeyFileDataProtection(std::function<fs::path()> key_path, RandomSource& random,
                                             storage::FileLayer& files)
    : key_path_(std::move(key_path)), random_(random), files_(files) {}

Result<crypto::Bytes> KeyFileDataProtection::seal(std::span<const std::uint8_t> plain, std::string_view entropy) {
  const fs::path path = key_path_();
  Result<crypto::Key32> key = read_key(files_, path);
  // Only a missing file leads to a new key. One that is refused or has the wrong size makes
  // sealing fail.
  if (!key && key.error().kind() == ErrorKind::not_found) key = create_key(files_, random_, path);
  if (!key) return seal_failed();

  crypto::Nonce nonce;
  // The same key seals every blob, so each one needs a fresh nonce.
  random_.fill(nonce);
  crypto::SecretBytes buffer(plain.begin(), plain.end());
  const crypto::AeadCipher cipher(key->span());
  if (!crypto::aead_seal(cipher, nonce, crypto::as_bytes(entropy), buffer)) return seal_failed();

  crypto::Bytes blob;
  blob.reserve(kHeaderSize + buffer.size());
  blob.push_back(kBlobVersion);
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), buffer.begin(), buffer.end());
  return blob;
}

Result<crypto::SecretBytes> KeyFileDataProtection::unseal(std::span<const std::uint8_t> blob,
                                                          std::string_view entropy) {
  // The shortest valid blob is the header and a tag around empty content. The size is tested
  // first, so blob[0] is not read from an empty blob.
  if (blob.size() < kHeaderSize + crypto::kTagSize || blob[0] != kBlobVersion) return unseal_failed();
  const Result<crypto::Key32> key = read_key(files_, key_path_());
  if (!key) return unseal_failed();
  crypto::Nonce nonce;
  std::copy_n(blob.begin() + 1, crypto::kNonceSize, nonce.begin());
  crypto::SecretBytes buffer(blob.begin() + static_cast<std::ptrdiff_t>(kHeaderSize), blob.end());
  const crypto::AeadCipher cipher(key->span());
  if (!crypto::aead_open(cipher, nonce, crypto::as_bytes(entropy), buffer)) return unseal_failed();
  return buffer;
}

// The fake marks a blob with the entropy's length and text so a wrong
// entropy fails as it would for real; it protects nothing.
Result<crypto::Bytes> FakeDataProtection::seal(std::span<const std::uint8_t> plain, std::string_view entropy) {
  if (fail_seal) return seal_failed();
  // With entropy "ab" and content "x" the blob is 2, 'a', 'b', 'x'. The length has one byte, so
  // entropy of up to 255 bytes can be matched again.
  crypto::Bytes blob{static_cast<std::uint8_t>(entropy.size())};
  blob.insert(blob.end(), entropy.begin(), entropy.end());
  blob.insert(blob.end(), plain.begin(), plain.end());
  return blob;
}

Result<crypto::SecretBytes> FakeDataProtection::unseal(std::span<const std::uint8_t> blob, std::string_view entropy) {
  // The size test must come before subspan, which needs that many bytes to be there.
  if (fail_unseal || blob.empty() || blob[0] != entropy.size() || blob.size() < 1 + entropy.size() ||
      crypto::as_text(blob.subspan(1, entropy.size())) != entropy)
    return unseal_failed();
  return crypto::SecretBytes(blob.begin() + 1 + static_cast<std::ptrdiff_t>(entropy.size()), blob.end());
}

}  // namespace pemberdax::platform
