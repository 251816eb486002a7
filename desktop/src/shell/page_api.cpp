/*
 * Produces the script that gives the page its call interface, and the replies and events the
 * program sends back to it. The script agrees a key with the program over the message channel,
 * encrypts each call and decrypts each reply, and puts a frozen object on the window. sealed_reply
 * is the counterpart of the script's decryption, and event_script reaches listeners through the
 * same object's __emit. The C++ functions keep no state; on the page's side the agreed key lives
 * in the script's closure.
 */
#include "page_api.hpp"

#include <string_view>
#include <utility>

#include "page_channel.hpp"
#include "pemberdax/app/page_script.hpp"
#include "pemberdax/json/writer.hpp"

namespace pemberdax::shell {

// The first piece opens a function that the last one closes, so everything appended between them
// shares one private scope. The script returns early if the object already exists or the message
// channel is missing.
std::string page_api_script() {
  std::string s = R"JS((() => {
  "use strict";
  if (window.__PEMBERDAX__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pemberdax;
  if (!channel) return;
  const subtle = crypto.subtle;
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
)JS";
  // The channel's constants, from the program's own.
  const std::pair<std::string_view, std::string_view> constants[] = {
      {"kInfo", kChannelInfo}, {"kReopen", kChannelReopen}, {"kCall", kCallLabelPrefix}, {"kReply", kReplyLabelPrefix}};
  // The values are written as JSON strings, which escapes quotes and backslashes. Both sides must
  // use identical text: kInfo enters the key derivation and the two prefixes enter the
  // authenticated labels, so any difference makes decryption fail.
  for (const auto& [name, value] : constants) {
    s += "  const ";
    s += name;
    s += " = ";
    json::write_json_string(s, value);
    s += ";\n";
  }
  // base64 works in slices of 0x8000 (32768) bytes because apply passes each byte as an argument
  // and engines limit their number; 100000 bytes take four slices. The derivation info is the
  // prefix, the page's public key, then the program's, in that order. line holds the promise, not
  // the key, so calls made during an agreement share it; a failed agreement clears itself for the
  // next call to retry. Each message gets a fresh 12-byte IV, since AES-GCM breaks if one repeats
  // under a key.
  s += R"JS(  const base64 = (bytes) => {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  const unbase64 = (text) => {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  };
  // Calls and replies travel sealed: the engine on the program's side keeps
  // copies of what crosses, so only ciphertext may cross. The key is agreed
  // anew whenever the program asks (it forgets its key at every lock).
  let line = null;
  const openLine = () => {
    const opening = (async () => {
      const pair = await subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]);
      const mine = new Uint8Array(await subtle.exportKey("raw", pair.publicKey));
      const theirs = unbase64(await channel.postMessage({ open: base64(mine) }));
      const peer = await subtle.importKey("raw", theirs, { name: "ECDH", namedCurve: "P-256" }, false, []);
      const shared = await subtle.deriveBits({ name: "ECDH", public: peer }, pair.privateKey, 256);
      const secret = await subtle.importKey("raw", shared, "HKDF", false, ["deriveKey"]);
      const prefix = encoder.encode(kInfo);
      const info = new Uint8Array(prefix.length + mine.length + theirs.length);
      info.set(prefix);
      info.set(mine, prefix.length);
      info.set(theirs, prefix.length + mine.length);
      return subtle.deriveKey({ name: "HKDF", hash: "SHA-256", salt: new Uint8Array(0), info }, secret,
        { name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
    })();
    line = opening;
    opening.catch(() => {
      if (line === opening) line = null;
    });
    return opening;
  };
  const seal = async (key, label, text) => {
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const data = await subtle.encrypt({ name: "AES-GCM", iv, additionalData: encoder.encode(label) }, key, encoder.encode(text));
    return base64(iv) + "." + base64(new Uint8Array(data));
  };
  const open = async (key, label, sealed) => {
    const dot = sealed.indexOf(".");
    const data = await subtle.decrypt(
      { name: "AES-GCM", iv: unbase64(sealed.slice(0, dot)), additionalData: encoder.encode(label) }, key,
      unbase64(sealed.slice(dot + 1)));
    return decoder.decode(data);
  };
)JS";
  // Has to supply listen, deliver and unwrap, which the last piece uses and no other piece
  // defines.
  s += app::kPageListenersScript;
  // On kReopen, invoke drops line only if it is still the one this call used, so a newer key
  // opened by a parallel call survives. A second kReopen ends the call with an error instead of
  // looping. Missing arguments travel as {}, and a value JSON cannot express, such as a function,
  // as null.
  s += R"JS(  const api = {
    async invoke(name, args) {
      let payload;
      try {
        payload = JSON.stringify(args === undefined ? {} : args) ?? "null";
      } catch (e) {
        throw String(e);
      }
      const command = String(name);
      // A line the program has forgotten is opened again once; the call
      // was not read, so it is sent again as it was.
      for (let attempt = 0; ; attempt++) {
        const used = line ?? openLine();
        const key = await used;
        const reply = await channel.postMessage({ name: command, sealed: await seal(key, kCall + command, payload) });
        if (reply === kReopen) {
          if (attempt > 0) throw "The program did not take the page's key";
          if (line === used) line = null;
          continue;
        }
        return unwrap(JSON.parse(await open(key, kReply + command, reply)));
      }
    },
    listen,
    __emit: deliver,
  };
  Object.defineProperty(window, "__PEMBERDAX__", { value: Object.freeze(api), writable: false, configurable: false });
})();
)JS";
  return s;
}

std::string reply_envelope(const app::CommandAnswer& answer) {
  std::string out;  // the caller wipes it
  app::append_reply_envelope(out, answer);
  return out;
}

std::string sealed_reply(const crypto::Key32& key, std::string_view command, const app::CommandAnswer& answer) {
  // Sealed from its pieces: the answer, which may hold the whole vault, is
  // not copied into an envelope first.
  const app::ReplyEnvelope envelope(answer);
  // The label must equal the script's kReply + command, so a reply sealed for one command does not
  // open as the answer to another.
  return seal_for_page(key, reply_label(command), envelope.pieces());
}

app::CommandAnswer rejection(std::string_view text, ErrorKind kind) {
  app::CommandAnswer a;
  a.resolved = false;
  a.kind = kind;
  // The text becomes a quoted JSON string, because the answer's json field has to hold valid JSON.
  json::write_json_string(a.json, text);
  return a;
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  std::string out = "window.__PEMBERDAX__ && window.__PEMBERDAX__.__emit(";
  // The payload is encoded a second time, as a string literal that JSON.parse turns back: {"a":1}
  // is written as "{\"a\":1}". It therefore reaches the page as data and is not run as code. An
  // empty payload becomes null, since JSON.parse throws on an empty string.
  json::write_json_string(out, name);
  out += ", JSON.parse(";
  json::write_json_string(out, payload_json.empty() ? std::string_view("null") : payload_json);
  out += "));";
  return out;
}

}  // namespace pemberdax::shell
