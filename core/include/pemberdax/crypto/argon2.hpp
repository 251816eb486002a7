#pragma once

// Argon2id (RFC 9106, version 0x13) with its lanes run on as many threads.

#include <cstdint>
#include <span>

#include "pemberdax/base/error.hpp"
#include "pemberdax/crypto/bytes.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::crypto {

// Ceilings for cost parameters read from files and from the server: a
// hostile container must not make an unlock take gigabytes or minutes. The
// costliest accepted derivation stays within 1 GiB and about 16 times the
// work of the defaults (64 MiB, 3 passes, 4 lanes). Work is memory times
// passes, scaled up when fewer than 4 lanes share it, since those run on
// fewer cores.
inline constexpr std::uint32_t kKdfMaxMemoryKiB = 1024u * 1024;  // 1 GiB
inline constexpr std::uint32_t kKdfMaxTimeCost = 48;
inline constexpr std::uint32_t kKdfMaxLanes = 16;
inline constexpr std::uint64_t kKdfMaxWork = 16ull * 65536 * 3;

// Checks the costs before any work, in this order, each failing with
// "Failed to create KDF parameters: " and one of "memory cost is too small"
// (below 8 or below 8 per lane), "time cost is too small", "not enough
// threads", "too many threads"; then the ceilings: "memory cost is too
// large", "time cost is too large", "too many threads", and "time cost is
// too large" again for work above kKdfMaxWork.
Result<void> check_kdf_params(const model::KdfParams& params);

// Checks the costs, then fills `out` with Argon2id(password, salt, secret,
// ad). A refusal of the run is "Failed to derive key: " and its
// description (for example "salt is too short" below 8 salt bytes).
Result<void> argon2id_derive(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                             const model::KdfParams& params, std::span<std::uint8_t> out,
                             std::span<const std::uint8_t> secret = {}, std::span<const std::uint8_t> ad = {});

}  // namespace pemberdax::crypto
