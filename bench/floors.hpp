#pragma once

// The least a save has to do, in plain system calls, as the floor of the
// save figures: the plaintext encrypted under a fresh nonce, the file text
// written beside the vault, flushed, renamed over it and the folder flushed.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/model/json.hpp"

namespace pemberdax::bench {

// The crash-safe replacement of a file: a new temporary file beside it, the
// bytes, fsync, rename over the file, fsync of the folder.
inline bool crash_safe_write(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path tmp = path.string() + ".floor.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dir >= 0 && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// The plaintext encrypted afresh inside `base` (everything but nonce and
// ciphertext) and written crash-safe at `path`.
inline bool encrypt_and_write(const std::filesystem::path& path, std::string_view plaintext,
                              const model::EncryptedVaultContainer& base, const crypto::AccountKey& key,
                              RandomSource& random) {
  auto payload = crypto::encrypt_vault_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()), key, random);
  if (!payload) return false;
  model::EncryptedVaultContainer c = base;
  c.nonce = std::move(payload->nonce);
  c.ciphertext = std::move(payload->ciphertext);
  std::string text;
  model::write_vault_container_pretty(c, text);
  return crash_safe_write(path, text);
}

}  // namespace pemberdax::bench
