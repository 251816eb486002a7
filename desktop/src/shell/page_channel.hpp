#pragma once

// A page's sealed line to the program. Whatever crosses between them is
// copied by the web engine on the program's side into buffers we cannot
// wipe, so it crosses sealed: the page and the program agree a key (ECDH on
// P-256, HKDF-SHA256) and every call and reply travels under AES-256-GCM.
// Only public keys and ciphertext stay behind in the engine; the program's
// key goes at every lock, and the page opens a new line then.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/crypto/bytes.hpp"

namespace pemberdax::shell {

// An uncompressed P-256 point: 0x04, then x and y.
inline constexpr std::size_t kChannelPublicKeySize = 65;

// What the page's key derivation puts before the two public keys.
inline constexpr std::string_view kChannelInfo = "pemberdax page channel v1";

// The reply that asks the page to open a new line and send its call again:
// the call was not read.
inline constexpr std::string_view kChannelReopen = "reopen";

struct ChannelOpening {
  crypto::Key32 key;
  std::string public_key;  // ours, base64, for the page
};

// Our half of the agreement with the page's public key; refused when that
// is not a point of the curve.
Result<ChannelOpening> open_page_channel(std::span<const std::uint8_t> page_public_key);

// "<nonce>.<ciphertext with tag>", both base64, under `key` with `label`
// bound to it.
std::string seal_for_page(const crypto::Key32& key, std::string_view label, std::string_view plaintext);
// The same for the plaintext that is `pieces` one after the other, never
// joined.
std::string seal_for_page(const crypto::Key32& key, std::string_view label, std::span<const std::string_view> pieces);

// The page's call, opened; refused when anything was changed or sealed
// under another key or label.
Result<SecretString> open_from_page(const crypto::Key32& key, std::string_view label, std::string_view sealed);

// The labels each direction binds, a prefix and the command's name: a
// call's text cannot stand in for a reply, nor one command's for another's.
// The page's script is written with the same prefixes.
inline constexpr std::string_view kCallLabelPrefix = "call\n";
inline constexpr std::string_view kReplyLabelPrefix = "reply\n";
std::string call_label(std::string_view command);
std::string reply_label(std::string_view command);

}  // namespace pemberdax::shell
