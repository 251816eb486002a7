// Copies of the vault out of and into the program: a backup of the held
// container, a restore from one, a plain copy of a vault file, and the
// recovery kit document. Every vault copy stays encrypted; only the kit
// holds secrets in clear, as the user asked.

#include <filesystem>
#include <fstream>
#include <system_error>

#include "operations.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/session/unlock.hpp"
#include "pemberdax/storage/data_dir.hpp"
#include "pemberdax/storage/vault_crypto.hpp"
#include "pemberdax/storage/vault_file.hpp"

namespace pemberdax::commands::ops {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVaultIsLocked = "Vault is locked";
constexpr std::string_view kSecretKeyRequired = "Secret Key required";

}  // namespace

// Writes the container as the session holds it, without encrypting it again. The lock is held
// until the write is done, so container and key cannot change in between.
Result<void> export_backup(Session& session, std::string path) {
  session::SessionGuard g = PDX_TRY(session.lock());
  const session::SessionState& s = g.state();
  // The key is needed too: the write checks that the copy opens with it.
  if (!s.vault_container || !s.vault_key) return fail(std::string(kVaultIsLocked));
  const session::SessionServices& sv = session.services();
  return storage::create_local_vault_if_absent(path, *s.vault_container, *s.vault_key, {sv.files, sv.random});
}

// Proves the password and secret key against the backup before anything is written: the file is
// read, its key unlocked and the vault decrypted, and only then is the destination created. A
// wrong password thus leaves both disk and session as they were.
Result<JsonText> import_backup(Session& session, std::string backup_path, std::string destination_path,
                               std::string email, SecretString password, std::optional<SecretString> secret_key) {
  const session::SessionServices& sv = session.services();
  model::EncryptedVaultContainer container = PDX_TRY(storage::read_vault_file(backup_path, {sv.files, sv.random}));
  if (!secret_key) {
    auto stored = sv.secrets.load_stored_secret_key(email);
    // A store that fails and a store without this key end alike, because in both cases the user
    // has to type the key in.
    if (!stored || !*stored) return fail(std::string(kSecretKeyRequired), ErrorKind::not_found);
    secret_key = std::move(**stored);
  }
  session::UnlockedBundle bundle;
  bundle.key = PDX_TRY(crypto::unlock_account_key(email, password.view(), secret_key->view(), container));
  bundle.vault = PDX_TRY(storage::decrypt_vault(container, bundle.key, sv.clock));
  PDX_TRY_VOID(storage::create_local_vault_if_absent(destination_path, container, bundle.key, {sv.files, sv.random}));
  // Moved only now, because the write above still needed the container.
  bundle.container = std::move(container);

  // The lock is taken late, so the reading, key derivation and decryption do not hold up other
  // commands.
  session::SessionGuard g = PDX_TRY(session.lock());
  // Copied before the bundle is moved into the session; afterwards its vault can no longer be read
  // from here.
  model::Vault reply = bundle.vault;
  // The backup's account becomes the open vault; the e-mail stays as it was.
  session::adopt_unlocked_vault(g.state(), sv.monotonic, destination_path, std::move(bundle), email, false);
  return vault_reply(std::move(reply));
}

// Copies the file on disk as it stands, without a key or a session, so it also works while the
// vault is locked. Without a source path the default vault file is taken.
Result<void> export_local_encrypted_vault(std::optional<std::string> source_path, std::string destination_path) {
  const fs::path source = source_path ? fs::path(*source_path) : storage::default_vault_path();
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return fail("No local vault file to export", ErrorKind::not_found);
  const fs::path destination(destination_path);
  // A bare file name has no parent, and creating an empty path would fail. Folders that already
  // exist are no error.
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return fail(ec.message(), ErrorKind::io);
  }
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("Failed to export vault: " + ec.message(), ErrorKind::io);
  return {};
}

// Makes text fit for HTML content and quoted attributes. One pass over the input means an
// ampersand it has just written is not escaped again: a<b&c becomes a&lt;b&amp;c. Bytes of
// multi-byte UTF-8 characters match none of the cases and pass unchanged.
std::string escape_html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Builds the whole page in a SecretString, because it contains the secret key and perhaps the
// password. Each value from the caller goes through escape_html_text, so a password with an angle
// bracket is shown as typed and cannot break the page.
SecretString recovery_kit_document(std::string_view email, std::string_view secret_key, std::string_view server_url,
                                   bool include_password, std::optional<std::string_view> password) {
  SecretString doc;
  // Puts the line break before the text, except for the first line, so the document has no
  // trailing break. A value appended directly after a call stays on the same line, which keeps
  // stray white space out of the cell.
  auto line = [&](std::string_view text) {
    if (!doc.view().empty()) doc.append("\n");
    doc.append(text);
  };
  line("<!DOCTYPE html>");
  line("<html lang=\"pt-BR\">");
  line("<head>");
  line("<meta charset=\"UTF-8\" />");
  line("<title>Pemberdax Recovery Kit</title>");
  line("<style>");
  line("body { font-family: Arial, sans-serif; margin: 40px; color: #111827; }");
  line("h1 { margin-bottom: 8px; }");
  line("p { color: #374151; max-width: 680px; }");
  line("dl { display: grid; grid-template-columns: 180px 1fr; gap: 12px; margin-top: 28px; }");
  line("dt { font-weight: 700; }");
  line("dd { margin: 0; font-family: Consolas, monospace; overflow-wrap: anywhere; }");
  line(".blank { color: #6b7280; font-family: Arial, sans-serif; border-bottom: 1px solid #9ca3af; min-height: 24px; }");
  line(".warning { border: 1px solid #f59e0b; background: #fffbeb; padding: 14px; border-radius: 8px; margin-top: 28px; }");
  line("</style>");
  line("</head>");
  line("<body>");
  line("<h1>Pemberdax Recovery Kit</h1>");
  line("<p>Guarde este documento em um local seguro. O servidor nao consegue recuperar sua master password, Secret Key "
       "ou conteudo do cofre.</p>");
  line("<dl>");
  line("<dt>Email</dt><dd>");
  doc.append(escape_html_text(email));
  doc.append("</dd>");
  line("<dt>Servidor</dt><dd>");
  doc.append(escape_html_text(server_url));
  doc.append("</dd>");
  line("<dt>Secret Key</dt><dd>");
  // The escaped form is as secret as the key itself, so it gets a SecretString too.
  SecretString key(escape_html_text(secret_key));
  doc.append(key.view());
  doc.append("</dd>");
  // The flag alone decides: a password passed without it is left out, and a blank field to fill in
  // by hand takes its place.
  if (include_password) {
    line("<dt>Master password</dt><dd>");
    SecretString escaped(escape_html_text(password.value_or("")));
    doc.append(escaped.view());
    doc.append("</dd>");
  } else {
    line("<dt>Master password</dt><dd class=\"blank\">Escreva aqui apenas na copia impressa, se quiser.</dd>");
  }
  line("</dl>");
  line("<div class=\"warning\">Se outra pessoa tiver este kit e sua master password, ela podera acessar seu cofre.</div>");
  line("</body>");
  line("</html>");
  return doc;
}

Result<void> export_recovery_kit(std::string path, std::string email, SecretString secret_key, std::string server_url,
                                 bool include_password, std::optional<SecretString> password) {
  std::optional<std::string_view> pw;
  if (password) pw = password->view();
  const SecretString doc = recovery_kit_document(email, secret_key.view(), server_url, include_password, pw);
  // An existing file at this path is emptied and replaced. Binary mode keeps the line breaks
  // exactly as built.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(doc.view().data(), static_cast<std::streamsize>(doc.view().size()));
  // Closing explicitly flushes the buffer while the stream's state can still be checked. The
  // destructor would close it too, but an error at that point would be lost. A failed open skips
  // the write and the close and reaches the same check.
  if (out) out.close();
  if (!out) return fail(std::error_code(errno, std::generic_category()).message(), ErrorKind::io);
  return {};
}

}  // namespace pemberdax::commands::ops
