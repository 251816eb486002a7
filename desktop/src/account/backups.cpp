/*
 * Copies, exports and imports encrypted vault files, and builds the printable recovery kit page.
 * The raw copies work on file bytes alone, while the container export and the import also use the
 * account's session under its lock. Import does its reading, unlocking and decrypting first and
 * touches the session last, so an early failure leaves the open vault as it was. The kit is
 * escaped and assembled in one SecretString, then handed to the storage layer as a single piece.
 */
#include "pemberdax/account/backups.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "pemberdax/base/text.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/session/unlock.hpp"
#include "pemberdax/storage/atomic_file.hpp"
#include "pemberdax/storage/vault_crypto.hpp"
#include "pemberdax/storage/vault_file.hpp"
#include "temp_files.hpp"

namespace pemberdax::account {

using detail::os_failure;
using storage::FileHandle;

namespace {

// Shared by the whole process, so two calls that read the same clock value still get different
// backup names.
std::atomic<std::uint64_t> backup_counter{0};

// A path such as "/data/" has no file name and yields "vault", as does a name that is not valid
// UTF-8. Otherwise the extension stays: "main.quarn" leads to
// "main.quarn.backup-<pid>-<ns>-<n>.quarn".
std::string backup_base_name(const std::filesystem::path& vault_path) {
  const std::string name = vault_path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return "vault";
  return name;
}

std::int64_t unix_nanoseconds() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 would put a minus sign in the name, so it is clamped to 0; the counter
  // still separates names then.
  return ns.count() < 0 ? 0 : ns.count();
}

// The error_code overload does not throw on a lookup failure: a path that can't be examined reads
// as false. Links are followed, so a link to a regular file counts.
bool names_regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

// Writes the copy beside the vault and returns its path. The source is opened once, before the
// loop; its offset is still 0 on a retry, because reading starts only after a backup file has been
// created.
Result<std::filesystem::path> backup_local_vault(const std::filesystem::path& vault_path) {
  if (!names_regular_file(vault_path)) return fail(std::string(kNoLocalVaultToBackUp), ErrorKind::not_found);
  FileHandle source(::open(vault_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.fd() < 0)
    return os_failure("Failed to open local vault for backup: ", errno, storage::FileAccess::reading);
  // A bare file name has no parent path, so the backup goes to the current directory.
  const std::filesystem::path folder = vault_path.has_parent_path() ? vault_path.parent_path() : ".";
  const std::string base = backup_base_name(vault_path);
  // Only a name that is already taken leads to another attempt, with a new time and counter value;
  // other failures return at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::filesystem::path candidate =
        folder / fmt::format("{}.backup-{}-{}-{}.quarn", base, static_cast<std::uint32_t>(::getpid()),
                             unix_nanoseconds(), backup_counter.fetch_add(1));
    // O_EXCL ensures that this call created the file, so the unlink after a failed copy can't
    // remove an older backup. Mode 0600 gives access to the owner alone.
    FileHandle out(::open(candidate.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600));
    if (out.fd() < 0) {
      if (errno == EEXIST) continue;
      return os_failure("Failed to create local vault backup: ", errno, storage::FileAccess::writing);
    }
    auto copy = [&]() -> Result<void> {
      char buf[8192];
      for (;;) {
        const ssize_t n = ::read(source.fd(), buf, sizeof buf);
        if (n < 0) {
          // A signal cut the read short before any data arrived; the offset has not moved, so the
          // same read is repeated.
          if (errno == EINTR) continue;
          return os_failure("", errno, storage::FileAccess::reading);
        }
        if (n == 0) break;
        PDX_TRY_VOID(detail::write_all(out.fd(), buf, static_cast<std::size_t>(n)));
      }
      // Success is reported only after the data is flushed and the close has been checked, since a
      // write error may surface as late as that.
      if (::fsync(out.fd()) != 0) return os_failure("", errno, storage::FileAccess::writing);
      return out.checked_close(storage::OsErrorText::description);
    };
    // A partial file must not pass for a backup, so it is closed and removed. The inner errors
    // carry an empty prefix because the full one is added here, and their kind becomes io.
    if (Result<void> r = copy(); !r) {
      out.close();
      ::unlink(candidate.c_str());
      return fail("Failed to back up local vault: " + r.error().message(), ErrorKind::io);
    }
    return candidate;
  }
  return fail("Failed to allocate a unique local vault backup path", ErrorKind::already_exists);
}

// A key passed in wins without a look at the store, even if it is empty. A store failure and a
// missing entry both end as secret_key_missing.
Result<SecretString> given_or_stored_secret_key(CloudAccount& account, std::string_view email,
                                                std::optional<std::string_view> secret_key_arg) {
  if (secret_key_arg) return SecretString(*secret_key_arg);
  auto stored = account.services().secrets.load_stored_secret_key(email);
  if (!stored || !*stored) return fail(std::string(kSecretKeyRequired), ErrorKind::secret_key_missing);
  return std::move(**stored);
}

// The guard is held until the export returns, so the container and key can't be changed by another
// holder of the session lock halfway through.
Result<void> export_backup_cmd(CloudAccount& account, const std::filesystem::path& path, bool overwrite) {
  session::SessionGuard g = PDX_TRY(account.session().lock());
  const session::SessionState& s = g.state();
  if (!s.vault_container || !s.vault_key) return fail(std::string(kVaultIsLocked), ErrorKind::locked);
  return storage::export_vault_container(path, *s.vault_container, *s.vault_key, overwrite,
                                         {account.services().files, account.services().random});
}

// The email, password and Secret Key must unlock the backup itself, and the decryption must
// succeed, before anything is written to destination_path.
Result<model::Vault> import_backup_cmd(CloudAccount& account, const std::filesystem::path& backup_path,
                                       const std::filesystem::path& destination_path, std::string_view email,
                                       std::string_view password, std::optional<std::string_view> secret_key_arg) {
  const session::SessionServices& sv = account.services();
  const storage::StorageContext st{sv.files, sv.random};
  model::EncryptedVaultContainer container = PDX_TRY(storage::read_vault_file(backup_path, st));
  SecretString secret_key = PDX_TRY(given_or_stored_secret_key(account, email, secret_key_arg));
  crypto::AccountKey key = PDX_TRY(crypto::unlock_account_key(email, password, secret_key.view(), container));
  model::Vault vault = PDX_TRY(storage::decrypt_vault(container, key, sv.clock));
  PDX_TRY_VOID(storage::create_local_vault_if_absent(destination_path, container, key, st));
  // Locked only now, so the slow key work above does not hold up other users of the session.
  session::SessionGuard g = PDX_TRY(account.session().lock());
  session::SessionState& s = g.state();
  s.vault_path = destination_path;
  // Moved only here, because creating the destination file above still needed the container.
  s.vault_container = std::move(container);
  s.vault_key.reset();
  s.vault_key.emplace(std::move(key));
  session::drop_vault(s.vault);
  s.vault.emplace(vault);
  return vault;
}

// Copies the encrypted bytes as they are, so neither a session nor a key is needed and a locked
// vault can be exported.
Result<void> export_local_encrypted_vault_cmd(std::optional<std::filesystem::path> source_path,
                                              const std::filesystem::path& destination_path, bool overwrite) {
  const std::filesystem::path source = source_path ? *source_path : storage::default_vault_path();
  if (!names_regular_file(source)) return fail(std::string(kNoLocalVaultToExport), ErrorKind::not_found);
  storage::FileLayer& files = storage::posix_file_layer(storage::OsErrorText::description);
  // Done after the source check, so a missing vault leaves no new folders behind.
  if (destination_path.has_parent_path()) PDX_TRY_VOID(files.create_directories(destination_path.parent_path()));
  auto failed = [](const Error& e) { return fail_prefixed(e, "Failed to export vault: "); };
  Result<FileHandle> in = files.open_read(source);
  if (!in) return failed(in.error());
  Result<std::string> bytes = files.read_all(*in);
  if (!bytes) return failed(bytes.error());
  const std::string_view piece(*bytes);
  Result<void> written =
      storage::write_chosen_file(destination_path, std::span(&piece, 1), overwrite, files, system_random());
  // These two kinds go back with their message unprefixed; other write failures get the export
  // prefix.
  if (!written &&
      (written.error().kind() == ErrorKind::file_exists || written.error().kind() == ErrorKind::link_in_the_way))
    return written;
  if (!written) return failed(written.error());
  return {};
}

// Copies runs of plain text and swaps in an entity at each special character. For "a&b", i = 1
// appends "a" and "&amp;" and sets plain to 2; the final append adds "b". Only the input is
// scanned, so the "&" of an inserted entity is not escaped again.
void append_escaped_html(SecretString& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  std::size_t plain = 0;  // the start of the run of characters kept as they are
  auto entity = [&](std::size_t at, std::string_view replacement) {
    out.append(text.substr(plain, at - plain));
    out.append(replacement);
    plain = at + 1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '&':
        entity(i, "&amp;");
        break;
      case '<':
        entity(i, "&lt;");
        break;
      case '>':
        entity(i, "&gt;");
        break;
      case '"':
        entity(i, "&quot;");
        break;
      case '\'':
        entity(i, "&#39;");
        break;
      default:
        break;
    }
  }
  // When the text is empty or ends in a special character, plain equals its size and this appends
  // nothing.
  out.append(text.substr(plain));
}

SecretString escape_html_text(std::string_view text) {
  SecretString out;
  append_escaped_html(out, text);
  return out;
}

namespace {

// Leaves the dl element open for the rows; kKitTail closes it, so the two must change together.
constexpr std::string_view kKitHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"pt-BR\">\n"
    "<head>\n"
    "<meta charset=\"UTF-8\" />\n"
    "<title>Pemberdax Recovery Kit</title>\n"
    "<style>\n"
    "body { font-family: Arial, sans-serif; margin: 40px; color: #111827; }\n"
    "h1 { margin-bottom: 8px; }\n"
    "p { color: #374151; max-width: 680px; }\n"
    "dl { display: grid; grid-template-columns: 180px 1fr; gap: 12px; margin-top: 28px; }\n"
    "dt { font-weight: 700; }\n"
    "dd { margin: 0; font-family: Consolas, monospace; overflow-wrap: anywhere; }\n"
    ".blank { color: #6b7280; font-family: Arial, sans-serif; border-bottom: 1px solid #9ca3af; min-height: 24px; "
    "}\n"
    ".warning { border: 1px solid #f59e0b; background: #fffbeb; padding: 14px; border-radius: 8px; margin-top: 28px; "
    "}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1>Pemberdax Recovery Kit</h1>\n"
    "<p>Guarde este documento em um local seguro. O servidor nao consegue recuperar sua master password, Secret "
    "Key ou conteudo do cofre.</p>\n"
    "<dl>\n";
constexpr std::string_view kKitBlankPasswordRow =
    "<dt>Master password</dt><dd class=\"blank\">Escreva aqui apenas na copia impressa, se quiser.</dd>";
constexpr std::string_view kKitTail =
    "\n</dl>\n"
    "<div class=\"warning\">Se outra pessoa tiver este kit e sua master password, ela podera acessar seu "
    "cofre.</div>\n"
    "</body>\n"
    "</html>";

}  // namespace

SecretString recovery_kit_document(std::string_view email, std::string_view server_url, std::string_view secret_key,
                                   std::optional<std::string_view> master_password) {
  // Every piece goes straight into one wiped buffer, made at about its
  // size: no part of the page (the Secret Key, the password) is left in a
  // freed block.
  SecretString doc;
  const std::size_t values = email.size() + server_url.size() + secret_key.size() +
                             (master_password ? master_password->size() : kKitBlankPasswordRow.size());
  // The longest entity, "&quot;", turns one character into six, hence the factor. The fixed row
  // markup takes at most 113 characters, within the 128; longer labels need a larger allowance, or
  // the buffer may grow and move.
  doc.reserve(kKitHead.size() + kKitTail.size() + 6 * values + 128);
  doc.append(kKitHead);
  doc.append("<dt>Email</dt><dd>");
  append_escaped_html(doc, email);
  doc.append("</dd>\n<dt>Servidor</dt><dd>");
  append_escaped_html(doc, server_url);
  doc.append("</dd>\n<dt>Secret Key</dt><dd>");
  append_escaped_html(doc, secret_key);
  doc.append("</dd>\n");
  // A password that is present but empty gives an empty cell, not the blank row for handwriting.
  if (master_password) {
    doc.append("<dt>Master password</dt><dd>");
    append_escaped_html(doc, *master_password);
    doc.append("</dd>");
  } else {
    doc.append(kKitBlankPasswordRow);
  }
  doc.append(kKitTail);
  return doc;
}

Result<void> export_recovery_kit_cmd(const std::filesystem::path& path, std::string_view email,
                                     std::string_view secret_key, std::string_view server_url, bool include_password,
                                     std::optional<std::string_view> password, bool overwrite) {
  std::optional<std::string_view> row;
  // With include_password set and no password given, the row is present but empty. Without the
  // flag, a given password is ignored.
  if (include_password) row = password.value_or(std::string_view());
  const SecretString doc = recovery_kit_document(email, server_url, secret_key, row);
  // Only a view: doc has to stay alive until the write returns.
  const std::string_view piece = doc.view();
  return storage::write_chosen_file(path, std::span(&piece, 1), overwrite,
                                    storage::posix_file_layer(storage::OsErrorText::description), system_random());
}

}  // namespace pemberdax::account
