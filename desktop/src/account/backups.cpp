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

std::atomic<std::uint64_t> backup_counter{0};

std::string backup_base_name(const std::filesystem::path& vault_path) {
  const std::string name = vault_path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return "vault";
  return name;
}

std::int64_t unix_nanoseconds() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ns.count() < 0 ? 0 : ns.count();
}

bool names_regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

Result<std::filesystem::path> backup_local_vault(const std::filesystem::path& vault_path) {
  if (!names_regular_file(vault_path)) return fail(std::string(kNoLocalVaultToBackUp), ErrorKind::not_found);
  FileHandle source(::open(vault_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.fd() < 0)
    return os_failure("Failed to open local vault for backup: ", errno, storage::FileAccess::reading);
  const std::filesystem::path folder = vault_path.has_parent_path() ? vault_path.parent_path() : ".";
  const std::string base = backup_base_name(vault_path);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::filesystem::path candidate =
        folder / fmt::format("{}.backup-{}-{}-{}.quarn", base, static_cast<std::uint32_t>(::getpid()),
                             unix_nanoseconds(), backup_counter.fetch_add(1));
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
          if (errno == EINTR) continue;
          return os_failure("", errno, storage::FileAccess::reading);
        }
        if (n == 0) break;
        PDX_TRY_VOID(detail::write_all(out.fd(), buf, static_cast<std::size_t>(n)));
      }
      if (::fsync(out.fd()) != 0) return os_failure("", errno, storage::FileAccess::writing);
      return out.checked_close(storage::OsErrorText::description);
    };
    if (Result<void> r = copy(); !r) {
      out.close();
      ::unlink(candidate.c_str());
      return fail("Failed to back up local vault: " + r.error().message(), ErrorKind::io);
    }
    return candidate;
  }
  return fail("Failed to allocate a unique local vault backup path", ErrorKind::already_exists);
}

Result<SecretString> given_or_stored_secret_key(CloudAccount& account, std::string_view email,
                                                std::optional<std::string_view> secret_key_arg) {
  if (secret_key_arg) return SecretString(*secret_key_arg);
  auto stored = account.services().secrets.load_stored_secret_key(email);
  if (!stored || !*stored) return fail(std::string(kSecretKeyRequired), ErrorKind::secret_key_missing);
  return std::move(**stored);
}

Result<void> export_backup_cmd(CloudAccount& account, const std::filesystem::path& path, bool overwrite) {
  session::SessionGuard g = PDX_TRY(account.session().lock());
  const session::SessionState& s = g.state();
  if (!s.vault_container || !s.vault_key) return fail(std::string(kVaultIsLocked), ErrorKind::locked);
  return storage::export_vault_container(path, *s.vault_container, *s.vault_key, overwrite,
                                         {account.services().files, account.services().random});
}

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
  session::SessionGuard g = PDX_TRY(account.session().lock());
  session::SessionState& s = g.state();
  s.vault_path = destination_path;
  s.vault_container = std::move(container);
  s.vault_key.reset();
  s.vault_key.emplace(std::move(key));
  session::drop_vault(s.vault);
  s.vault.emplace(vault);
  return vault;
}

Result<void> export_local_encrypted_vault_cmd(std::optional<std::filesystem::path> source_path,
                                              const std::filesystem::path& destination_path, bool overwrite) {
  const std::filesystem::path source = source_path ? *source_path : storage::default_vault_path();
  if (!names_regular_file(source)) return fail(std::string(kNoLocalVaultToExport), ErrorKind::not_found);
  storage::FileLayer& files = storage::posix_file_layer(storage::OsErrorText::description);
  if (destination_path.has_parent_path()) PDX_TRY_VOID(files.create_directories(destination_path.parent_path()));
  auto failed = [](const Error& e) { return fail_prefixed(e, "Failed to export vault: "); };
  Result<FileHandle> in = files.open_read(source);
  if (!in) return failed(in.error());
  Result<std::string> bytes = files.read_all(*in);
  if (!bytes) return failed(bytes.error());
  const std::string_view piece(*bytes);
  Result<void> written =
      storage::write_chosen_file(destination_path, std::span(&piece, 1), overwrite, files, system_random());
  if (!written && written.error().kind() == ErrorKind::file_exists) return written;
  if (!written) return failed(written.error());
  return {};
}

std::string escape_html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string recovery_kit_document(std::string_view email, std::string_view server_url, std::string_view secret_key,
                                  std::optional<std::string_view> master_password) {
  const std::string password_row =
      master_password ? "<dt>Master password</dt><dd>" + escape_html_text(*master_password) + "</dd>"
                      : std::string(
                            "<dt>Master password</dt><dd class=\"blank\">Escreva aqui apenas na copia impressa, se "
                            "quiser.</dd>");
  const std::string lines[] = {
      "<!DOCTYPE html>",
      "<html lang=\"pt-BR\">",
      "<head>",
      "<meta charset=\"UTF-8\" />",
      "<title>Pemberdax Recovery Kit</title>",
      "<style>",
      "body { font-family: Arial, sans-serif; margin: 40px; color: #111827; }",
      "h1 { margin-bottom: 8px; }",
      "p { color: #374151; max-width: 680px; }",
      "dl { display: grid; grid-template-columns: 180px 1fr; gap: 12px; margin-top: 28px; }",
      "dt { font-weight: 700; }",
      "dd { margin: 0; font-family: Consolas, monospace; overflow-wrap: anywhere; }",
      ".blank { color: #6b7280; font-family: Arial, sans-serif; border-bottom: 1px solid #9ca3af; min-height: 24px; }",
      ".warning { border: 1px solid #f59e0b; background: #fffbeb; padding: 14px; border-radius: 8px; margin-top: 28px; "
      "}",
      "</style>",
      "</head>",
      "<body>",
      "<h1>Pemberdax Recovery Kit</h1>",
      "<p>Guarde este documento em um local seguro. O servidor nao consegue recuperar sua master password, Secret "
      "Key ou conteudo do cofre.</p>",
      "<dl>",
      "<dt>Email</dt><dd>" + escape_html_text(email) + "</dd>",
      "<dt>Servidor</dt><dd>" + escape_html_text(server_url) + "</dd>",
      "<dt>Secret Key</dt><dd>" + escape_html_text(secret_key) + "</dd>",
      password_row,
      "</dl>",
      "<div class=\"warning\">Se outra pessoa tiver este kit e sua master password, ela podera acessar seu "
      "cofre.</div>",
      "</body>",
      "</html>",
  };
  std::string doc;
  for (const std::string& line : lines) {
    if (!doc.empty()) doc += '\n';
    doc += line;
  }
  return doc;
}

Result<void> export_recovery_kit_cmd(const std::filesystem::path& path, std::string_view email,
                                     std::string_view secret_key, std::string_view server_url, bool include_password,
                                     std::optional<std::string_view> password, bool overwrite) {
  std::optional<std::string_view> row;
  if (include_password) row = password.value_or(std::string_view());
  SecretString doc(recovery_kit_document(email, server_url, secret_key, row));
  const std::string_view piece = doc.view();
  return storage::write_chosen_file(path, std::span(&piece, 1), overwrite,
                                    storage::posix_file_layer(storage::OsErrorText::description), system_random());
}

}  // namespace pemberdax::account
