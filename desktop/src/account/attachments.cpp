/*
 * Moves file attachments between disk and the cloud blob store encrypted and keeps their
 * references in the vault. The upload, download and delete commands copy what they need under the
 * session lock, release it for disk and network work, then lock again and check the session before
 * their last step. Blob bodies stream between a file descriptor and libcurl in blob_request, while
 * the calls around them go through the API client. An upload writes its reference last and a
 * delete removes the blob first, so a break between them ends in a clean-up delete or a remembered
 * id.
 */
#include "pemberdax/account/attachments.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "pemberdax/account/background_sync.hpp"
#include "pemberdax/account/cloud_client.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/crypto/attachment.hpp"
#include "pemberdax/crypto/stream.hpp"
#include "pemberdax/http/curl.hpp"
#include "pemberdax/http/url.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/session/queries.hpp"
#include "pemberdax/session/snapshot.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_file.hpp"
#include "temp_files.hpp"

namespace pemberdax::account {

using detail::os_error;
using detail::os_failure;
using detail::TempFile;
using storage::FileHandle;

namespace {

class FdReader final : public crypto::ByteReader {
 public:
  explicit FdReader(int fd) noexcept : fd_(fd) {}
  // Fills the whole span unless the file ends, so a short count means end of file and 0 for a
  // non-empty span means nothing was left. open_attachment leans on both: the magic test gets as
  // many bytes as exist, and the loop for the older format stops at 0.
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd_, out.data() + got, out.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_failure("", errno, storage::FileAccess::reading);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

 private:
  int fd_;
};

class FdWriter final : public crypto::ByteWriter {
 public:
  explicit FdWriter(int fd) noexcept : fd_(fd) {}
  Result<void> write(std::span<const std::uint8_t> data) override {
    return detail::write_all(fd_, data.data(), data.size());
  }

 private:
  int fd_;
};

// ---- the blob store's HTTP client: its own handle, streamed bodies ----

struct Transfer {
  int fd = -1;
  // Set by a callback when the local file fails. libcurl can only be told to stop, so the reason
  // travels here and blob_request reads it before curl's own result code.
  std::optional<Error> io_error;
  CURL* curl = nullptr;
};

// Gives libcurl the next piece of the file. A short read is fine, since libcurl calls again; 0 at
// end of file ends the body; CURL_READFUNC_ABORT stops the transfer after the error is stored.
std::size_t read_body(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  for (;;) {
    const ssize_t got = ::read(t->fd, buf, size * n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) {
      t->io_error = os_error(errno, storage::FileAccess::reading);
      return CURL_READFUNC_ABORT;
    }
  }
}

// Writes a piece of the answer to the output file if the status is 2xx. Any count other than size
// * n makes libcurl fail the transfer, so an ignored error page still reports its full size and
// only a failed write returns 0.
std::size_t write_body(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return size * n;  // an error page is not kept
  if (auto r = detail::write_all(t->fd, buf, size * n); !r) {
    t->io_error = r.error();
    return 0;
  }
  return size * n;
}

struct BlobTexts {
  std::string_view status_prefix;
  std::string_view transport_prefix;
  std::string_view io_prefix;
};

// Runs one transfer to its end and blocks meanwhile. For an upload, fd is read and size is
// announced as the body length; for a download, fd is written and size is not used. A failed
// download may leave part of a body in fd, so the caller must not use the file unless this
// succeeds.
Result<void> blob_request(bool upload, std::string_view url, std::string_view token, int fd, std::uint64_t size,
                          const BlobOptions& options, const BlobTexts& texts) {
  if (auto parsed = http::parse_web_url(url); !parsed) {
    const std::string why = parsed.error().refusal == http::UrlRefusal::plain_http_not_loopback
                                ? "https required"
                                : (parsed.error().detail.empty() ? "malformed" : parsed.error().detail);
    return fail(std::string(kBlobAddressRefused) + why, ErrorKind::invalid_input);
  }
  http::EasyHandle curl(curl_easy_init());
  if (!curl) return fail(std::string(texts.transport_prefix) + "out of memory", ErrorKind::transport);
  http::HeaderList headers;
  SecretString auth("Authorization: QuarnBlob ");
  auth.append(token);
  // The empty Expect header stops libcurl from asking for a 100 Continue and waiting for it before
  // it sends a large body.
  if (!headers.append(auth.data()) || !headers.append("Expect:") ||
      (upload && !headers.append("Content-Type: application/octet-stream")))
    return fail(std::string(texts.transport_prefix) + "out of memory", ErrorKind::transport);
  const std::string url_text(url);
  http::ErrorBuffer errors{};
  http::RequestSetup setup;
  setup.url = url_text.c_str();
  // Only fills the field: CURLOPT_TIMEOUT_MS is set to 0 further down, which lifts the limit on
  // total time.
  setup.timeout = std::chrono::milliseconds(1);
  setup.ca_file = &options.ca_file;
  setup.headers = headers.get();
  setup.error_buffer = &errors;
  Transfer t{fd, std::nullopt, curl.get()};
  CURLcode rc = http::set_request_options(curl.get(), setup);
  // Sets one option unless an earlier one failed, so rc keeps the first error. The time limits are
  // raised to at least 1 because 0 would mean libcurl's default for connecting and no stall check
  // at all; a stall limit of 500 ms casts to 0 seconds and becomes 1, and 2500 ms becomes 2.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl.get(), opt, value);
  };
  set(CURLOPT_TIMEOUT_MS, 0L);  // large blobs: bounded by the stall limit instead
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, options.connect_timeout.count())));
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(
                                  1, std::chrono::duration_cast<std::chrono::seconds>(options.stall_timeout).count())));
  // An upload still receives an answer body. It is swallowed here, as libcurl would otherwise
  // print it to standard output.
  if (upload) {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    set(CURLOPT_READFUNCTION, &read_body);
    set(CURLOPT_READDATA, &t);
    set(
        CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
  } else {
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_WRITEFUNCTION, &write_body);
    set(CURLOPT_WRITEDATA, &t);
  }
  if (rc != CURLE_OK)
    return fail(std::string(texts.transport_prefix) + http::failure_text(errors, rc), ErrorKind::transport);
  rc = curl_easy_perform(curl.get());
  // The local error goes first. A callback that stops the transfer also makes curl return an error
  // code, which would pass a full disk off as a network failure.
  if (t.io_error) return std::unexpected(t.io_error->prefixed(texts.io_prefix));
  if (rc != CURLE_OK)
    return fail(std::string(texts.transport_prefix) + http::failure_text(errors, rc), ErrorKind::transport);
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299)
    return fail(fmt::format("{}{}", texts.status_prefix, status), ErrorKind::http_status, static_cast<int>(status));
  return {};
}

BlobOptions blob_options(const CloudAccount& account) {
  return {account.options().blob_connect_timeout, account.options().blob_stall_timeout, account.options().blob_ca_file};
}

struct CloudCopy {
  SecretString token;
  std::string server_url;
};

Result<CloudCopy> require_cloud_attachment_session(const session::SessionState& s) {
  if (!s.access_token) return fail(std::string(kCloudNotAuthenticated), ErrorKind::not_authenticated);
  if (!s.server_url) return fail(std::string(kCloudServerNotConfigured), ErrorKind::not_authenticated);
  return CloudCopy{*s.access_token, *s.server_url};
}

cloud::ApiClient client_of(CloudAccount& account, const CloudCopy& c) {
  cloud::ApiClient client = account.services().make_client(c.server_url);
  client.set_access_token(c.token.view());
  return client;
}

// The pointer leads into the vault's own list, so it holds only while the session lock is held and
// the list is not changed. Entries marked deleted count as missing.
const model::VaultEntry* live_entry(const model::Vault& v, std::string_view id) {
  for (const auto& e : v.entries)
    if (e.id == id && !e.deleted_at) return &e;
  return nullptr;
}

const model::AttachmentRef* live_ref(const model::Vault& v, std::string_view id) {
  for (const auto& r : v.attachment_refs)
    if (r.id == id && !r.deleted_at) return &r;
  return nullptr;
}

// Names no file itself: create_beside puts the temporary file next to this path. Only ciphertext
// is written there, so the shared temp folder holds no plaintext of the attachment.
std::filesystem::path upload_staging_name() {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  return folder / "quarn-attachment-upload";
}

// No plaintext and no new reference once the vault was locked meanwhile.
constexpr auto kVaultStillOpen = session::SameSession::plaintext_only().with_vault_open();

}  // namespace

std::string guess_attachment_content_type(std::string_view file_name) {
  std::string lower(file_name);
  ascii_lower_in_place(lower);
  if (lower.size() > 3) {
    if (lower.ends_with(".pdf")) return "application/pdf";
    if (lower.ends_with(".png")) return "image/png";
    if (lower.ends_with(".jpg") || lower.ends_with(".jpeg")) return "image/jpeg";
    if (lower.ends_with(".txt")) return "text/plain";
  }
  return "application/octet-stream";
}

// Sends the file as it is; it must already be encrypted. O_NOFOLLOW refuses a path whose last part
// is a symbolic link, and the size comes from the open descriptor, so it belongs to the same file
// that is sent.
Result<void> upload_attachment_blob(std::string_view upload_url, std::string_view upload_token,
                                    const std::filesystem::path& encrypted_path, const BlobOptions& options) {
  FileHandle in(::open(encrypted_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.fd() < 0) return os_failure("Falha ao abrir anexo criptografado: ", errno, storage::FileAccess::reading);
  struct stat st {};
  if (::fstat(in.fd(), &st) != 0)
    return os_failure("Falha ao abrir anexo criptografado: ", errno, storage::FileAccess::reading);
  return blob_request(true, upload_url, upload_token, in.fd(), static_cast<std::uint64_t>(st.st_size), options,
                      {"Upload do anexo falhou com status ",
                       "Falha ao enviar anexo criptografado: ", "Falha ao ler anexo criptografado: "});
}

Result<void> transfer_attachment_blob(std::string_view download_url, std::string_view download_token, int out_fd,
                                      const BlobOptions& options) {
  return blob_request(false, download_url, download_token, out_fd, 0, options,
                      {"Download do anexo falhou com status ",
                       "Falha ao baixar anexo criptografado: ", "Falha ao gravar anexo criptografado: "});
}

// Decrypts into a temporary file beside the destination and publishes it only once all of it is
// written, so a wrong key or a damaged blob leaves nothing new at the destination path. The format
// is read from the first bytes; nonce matters for the older one only, as the chunked branch does
// not pass it on.
Result<void> open_attachment(const std::filesystem::path& ciphertext_path, const std::filesystem::path& destination,
                             std::string_view nonce, std::string_view key_material, RandomSource& random) {
  FileHandle in(::open(ciphertext_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.fd() < 0) return os_failure("Falha ao abrir anexo criptografado: ", errno, storage::FileAccess::reading);
  std::uint8_t magic[4] = {};
  FdReader reader(in.fd());
  auto got = reader.read(magic);
  if (!got) return std::unexpected(got.error().prefixed("Falha ao ler cabecalho do anexo: "));
  const bool v2 = crypto::is_attachment_v2(std::span<const std::uint8_t>(magic, *got));
  // The magic bytes were consumed by the test, and both decryption branches need the file from its
  // start.
  if (::lseek(in.fd(), 0, SEEK_SET) != 0)
    return os_failure("Falha ao reposicionar anexo criptografado: ", errno, storage::FileAccess::reading);
  auto made = TempFile::create_beside(destination, "download", random);
  if (!made) return std::unexpected(made.error().prefixed("Falha ao criar arquivo temporario descriptografado: "));
  TempFile plain = std::move(*made);
  FdWriter writer(plain.fd());
  if (v2) {
    PDX_TRY_VOID(crypto::decrypt_attachment_file(reader, key_material, writer));
  } else {
    // decrypt_attachment wants the ciphertext in one piece, so it is gathered in memory; the limit
    // below keeps a huge file from filling it.
    crypto::Bytes blob;
    std::uint8_t buf[65536];
    for (;;) {
      auto n = reader.read(buf);
      if (!n) return std::unexpected(n.error().prefixed("Falha ao ler anexo criptografado: "));
      if (*n == 0) break;
      if (blob.size() + *n > crypto::kAttachmentV1MaxSize + 64)
        return fail("Falha ao ler anexo criptografado: too large", ErrorKind::too_large);
      blob.insert(blob.end(), buf, buf + *n);
    }
    crypto::SecretBytes plaintext = PDX_TRY(crypto::decrypt_attachment(blob, nonce, key_material));
    if (auto w = writer.write(plaintext); !w)
      return std::unexpected(w.error().prefixed("Falha ao gravar arquivo descriptografado: "));
  }
  if (auto p = plain.publish(destination); !p)
    return std::unexpected(p.error().prefixed("Falha ao publicar arquivo descriptografado: "));
  return {};
}

namespace {

// The reference to a stored blob, once the vault is still the one the
// upload began with.
Result<model::AttachmentRef> reference_uploaded_blob(CloudAccount& account, const session::SessionSnapshot& snap,
                                                     std::string_view entry_id, const std::string& name,
                                                     std::uint64_t size, const std::string& storage_key,
                                                     const std::string& attachment_id, const std::string& nonce,
                                                     const crypto::AttachmentKey& key) {
  const session::SessionServices& sv = account.services();
  model::AttachmentRef ref;
  {
    session::SessionGuard g = PDX_TRY(session::relock_unchanged(account.session(), snap,
                                                                session::SameSession::generations().with_vault_open(),
                                                                session::kVaultNotOpen, ErrorKind::locked));
    session::SessionState& s = g.state();
    const model::VaultEntry* entry = live_entry(*s.vault, entry_id);
    // The entry is looked up again because it may have been deleted during the upload, when no
    // lock was held.
    if (!entry) return fail(std::string(kEntryNotFound), ErrorKind::not_found);
    ref = storage::new_attachment_ref(entry->id, entry->vault_id, name, guess_attachment_content_type(name), size,
                                      storage_key, nonce, crypto::encode_attachment_key(key), {sv.clock, sv.random});
    // The reference takes the server's id, because download and delete send the reference's id to
    // the server as the attachment id.
    ref.id = attachment_id;
    ref.extra_fields.insert_or_assign("cipher_format", json::Value("v2-chunked"));
    PDX_TRY_VOID(session::commit_change(g, [&](model::Vault& v) -> Result<void> {
      v.attachment_refs.push_back(ref);
      return {};
    }));
  }
  return ref;
}

}  // namespace

// Encrypts into a staging file, asks the server for an upload of that exact size, sends the file,
// confirms it and then writes the reference. The order keeps the vault from naming a blob that the
// server has not confirmed.
Result<model::AttachmentRef> upload_entry_attachment_cmd(CloudAccount& account, std::string_view entry_id,
                                                         const std::filesystem::path& file_path) {
  const session::SessionServices& sv = account.services();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file_path, ec)) return fail(std::string(kFileMissing), ErrorKind::not_found);
  const std::string name = file_path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return fail(std::string(kBadFileName), ErrorKind::invalid_input);

  // The vault and the entry are checked before any blob is stored.
  CloudCopy cloud_copy;
  session::SessionSnapshot snap;
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    const session::SessionState& s = g.state();
    if (!s.unlocked()) return session::fail_locked(session::kVaultNotOpen);
    if (!live_entry(*s.vault, entry_id)) return fail(std::string(kEntryNotFound), ErrorKind::not_found);
    cloud_copy = PDX_TRY(require_cloud_attachment_session(s));
    snap = session::SessionSnapshot::of(s);
  }

  FileHandle source(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.fd() < 0) return os_failure("Falha ao ler arquivo: ", errno, storage::FileAccess::reading);
  struct stat st {};
  if (::fstat(source.fd(), &st) != 0) return os_failure("Falha ao ler arquivo: ", errno, storage::FileAccess::reading);
  if (st.st_size == 0) return fail(std::string(kEmptyFile), ErrorKind::invalid_input);
  crypto::AttachmentKey key = crypto::generate_attachment_key(sv.random);

  auto made = TempFile::create_beside(upload_staging_name(), "upload", sv.random);
  if (!made) return std::unexpected(made.error().prefixed("Falha ao criar arquivo temporario de upload: "));
  TempFile staged = std::move(*made);
  FdReader in(source.fd());
  FdWriter out(staged.fd());
  const std::string nonce = PDX_TRY(crypto::encrypt_attachment_file(
      in, static_cast<std::uint64_t>(st.st_size), key, crypto::kAttachmentUploadChunkSize, out, sv.random));
  struct stat enc {};
  // The server is told the size of the ciphertext, so the staged file is measured. The same figure
  // goes to init, to confirm and into the reference.
  if (::fstat(staged.fd(), &enc) != 0)
    return os_failure("Falha ao medir anexo criptografado: ", errno, storage::FileAccess::reading);
  PDX_TRY_VOID(staged.sync_and_close());
  source.close();
  const auto size = static_cast<std::uint64_t>(enc.st_size);

  cloud::ApiClient client = client_of(account, cloud_copy);
  cloud::InitAttachmentUploadResponse init = PDX_TRY(client.api_init_attachment_upload(size));
  // One lambda gathers the steps after the init call, so that a failure in any of them ends in
  // stored and reaches the single clean-up below. An early return from the command itself would
  // skip it.
  Result<model::AttachmentRef> stored = [&]() -> Result<model::AttachmentRef> {
    PDX_TRY_VOID(
        upload_attachment_blob(init.upload_url, init.upload_token.view(), staged.path(), blob_options(account)));
    PDX_TRY_VOID(client.api_confirm_attachment_upload(init.attachment_id, init.storage_key, size));
    staged.discard();
    if (account.options().at_seam) account.options().at_seam(Seam::attachment_stored);
    return reference_uploaded_blob(account, snap, entry_id, name, size, init.storage_key, init.attachment_id, nonce,
                                   key);
  }();
  // A blob no reference names would count against the quota for ever: it
  // is deleted again, best effort (the server may be out of reach now).
  if (!stored) (void)client.api_delete_attachment(init.attachment_id);
  if (stored) account.session().schedule_background_sync();
  return stored;
}

// Fetches the ciphertext into a temporary file next to the destination, then decrypts that file.
// The key and nonce come from the reference, and a reference without a key is refused before the
// server is asked.
Result<void> download_entry_attachment_cmd(CloudAccount& account, std::string_view attachment_id,
                                           const std::filesystem::path& destination_path) {
  const session::SessionServices& sv = account.services();
  CloudCopy cloud_copy;
  std::string nonce;
  SecretString key_material;
  session::SessionSnapshot snap;
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    const session::SessionState& s = g.state();
    if (!s.vault) return session::fail_locked(session::kVaultNotOpen);
    const model::AttachmentRef* ref = live_ref(*s.vault, attachment_id);
    if (!ref) return fail(std::string(kAttachmentNotFound), ErrorKind::not_found);
    if (!ref->encryption_key_material) return fail(std::string(kAttachmentKeyMissing), ErrorKind::not_found);
    // Copied, since ref points into the vault and must not be used once the lock is released.
    nonce = ref->encryption_nonce;
    key_material.assign(*ref->encryption_key_material);
    cloud_copy = PDX_TRY(require_cloud_attachment_session(s));
    snap = session::SessionSnapshot::of(s);
  }
  cloud::ApiClient client = client_of(account, cloud_copy);
  cloud::InitAttachmentDownloadResponse init = PDX_TRY(client.api_init_attachment_download(attachment_id));
  auto made = TempFile::create_beside(destination_path, "download-ciphertext", sv.random);
  if (!made) return std::unexpected(made.error().prefixed("Falha ao criar arquivo temporario criptografado: "));
  TempFile ciphertext = std::move(*made);
  PDX_TRY_VOID(
      transfer_attachment_blob(init.download_url, init.download_token.view(), ciphertext.fd(), blob_options(account)));
  PDX_TRY_VOID(ciphertext.sync_and_close());
  {
    // No plaintext appears after the vault was locked.
    PDX_TRY_VOID(
        session::relock_unchanged(account.session(), snap, kVaultStillOpen, session::kVaultNotOpen, ErrorKind::locked));
  }
  return open_attachment(ciphertext.path(), destination_path, nonce, key_material.view(), sv.random);
}

namespace {

// The local step of a delete whose blob is gone: the reference is marked
// deleted in the vault open at `path`. When that vault is not open (a lock
// came between the steps) or the commit fails, the session keeps the id and
// the next unlock of that vault finishes it.
Result<void> forget_deleted_blob(CloudAccount& account, const std::filesystem::path& path,
                                 std::string_view attachment_id) {
  session::SessionGuard g = PDX_TRY(account.session().lock());
  session::SessionState& s = g.state();
  const session::UnfinishedAttachmentDelete unfinished{path, std::string(attachment_id)};
  // Taken off first and put back only on failure, so a repeated attempt for the same blob leaves
  // one entry and not two.
  std::erase(s.unfinished_attachment_deletes, unfinished);
  const auto keep_for_next_unlock = [&](Error e) -> Result<void> {
    s.unfinished_attachment_deletes.push_back(unfinished);
    return std::unexpected(std::move(e));
  };
  // A different open vault counts as a lock: the id belongs to the vault at path and must not be
  // looked for in this one.
  if (!s.unlocked() || !s.vault_path || *s.vault_path != path)
    return keep_for_next_unlock(Error(std::string(session::kVaultNotOpen), ErrorKind::locked));
  const DateTime now = account.services().clock.now();
  Result<void> committed = session::commit_change(g, [&](model::Vault& v) -> Result<void> {
    for (auto& r : v.attachment_refs)
      if (r.id == attachment_id && !r.deleted_at) {
        storage::tombstone_attachment_ref(r, now);
        return {};
      }
    return fail(std::string(kAttachmentNotFound), ErrorKind::not_found);
  });
  // not_found means there is no live reference left to mark, so there is nothing to keep for the
  // next unlock. The error still goes to the caller.
  if (!committed && committed.error().kind() != ErrorKind::not_found)
    return keep_for_next_unlock(std::move(committed).error());
  return committed;
}

}  // namespace

// Removes the blob on the server first and marks the reference afterwards. The other order could
// leave a stored blob that no reference names; this one can leave a reference without a blob,
// which forget_deleted_blob remembers and a repeated delete accepts through the 404 case.
Result<void> delete_entry_attachment_cmd(CloudAccount& account, std::string_view attachment_id) {
  const session::SessionServices& sv = account.services();
  CloudCopy cloud_copy;
  std::filesystem::path path;
  {
    // The reference and what the commit will need are checked first.
    session::SessionGuard g = PDX_TRY(account.session().lock());
    const session::SessionState& s = g.state();
    cloud_copy = PDX_TRY(require_cloud_attachment_session(s));
    if (!s.vault) return session::fail_locked(session::kVaultNotOpen);
    if (!live_ref(*s.vault, attachment_id)) return fail(std::string(kAttachmentNotFound), ErrorKind::not_found);
    if (!s.vault_path) return session::fail_locked(session::kVaultNotOpen);
    if (!s.vault_container) return session::fail_locked(session::kContainerNotLoaded);
    if (!s.vault_key) return session::fail_locked(session::kKeyNotLoaded);
    // The blob cannot be brought back once it is deleted, so a vault file changed from outside
    // stops the command before the server is asked.
    Result<bool> same = storage::vault_file_unchanged(*s.vault_path, *s.vault_container, {sv.files, sv.random});
    if (!same) return std::unexpected(std::move(same).error());
    if (!*same) return fail(std::string(storage::kChangedOnDiskMessage), ErrorKind::changed_on_disk);
    path = *s.vault_path;
  }
  cloud::ApiClient client = client_of(account, cloud_copy);
  // A blob already gone (a delete whose local step a lock cut off) leaves
  // only the reference to remove.
  if (Result<void> removed = client.api_delete_attachment(attachment_id);
      !removed && !(removed.error().kind() == ErrorKind::http_status && removed.error().status() == 404))
    return removed;
  if (account.options().at_seam) account.options().at_seam(Seam::attachment_removed);
  PDX_TRY_VOID(forget_deleted_blob(account, path, attachment_id));
  account.session().schedule_background_sync();
  return {};
}

// The guard's block ends before the request. The vault may be locked, as only the sign-in data is
// read.
Result<cloud::AttachmentQuotaResponse> get_attachment_quota_cmd(CloudAccount& account) {
  CloudCopy cloud_copy;
  {
    session::SessionGuard g = PDX_TRY(account.session().lock());
    cloud_copy = PDX_TRY(require_cloud_attachment_session(g.state()));
  }
  cloud::ApiClient client = client_of(account, cloud_copy);
  return client.api_attachment_quota();
}

// Works from memory without the server. The result is built while the guard is alive, as the list
// belongs to the session.
Result<std::vector<model::AttachmentRef>> list_entry_attachments_cmd(CloudAccount& account, std::string_view entry_id) {
  session::SessionGuard g = PDX_TRY(account.session().lock());
  if (!g->vault) return session::fail_locked(session::kVaultNotOpen);
  return session::collect_entry_attachments(g->vault->attachment_refs, entry_id);
}

}  // namespace pemberdax::account
