#pragma once

// The shape every copy of the vault is kept in, so that two copies can be
// merged: normalisation after loading and before saving, change stamping at
// save time, and the constructors of new records and tombstones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/model/environments.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::storage {

// The time and the id source of the constructors (the same one the
// environment operations take).
using RecordContext = model::EnvironmentContext;

// The "personal" vault record exists (added first when missing), entries,
// passkeys and attachment references name a vault, deleted records hold no
// secrets, recipient pins are in their merged form. Nothing is removed or
// re-stamped. `clock` times a default vault record that has to be added.
model::Vault normalize_vault(model::Vault vault, const Clock& clock = system_clock());

// Stamps (fresh updated_at, bumped causal stamp for `replica_id`) every
// record that is new without a stamp, or whose content differs from its
// baseline copy in any field, whatever its updated_at says. Pins, the key
// pair and histories are not touched. Both vaults are best normalised, so
// that a repair does not count as a change.
void stamp_changed_records(model::Vault& vault, std::string_view replica_id, const model::Vault* baseline,
                           const Clock& clock = system_clock());

// A vault holding only the default vault record, normalised.
model::Vault new_empty_vault(const Clock& clock = system_clock());

// A login or note filed under "personal", without a stamp.
model::VaultEntry new_vault_entry(std::string name, std::optional<std::string> username,
                                  std::optional<std::string> password, std::optional<std::string> url,
                                  std::optional<std::string> notes, std::string category,
                                  const RecordContext& ctx = {});

using model::new_environment;
using model::tombstone_environment;

// `vault_id` absent gives "personal"; an empty text stays empty until the
// next normalisation.
model::AttachmentRef new_attachment_ref(std::string entry_id, std::optional<std::string> vault_id,
                                        std::string display_name, std::optional<std::string> content_type,
                                        std::uint64_t ciphertext_size_bytes, std::string storage_key,
                                        std::string encryption_nonce, std::string encryption_key_material,
                                        const RecordContext& ctx = {});

// Marks the reference deleted at `t` and drops its key material; the stamp
// is left for the next save.
void tombstone_attachment_ref(model::AttachmentRef& ref, DateTime t);

}  // namespace pemberdax::storage
