#include "pemberdax/agents/agent_names.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uspoof.h>

#include <memory>

#include "pemberdax/base/text.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/hash.hpp"

namespace pemberdax::agents {
namespace {

bool is_unshowable(char32_t c) noexcept {
  const auto cp = static_cast<UChar32>(c);
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      return u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0;
  }
}

struct SpoofCloser {
  void operator()(USpoofChecker* c) const noexcept { uspoof_close(c); }
};

// ICU writes into a buffer it sizes: asked once, then again when too small.
template <class Fill>
std::string icu_text(Fill fill) {
  std::string out(64, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = fill(out.data(), static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n) + 1, '\0');
    status = U_ZERO_ERROR;
    n = fill(out.data(), static_cast<int32_t>(out.size()), &status);
  }
  if (U_FAILURE(status) || n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Result<void> check_agent_name(std::string_view trimmed) {
  if (trimmed.empty()) return fail(std::string(kAgentNameRequired), ErrorKind::invalid_input, 400);
  if (!is_valid_utf8(trimmed)) return fail(std::string(kAgentNameUnshowable), ErrorKind::invalid_input, 400);
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const char32_t c = next_utf8_scalar(trimmed, pos);
    if (is_unshowable(c)) return fail(std::string(kAgentNameUnshowable), ErrorKind::invalid_input, 400);
    if (++characters > kMaxAgentNameCharacters)
      return fail(std::string(kAgentNameTooLong), ErrorKind::invalid_input, 400);
  }
  return {};
}

namespace {

// One of ICU's normalisations (NFKC, or NFKC with case folding) of UTF-8 text.
std::string normalized(const icu::Normalizer2* form, std::string_view text) {
  std::string out;
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out);
  if (form == nullptr) return std::string(text);
  form->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
  return U_FAILURE(status) ? std::string(text) : out;
}

std::string skeleton_of(const USpoofChecker* spoof, const std::string& text) {
  const std::string skeleton = icu_text([&](char* out, int32_t cap, UErrorCode* st) {
    return uspoof_getSkeletonUTF8(spoof, 0, text.data(), static_cast<int32_t>(text.size()), out, cap, st);
  });
  // An input ICU refuses compares as what is left of it.
  return skeleton.empty() && !text.empty() ? text : skeleton;
}

}  // namespace

AgentNameLooks agent_name_looks(std::string_view input) {
  // This ICU's skeleton keeps format and default-ignorable characters (a
  // zero-width space stays): they are dropped here first.
  std::string name;
  for (std::size_t pos = 0; pos < input.size();) {
    const std::size_t at = pos;
    if (!is_unshowable(next_utf8_scalar(input, pos))) name.append(input.substr(at, pos - at));
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  const icu::Normalizer2* folded = icu::Normalizer2::getNFKCCasefoldInstance(status);
  const std::unique_ptr<USpoofChecker, SpoofCloser> spoof(uspoof_open(&status));
  if (U_FAILURE(status)) return {name, name};
  // Fullwidth and other compatibility forms read as their plain letters.
  const std::string plain = normalized(nfkc, name);
  // The skeleton before the fold sees a capital I as an l; the fold before
  // the skeleton sees BUILDER as builder. Either match is a look-alike.
  return {normalized(folded, skeleton_of(spoof.get(), plain)), skeleton_of(spoof.get(), normalized(folded, plain))};
}

bool names_look_alike(const AgentNameLooks& a, const AgentNameLooks& b) {
  for (const auto& x : a)
    for (const auto& y : b)
      if (x == y) return true;
  return false;
}

bool names_look_alike(std::string_view a, std::string_view b) {
  return names_look_alike(agent_name_looks(a), agent_name_looks(b));
}

std::string agent_fingerprint(std::string_view agent_id) {
  const auto digest = crypto::sha256(agent_id);
  const std::string hex = crypto::hex_lower(std::span(digest.data(), 8));
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4);
}

}  // namespace pemberdax::agents
