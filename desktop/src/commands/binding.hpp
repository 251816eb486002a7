#pragma once

// How a table row reads its parameters and writes its reply. A row is
// `bind<operation, P...>`: each P is a parameter kind with its key; the
// parameters are read strictly in order and the first failure is the
// answer, so the operation only runs with every value in hand.
//
// Every kind is bounded by what it carries. A call's argument text longer
// than its row's parameters can fill is refused before it is parsed, and
// each text longer than its kind allows is refused before the operation
// copies it: a page cannot make one call cost more memory than its row's
// largest honest arguments.
//
// A record parameter whose reader reads JSON text (`read_text`) takes its
// member straight from the argument text while the rest of the object is
// parsed; the other members become the generic tree. Whenever that reading
// refuses anything, the whole text is parsed the generic way instead and
// every parameter reads from the tree, so the answers to bad input are the
// generic path's word for word.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "pemberdax/app/command_handler.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/commands/services.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/json/codec.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/value.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/model/wipe.hpp"

namespace pemberdax::commands::detail {

// An argument member read by its parameter's own text reader into `slot`
// (the parameter's std::optional<type>).
struct DirectMember {
  std::string_view key;
  // Reads the value at the reader into the slot; false when refused.
  bool (*read)(json::Reader& r, void* slot) = nullptr;
  // Wipes and empties the slot.
  void (*drop)(void* slot) = nullptr;
  void* slot = nullptr;
  bool taken = false;
};

// One invocation as the parameter readers see it.
struct Call {
  Services& services;
  std::string_view command;
  bool bytes_payload = false;
  // The argument text as the page sent it, parsed by the row once its size
  // is known to fit, into `parsed` (which the dispatcher owns and wipes).
  std::string_view args_json;
  json::Value& parsed;
  // The argument object, when the text was a JSON object; members are moved
  // out as they are read (each key is read at most once).
  json::Object* args = nullptr;
  // The reader's message when the argument text was not JSON at all.
  std::optional<std::string> args_error;
  // The members the row reads straight from the text.
  std::span<DirectMember> direct{};
};

// A parameter key as a template argument.
template <std::size_t N>
struct Key {
  char text[N];
  constexpr Key(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

using Rejection = std::string;
template <class T>
using Got = std::expected<T, Rejection>;

// How long a text of one kind may be, in bytes once its escapes are
// resolved, and what the refusal calls it.
template <std::size_t Bytes, Key What>
struct Bound {
  static constexpr std::size_t bytes = Bytes;
  static constexpr std::string_view what = What.view();
};
// Ids, names, e-mail and server addresses, URLs, digests, public keys.
using TextBound = Bound<64 * 1024, "text">;
// The longest path Linux resolves (PATH_MAX).
using PathBound = Bound<4096, "path">;
// Master passwords, Secret Keys, pairing and TOTP secrets.
using PasswordBound = Bound<4096, "password or key">;
// What one vault may hold, base64-encoded: a copied field, a share payload.
using ContentBound = Bound<4 * ((crypto::kMaxCiphertextSize + 2) / 3), "text">;
// Record arguments, as JSON text with its escapes: a small record (a
// session context, share permissions), or one that may carry a vault's
// worth (an environment mutation's value, an inbox item's payload).
using RecordBound = Bound<64 * 1024, "record">;
using LargeRecordBound = Bound<2 * ContentBound::bytes, "record">;
// The page's form of a vault that fits the vault format's limit, with room
// for its JSON overhead (the envelope, time stamps written to another
// precision, escapes the page chose where the vault writer chose none).
using VaultBound = Bound<crypto::kMaxCiphertextSize + crypto::kMaxCiphertextSize / 8, "vault">;

// The argument text a parameter may fill: the member's key and punctuation,
// and its value at the kind's bound with every byte an escape of two
// (newlines, quotes, backslashes; the page writes nothing longer per byte).
template <class B>
constexpr std::size_t text_json_bytes(std::string_view key) {
  return key.size() + 8 + 2 * B::bytes;
}
inline constexpr std::size_t kScalarJsonBytes = 64;
// White space and members no parameter names, beside the parameters.
inline constexpr std::size_t kArgsSlackBytes = 64 * 1024;

inline Rejection invalid_args(std::string_view key, std::string_view command, std::string_view error) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, error);
}

inline Rejection not_managed(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`; register the object before calling this command", key,
      command);
}

// The member for `key`: nullptr when absent; a rejection when the call
// carries no readable argument object at all.
inline Got<json::Value*> member(Call& c, std::string_view key) {
  if (c.bytes_payload)
    return std::unexpected(invalid_args(
        key, c.command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", c.command, key)));
  if (c.args_error) return std::unexpected(invalid_args(key, c.command, *c.args_error));
  if (c.args == nullptr) return nullptr;
  return c.args->find(key);
}

// A value read with the field type's own reader (`Codec<T>`), whose messages
// name what was found and what was expected. A text past its kind's bound
// is refused before anything copies it.
template <class T, class B>
Got<T> convert(Call& c, std::string_view key, json::Value&& v) {
  if (v.is_string() && v.as_string().size() > B::bytes)
    return std::unexpected(invalid_args(key, c.command,
                                        fmt::format("a {} of {} bytes is longer than the {} bytes it may have", B::what,
                                                    v.as_string().size(), B::bytes)));
  auto r = json::Codec<T>::from_value(std::move(v));
  if (!r) return std::unexpected(invalid_args(key, c.command, r.error().kind_text()));
  return std::move(*r);
}

// The argument text a parameter of type T may fill.
template <class T, class B>
constexpr std::size_t json_bytes(std::string_view key) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SecretString>) {
    return text_json_bytes<B>(key);
  } else {
    return key.size() + kScalarJsonBytes;
  }
}

// A required parameter of type T: absent is a missing key, null a wrong type.
template <Key K, class T, class B = TextBound>
struct Required {
  using type = T;
  static constexpr std::size_t max_json_bytes = json_bytes<T, B>(K.view());
  static Got<T> get(Call& c) {
    json::Value* v = PDX_TRY(member(c, K.view()));
    if (v == nullptr)
      return std::unexpected(
          invalid_args(K.view(), c.command, fmt::format("command {} missing required key {}", c.command, K.view())));
    return convert<T, B>(c, K.view(), std::move(*v));
  }
};

// An optional parameter: absent and null are both none.
template <Key K, class T, class B = TextBound>
struct Optional {
  using type = std::optional<T>;
  static constexpr std::size_t max_json_bytes = json_bytes<T, B>(K.view());
  static Got<type> get(Call& c) {
    json::Value* v = PDX_TRY(member(c, K.view()));
    if (v == nullptr || v->is_null()) return type();
    return type(PDX_TRY((convert<T, B>(c, K.view(), std::move(*v)))));
  }
};

// A record read by its own reader: `Reader::read(json::Value&&)` returns
// Result<T>; its message follows the "invalid args" prefix. Its size is
// bounded as a part of the call's argument text. A reader that also has
// `read_text(json::Reader&)` (std::optional<T>, nullopt when refused) is
// given the member's text itself.
template <Key K, class Reader, class B = RecordBound>
struct Record {
  using type = typename std::invoke_result_t<decltype(&Reader::read), json::Value&&>::value_type;
  static constexpr std::size_t max_json_bytes = K.view().size() + 8 + B::bytes;
  static constexpr std::string_view key = K.view();
  static constexpr bool direct = requires(json::Reader & r) { Reader::read_text(r); };

  static void drop_direct(void* slot) {
    auto& held = *static_cast<std::optional<type>*>(slot);
    if (held) model::wipe_record(*held);
    held.reset();
  }
  // A key given twice counts by its last value, as in the generic tree.
  static bool read_direct(json::Reader& r, void* slot) {
    drop_direct(slot);
    auto& held = *static_cast<std::optional<type>*>(slot);
    held = Reader::read_text(r);
    return held.has_value();
  }

  static Got<type> get(Call& c) {
    if constexpr (direct) {
      for (DirectMember& d : c.direct) {
        if (d.key != key || !d.taken) continue;
        type out = std::move(**static_cast<std::optional<type>*>(d.slot));
        drop_direct(d.slot);  // what moving left behind
        return out;
      }
    }
    json::Value* v = PDX_TRY(member(c, K.view()));
    if (v == nullptr)
      return std::unexpected(
          invalid_args(K.view(), c.command, fmt::format("command {} missing required key {}", c.command, K.view())));
    auto r = Reader::read(std::move(*v));
    if (!r) return std::unexpected(invalid_args(K.view(), c.command, r.error().message()));
    return std::move(*r);
  }
};

template <Key K>
using Text = Required<K, std::string>;
template <Key K>
using OptText = Optional<K, std::string>;
template <Key K>
using Path = Required<K, std::string, PathBound>;
template <Key K>
using OptPath = Optional<K, std::string, PathBound>;
template <Key K>
using LongText = Required<K, std::string, ContentBound>;
template <Key K>
using Secret = Required<K, SecretString, PasswordBound>;
template <Key K>
using OptSecret = Optional<K, SecretString, PasswordBound>;
template <Key K>
using LongSecret = Required<K, SecretString, ContentBound>;
template <Key K>
using Flag = Required<K, bool>;
template <Key K>
using OptFlag = Optional<K, bool>;
template <Key K>
using U64 = Required<K, std::uint64_t>;
template <Key K>
using OptU64 = Optional<K, std::uint64_t>;
template <Key K>
using U32 = Required<K, std::uint32_t>;
template <Key K>
using I64 = Required<K, std::int64_t>;

// Shared objects: never read from the page.
// Shared objects take nothing from the argument text.
struct Shared {
  static constexpr std::size_t max_json_bytes = 0;
};

struct App : Shared {
  using type = std::reference_wrapper<app::AppHandle>;
  static Got<type> get(Call& c) { return std::ref(c.services.app); }
};

struct State : Shared {
  using type = std::reference_wrapper<session::Session>;
  static Got<type> get(Call& c) {
    if (c.services.session == nullptr) return std::unexpected(not_managed("state", c.command));
    return std::ref(*c.services.session);
  }
};

// The device secret store, reached through the session that owns it; for
// the commands that read stored secrets without the session.
struct Secrets : Shared {
  using type = std::reference_wrapper<session::DeviceSecrets>;
  static Got<type> get(Call& c) {
    if (c.services.session == nullptr) return std::unexpected(not_managed("secrets", c.command));
    return std::ref(c.services.session->services().secrets);
  }
};

// The cloud side of the session, and the device secret store it keeps.
struct Account : Shared {
  using type = std::reference_wrapper<account::CloudAccount>;
  static Got<type> get(Call& c) {
    if (c.services.account == nullptr) return std::unexpected(not_managed("account", c.command));
    return std::ref(*c.services.account);
  }
};
// The cloud account, for rows that read the session first and make their
// cloud calls through the account; null when the program runs without one.
struct OptAccount : Shared {
  using type = account::CloudAccount*;
  static Got<type> get(Call& c) { return c.services.account; }
};
struct DeviceStore : Shared {
  using type = std::reference_wrapper<platform::DeviceSecretStore>;
  static Got<type> get(Call& c) {
    if (c.services.device_secrets != nullptr) return std::ref(*c.services.device_secrets);
    if (c.services.account == nullptr) return std::unexpected(not_managed("deviceSecrets", c.command));
    return std::ref(c.services.account->store());
  }
};

// The objects of the bridge, the agents and the platform utilities, each
// "not managed" while the program runs without it.
template <class T, T* Services::*Member, Key K>
struct SharedPointer : Shared {
  using type = std::reference_wrapper<T>;
  static Got<type> get(Call& c) {
    if (c.services.*Member == nullptr) return std::unexpected(not_managed(K.view(), c.command));
    return std::ref(*(c.services.*Member));
  }
};
using Pairings = SharedPointer<bridge::PairingMap, &Services::pairings, "pairings">;
using Agents = SharedPointer<const agents::AgentContext, &Services::agents, "agents">;
using Clipboard = SharedPointer<platform::Clipboard, &Services::clipboard, "clipboard">;
using Autostart = SharedPointer<platform::Autostart, &Services::autostart, "autostart">;
using Opener = SharedPointer<platform::UrlOpener, &Services::opener, "opener">;

// How the session makes cloud clients, for the commands that ask a server
// without the session.
struct CloudClients : Shared {
  using type = std::reference_wrapper<const session::ApiClientFactory>;
  static Got<type> get(Call& c) {
    if (c.services.session == nullptr) return std::unexpected(not_managed("state", c.command));
    return std::cref(c.services.session->services().make_client);
  }
};

// The breach range service the breach check asks.
struct BreachRange : Shared {
  using type = std::reference_wrapper<const breach::RangeServiceConfig>;
  static Got<type> get(Call& c) { return std::cref(c.services.breach_range); }
};

// ---- replies ----------------------------------------------------------------

// A reply that is already JSON text (the forms writers produce these). It
// may hold a vault's passwords: the text is zeroed when released.
struct JsonText {
  std::string text;
  explicit JsonText(std::string t) : text(std::move(t)) {}
  JsonText(JsonText&&) noexcept = default;
  JsonText& operator=(JsonText&& other) noexcept {
    zeroize_string(text);
    text = std::move(other.text);
    return *this;
  }
  ~JsonText() { zeroize_string(text); }
};

// Replies are written into a buffer whose released blocks are zeroed (a
// growing plain string would leave each shorter copy behind).
template <class T>
struct Reply {
  template <class Out>
  static void write(Out& out, const T& v) {
    json::Codec<T>::write(out, v);
  }
};
template <>
struct Reply<JsonText> {
  template <class Out>
  static void write(Out& out, const JsonText& v) {
    out += v.text;
  }
};
template <std::size_t N>
struct Reply<std::array<std::string, N>> {
  template <class Out>
  static void write(Out& out, const std::array<std::string, N>& v) {
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
      if (i != 0) out += ',';
      json::write_json_string(out, v[i]);
    }
    out += ']';
  }
};
template <class T>
struct Reply<std::optional<T>> {
  template <class Out>
  static void write(Out& out, const std::optional<T>& v) {
    if (v) {
      Reply<T>::write(out, *v);
    } else {
      out += "null";
    }
  }
};

inline app::CommandAnswer reject(std::string_view text, ErrorKind kind = ErrorKind::failure, int status = 0) {
  app::CommandAnswer a;
  json::write_json_string(a.json, text);
  a.kind = kind;
  a.status = status;
  return a;
}

template <class T>
app::CommandAnswer answer(Result<T>&& r) {
  if (!r) return reject(r.error().message(), r.error().kind(), r.error().status());
  app::CommandAnswer a;
  a.resolved = true;
  if constexpr (std::is_void_v<T>) {
    a.json = "null";
  } else if constexpr (std::is_same_v<T, JsonText>) {
    // Already the reply's text (a vault's, it may be): it moves, never copied.
    a.json = std::move(r->text);
  } else if constexpr (std::is_same_v<T, std::optional<JsonText>>) {
    if (*r) {
      a.json = std::move((*r)->text);
    } else {
      a.json = "null";
    }
  } else {
    WipedText out;
    out.reserve(64);
    Reply<std::remove_cvref_t<T>>::write(out, *r);
    a.json.assign(out.data(), out.size());
  }
  return a;
}

// ---- rows -------------------------------------------------------------------

// Reads P... in order into `slots`; false (with `rejection` set) at the
// first failure.
template <class... P, std::size_t... I>
bool read_all(Call& c, std::tuple<std::optional<typename P::type>...>& slots, Rejection& rejection,
              std::index_sequence<I...>) {
  [[maybe_unused]] auto one = [&]<class Param>(std::optional<typename Param::type>& slot) {
    auto got = Param::get(c);
    if (!got) {
      rejection = std::move(got.error());
      return false;
    }
    slot.emplace(std::move(*got));
    return true;
  };
  return (one.template operator()<P>(std::get<I>(slots)) && ...);
}

using RowFn = app::CommandAnswer (*)(Call&);

// Parses the argument text once it is known to fit `max_bytes`: the
// members in `c.direct` straight into their slots when every part of the
// text reads, and otherwise all of it into the generic tree.
std::optional<Rejection> parse_arguments(Call& c, std::size_t max_bytes);

template <class P>
constexpr bool is_direct() {
  if constexpr (requires { P::direct; }) {
    return P::direct;
  } else {
    return false;
  }
}

// The members of P... read straight from the text, each into its slot.
template <class... P, std::size_t... I>
auto direct_members(std::tuple<std::optional<typename P::type>...>& slots, std::index_sequence<I...>) {
  std::array<DirectMember, (std::size_t{is_direct<P>()} + ... + 0)> out{};
  [[maybe_unused]] std::size_t n = 0;
  (
      [&] {
        if constexpr (is_direct<P>()) out[n++] = {P::key, &P::read_direct, &P::drop_direct, &std::get<I>(slots)};
      }(),
      ...);
  return out;
}

// Whatever a slot still holds when the call ends (the operation never ran,
// or what moving left behind) is wiped.
struct DropDirect {
  std::span<DirectMember> members;
  ~DropDirect() {
    for (DirectMember& d : members) d.drop(d.slot);
  }
};

template <auto Op, class... P>
app::CommandAnswer bind(Call& c) {
  constexpr std::size_t max_bytes = kArgsSlackBytes + (P::max_json_bytes + ... + 0);
  std::tuple<std::optional<typename P::type>...> slots;
  auto direct = direct_members<P...>(slots, std::index_sequence_for<P...>{});
  DropDirect drop{direct};
  c.direct = direct;
  if (auto refused = parse_arguments(c, max_bytes)) return reject(*refused, ErrorKind::invalid_input);
  Rejection rejection;
  if (!read_all<P...>(c, slots, rejection, std::index_sequence_for<P...>{}))
    return reject(rejection, ErrorKind::invalid_input);
  return std::apply([](auto&... s) { return answer(Op(std::move(*s)...)); }, slots);
}

struct Row {
  std::string_view name;
  RowFn run;
};

}  // namespace pemberdax::commands::detail
