/*
 * Derives a key from a password with Argon2id. The cost settings are checked first, against the
 * algorithm's minimums and the program's own ceilings, so excessive costs are refused before any
 * work memory is requested. The library then gets that memory through callbacks into the program's
 * large-block allocator, and its status codes are turned into short phrases. If the derivation
 * itself fails, the output is wiped, so no partial key is left in it.
 */
#include "pemberdax/crypto/argon2.hpp"

#include <argon2.h>
#include <fmt/format.h>

#include <new>
#include <string_view>

#include "pemberdax/base/secret.hpp"

namespace pemberdax::crypto {
namespace {

// The derivation's memory (64 MiB at the program's costs) as one large
// block: on huge pages where the system gives them, out of core files, and
// zeroed and returned when the derivation ends (the library zeroes it too).
int allocate_lanes(std::uint8_t** memory, std::size_t bytes) {
  // A C++ exception must not travel through the C library that calls this, so it becomes a status
  // code, which argon2_ctx hands back to argon2id_derive.
  try {
    *memory = static_cast<std::uint8_t*>(allocate_large_block(bytes));
    return ARGON2_OK;
  } catch (const std::bad_alloc&) {
    *memory = nullptr;
    return ARGON2_MEMORY_ALLOCATION_ERROR;
  }
}
void free_lanes(std::uint8_t* memory, std::size_t bytes) { free_large_block(memory, bytes); }

std::unexpected<Error> params_error(std::string_view what) {
  return std::unexpected(Error(fmt::format("Failed to create KDF parameters: {}", what), ErrorKind::invalid_input));
}

std::string_view describe(int code) {
  switch (code) {
    case ARGON2_OUTPUT_TOO_SHORT:
      return "output is too short";
    case ARGON2_OUTPUT_TOO_LONG:
      return "output is too long";
    case ARGON2_PWD_TOO_LONG:
      return "password is too long";
    case ARGON2_SALT_TOO_SHORT:
      return "salt is too short";
    case ARGON2_SALT_TOO_LONG:
      return "salt is too long";
    case ARGON2_AD_TOO_LONG:
      return "associated data is too long";
    case ARGON2_SECRET_TOO_LONG:
      return "secret is too long";
    case ARGON2_TIME_TOO_SMALL:
      return "time cost is too small";
    case ARGON2_TIME_TOO_LARGE:
      return "time cost is too large";
    case ARGON2_MEMORY_TOO_LITTLE:
      return "memory cost is too small";
    case ARGON2_MEMORY_TOO_MUCH:
      return "memory cost is too large";
    case ARGON2_LANES_TOO_FEW:
      return "not enough lanes";
    case ARGON2_LANES_TOO_MANY:
      return "too many lanes";
    case ARGON2_THREADS_TOO_FEW:
      return "not enough threads";
    case ARGON2_THREADS_TOO_MANY:
      return "too many threads";
    case ARGON2_MEMORY_ALLOCATION_ERROR:
      return "memory allocation failed";
    case ARGON2_THREAD_FAIL:
      return "threading failure";
    // ARGON2_INCORRECT_PARAMETER, which argon2id_derive uses for oversized inputs, ends up here
    // too.
    default:
      return "invalid argument";
  }
}

// The library takes non-const pointers but writes the inputs only when asked
// to clear them, which we never do. Empty inputs go as null.
std::uint8_t* mutable_ptr(std::span<const std::uint8_t> s) {
  return s.empty() ? nullptr : const_cast<std::uint8_t*>(s.data());
}

}  // namespace

Result<void> check_kdf_params(const model::KdfParams& p) {
  // Argon2 needs at least 8 KiB for each lane, so 4 lanes need an m_cost of 32 or more. The
  // product is taken in 64 bits because a p_cost of 2^29 would wrap to 0 in 32 bits and pass. The
  // order of the checks decides the message: an m_cost of 4 with no lanes is reported as too
  // little memory.
  if (p.m_cost < 8 || std::uint64_t{p.m_cost} < 8 * std::uint64_t{p.p_cost})
    return params_error("memory cost is too small");
  if (p.t_cost == 0) return params_error("time cost is too small");
  if (p.p_cost == 0) return params_error("not enough threads");
  if (p.p_cost >= (1u << 24)) return params_error("too many threads");
  if (p.m_cost > kKdfMaxMemoryKiB) return params_error("memory cost is too large");
  if (p.t_cost > kKdfMaxTimeCost) return params_error("time cost is too large");
  if (p.p_cost > kKdfMaxLanes) return params_error("too many threads");
  // The work estimate is memory times passes, scaled by the lanes that run side by side, with no
  // credit beyond four. An m_cost of 65536 with a t_cost of 3 counts as 786432 on one lane and
  // 196608 on four or more. p_cost is known to be nonzero here, so the division is defined.
  const std::uint64_t lanes = p.p_cost < 4 ? p.p_cost : 4;
  if (std::uint64_t{p.m_cost} * p.t_cost * 4 / lanes > kKdfMaxWork) return params_error("time cost is too large");
  return {};
}

Result<void> argon2id_derive(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                             const model::KdfParams& params, std::span<std::uint8_t> out,
                             std::span<const std::uint8_t> secret, std::span<const std::uint8_t> ad) {
  PDX_TRY_VOID(check_kdf_params(params));
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = mutable_ptr(password);
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = mutable_ptr(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = mutable_ptr(secret);
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = mutable_ptr(ad);
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  // Argon2 hashes the costs, the lane count and the version along with the inputs. Changing one of
  // them gives a different key for the same password and salt, so existing data needs the exact
  // values it was made with.
  ctx.t_cost = params.t_cost;
  ctx.m_cost = params.m_cost;
  ctx.lanes = params.p_cost;
  ctx.threads = params.p_cost;  // one thread per lane
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  ctx.allocate_cbk = allocate_lanes;
  ctx.free_cbk = free_lanes;
  // The lengths above are 32-bit in the library; anything larger is refused
  // rather than cut.
  const int code = (password.size() > 0xFFFFFFFFu || salt.size() > 0xFFFFFFFFu || out.size() > 0xFFFFFFFFu)
                       ? ARGON2_INCORRECT_PARAMETER
                       : argon2_ctx(&ctx, Argon2_id);
  if (code != ARGON2_OK) {
    secure_wipe(out.data(), out.size());
    return std::unexpected(Error(fmt::format("Failed to derive key: {}", describe(code)), ErrorKind::crypto));
  }
  return {};
}

}  // namespace pemberdax::crypto
