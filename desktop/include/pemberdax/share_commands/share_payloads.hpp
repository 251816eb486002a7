#pragma once

// What travels in a share: the payload built from one entry (a compact JSON
// object, keys in byte order), encrypted under a fresh 32-byte share key as
// "nonce:ciphertext" (both standard base64). A direct share wraps that key
// for the recipient's X25519 key; a link carries it as its link key
// (URL-safe base64 with padding) in the link's fragment.
//
// Never in any payload: history, version stamps, who shared it. A link
// also leaves out the Secret Key, TOTP secret and identity block.

#include <array>
#include <string>
#include <string_view>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::share_commands {

inline constexpr std::string_view kInvalidPayloadFormat = "Invalid payload format";
inline constexpr std::string_view kParseInboxItemPrefix = "Failed to parse inbox item: ";
inline constexpr std::string_view kDeserializeInboxEntryPrefix = "Failed to deserialize inbox entry: ";
inline constexpr std::string_view kNoKeyDecrypts = "No sharing key can decrypt this inbox item";
inline constexpr std::string_view kNoSharingKeypair = "No sharing keypair";
inline constexpr std::string_view kSharedIdPrefix = "shared:";

// The plaintexts, for tests and peers that check their form.
WipedText share_payload_text(const model::VaultEntry& entry, const model::SharePermissions& permissions);
struct LinkVisibility {
  bool show_username = false;
  bool show_password = false;
  bool show_url = false;
  bool show_notes = false;
};
WipedText share_link_payload_text(const model::VaultEntry& entry, const LinkVisibility& visibility);

// Encrypted payload, wrapped key, wrapped-key nonce, ephemeral public key.
using PreparedShare = std::array<std::string, 4>;
Result<PreparedShare> build_share_payload(const model::VaultEntry& entry, std::string_view recipient_public_key,
                                          const model::SharePermissions& permissions,
                                          RandomSource& random = system_random());

// Encrypted payload and link key.
using PreparedLink = std::array<std::string, 2>;
Result<PreparedLink> build_share_link_payload(const model::VaultEntry& entry, const LinkVisibility& visibility,
                                              RandomSource& random = system_random());

// The received entry of an item opened with one private key: id
// "shared:<item id>", vault "personal", fresh time, no history, the item's
// sender and permissions (never those inside the payload).
Result<model::VaultEntry> decode_inbox_item(const model::InboxItem& item, std::string_view private_key,
                                            const Clock& clock = system_clock());
// The current key, then each retired key in order.
Result<model::VaultEntry> decrypt_inbox_item(const model::InboxItem& item, const model::UserKeyPair& keys,
                                             const Clock& clock = system_clock());
// Appends the received entry; false when an entry with its id is there
// already (deleted ones count). The vault is unchanged on any error.
Result<bool> import_shared_entry(model::Vault& vault, const model::InboxItem& item,
                                 const Clock& clock = system_clock());

}  // namespace pemberdax::share_commands
