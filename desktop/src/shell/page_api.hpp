#pragma once

// The page side of the bridge between a page and the program: the user
// script every page gets at document start, the reply envelope its
// promises unwrap, and the script that delivers an event.

#include <cstddef>
#include <string>
#include <string_view>

#include "pemberdax/app/command_handler.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/crypto/bytes.hpp"

namespace pemberdax::shell {

// The name of the script message handler the user script posts to.
inline constexpr const char* kMessageHandlerName = "pemberdax";

// Defines window.__PEMBERDAX__ = { invoke(name, args), listen(event, handler) }.
// A call is {name, sealed} and its reply sealed text (see page_channel.hpp);
// the page opens its line with {open: its public key in base64}.
std::string page_api_script();

// The envelope (see app::append_reply_envelope) the native promise
// resolves with.
std::string reply_envelope(const app::CommandAnswer& answer);

// The answer to a page's call of `command` as it goes back to the page: its
// envelope sealed under the line's key (page_channel.hpp).
std::string sealed_reply(const crypto::Key32& key, std::string_view command, const app::CommandAnswer& answer);

// A rejection carrying `text` as a JSON string.
app::CommandAnswer rejection(std::string_view text, ErrorKind kind = ErrorKind::failure);

// `window.__PEMBERDAX__.__emit("<name>", JSON.parse("<payload>"))`: both
// travel as string literals, so no payload text can become script.
std::string event_script(std::string_view name, std::string_view payload_json);

}  // namespace pemberdax::shell
