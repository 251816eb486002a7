// Entry attachments: the file is encrypted here into the chunked format,
// its ciphertext goes to the blob store the cloud service names, and the
// vault keeps the reference with the key. Every command holds the session
// from its first step to its last, transfers included.

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "operations.hpp"
#include "pemberdax/crypto/attachment.hpp"
#include "pemberdax/crypto/stream.hpp"
#include "pemberdax/forms/vault_view.hpp"
#include "pemberdax/http/curl.hpp"
#include "pemberdax/http/url.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/session/queries.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/storage/records.hpp"

namespace pemberdax::commands::ops {

namespace fs = std::filesystem;

namespace {

// Failures with this text carry no explicit ErrorKind, while the two cloud texts below are always
// paired with not_authenticated.
constexpr std::string_view kCofreBloqueado = "Cofre bloqueado";
constexpr std::string_view kNoCloudAccount = "Conta na nuvem nao autenticada";
constexpr std::string_view kNoCloudServer = "Servidor da nuvem nao configurado";
// Blob transfers of large files take long; this only stops one that hangs.
constexpr std::chrono::minutes kBlobTimeout{30};

// Lets unique_ptr own a C file. A failed fopen gives a null pointer, for which unique_ptr skips
// the deleter. The result of fclose is dropped, so code that writes must call fflush and check it
// before the handle goes, or a late write error passes unnoticed.
struct FileClose {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// The default argument is evaluated at each call, so errno is read at that moment; call this
// before anything else can change it. Pass a code explicitly when it was saved earlier, as
// get_blob does with its write error. For example, ENOENT gives the system's text for a missing
// file.
std::string os_error(int err = errno) { return std::error_code(err, std::generic_category()).message(); }

// Removes a file when the scope ends, unless released.
struct RemoveOnExit {
  fs::path path;
  // Cleared once the file has been renamed away, so that the destructor leaves that path alone.
  bool armed = true;
  ~RemoveOnExit() {
    if (!armed) return;
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing during an early return. A file
    // that was never created is no error, so a guard may be set up before fopen.
    fs::remove(path, ec);
  }
};

// Builds a client for the session's server that carries its access token. It takes the guard
// rather than the session, so the caller must already hold the lock. It does not ask whether the
// vault is unlocked: being signed in is enough, which is why the quota command works with a locked
// vault.
Result<cloud::ApiClient> attachment_client(session::SessionGuard& g) {
  const session::SessionState& s = g.state();
  if (!s.access_token) return fail(std::string(kNoCloudAccount), ErrorKind::not_authenticated);
  if (!s.server_url) return fail(std::string(kNoCloudServer), ErrorKind::not_authenticated);
  cloud::ApiClient client = g.session().services().make_client(*s.server_url);
  client.set_access_token(s.access_token->view());
  return client;
}

// Builds a name from a label and the current time in nanoseconds, for example
// quarn-attachment-upload-1700000000000000000. Nothing is created here. The folder defaults to the
// system's temporary one; open_attachment passes the destination's folder instead, because its
// result must be renamed within one file system.
Result<fs::path> temp_path(std::string_view label, const fs::path& folder = fs::temp_directory_path()) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return fail("Falha ao gerar caminho temporario: clock before 1970", ErrorKind::io);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return folder / fmt::format("quarn-attachment-{}-{}", label, nanos);
}

// The blob store's address comes from the cloud service: it is held to the
// same rule as the service's own (https, or http to loopback).
Result<void> check_blob_url(std::string_view url, std::string_view failure_prefix) {
  // The parser's own error is replaced by a fixed text behind the caller's prefix, so upload and
  // download failures read differently. Both transfers call this before they put the blob token in
  // a header.
  if (auto parsed = http::parse_web_url(url); !parsed)
    return fail(fmt::format("{}blob address refused", failure_prefix), ErrorKind::invalid_input);
  return {};
}

// The state of one request. libcurl keeps pointers to the header list and the error buffer, so
// they live beside the handle and must last until the transfer is over. The status stays 0 until a
// response code is read.
struct Transfer {
  http::EasyHandle curl{curl_easy_init()};
  http::HeaderList headers;
  http::ErrorBuffer error{};
  long status = 0;
};

// PUT of the file at `path`, streamed as it is read.
Result<void> put_blob(const std::string& url, std::string_view token, const fs::path& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return fail("Falha ao abrir anexo criptografado: " + os_error(), ErrorKind::io);
  std::error_code ec;
  // The length is announced to the server before the body is sent, so it is measured first. The
  // file must be complete and closed by its writer, or the announced length would be too small.
  const auto size = fs::file_size(path, ec);
  if (ec) return fail("Falha ao abrir anexo criptografado: " + ec.message(), ErrorKind::io);
  PDX_TRY_VOID(check_blob_url(url, "Falha ao enviar anexo criptografado: "));
  Transfer t;
  if (!t.curl) return fail("Falha ao enviar anexo criptografado: out of memory", ErrorKind::transport);
  // The header line is built in a SecretString because it contains the blob token. This is the
  // blob store's own token, not the session's access token.
  SecretString auth("Authorization: QuarnBlob ");
  auth.append(token);
  t.headers.append("Content-Type: application/octet-stream");
  t.headers.append(auth.view().data());
  http::RequestSetup setup;
  setup.url = url.c_str();
  setup.timeout = kBlobTimeout;
  setup.headers = t.headers.get();
  setup.error_buffer = &t.error;
  // Gives the response body somewhere to go; nothing here reads it, as the status alone decides
  // the outcome.
  http::BodySink sink(64 * 1024);
  setup.sink = &sink;
  CURLcode rc = http::set_request_options(t.curl.get(), setup);
  // Each option is set only if everything before it succeeded, so one check after the transfer
  // covers setup and transfer alike. UPLOAD makes the request a PUT. With no read callback set
  // here, libcurl's default one reads from the FILE given as READDATA.
  if (rc == CURLE_OK) rc = curl_easy_setopt(t.curl.get(), CURLOPT_UPLOAD, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(t.curl.get(), CURLOPT_READDATA, f.get());
  if (rc == CURLE_OK) rc = curl_easy_setopt(t.curl.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  if (rc == CURLE_OK) rc = curl_easy_perform(t.curl.get());
  if (rc != CURLE_OK) return fail("Falha ao enviar anexo criptografado: " + http::failure_text(t.error, rc), ErrorKind::transport);
  // A completed transfer is not yet a success: libcurl can return CURLE_OK for an error answer
  // too. Only 200 to 299 passes, so 204 succeeds while 302 and 404 fail with their status
  // attached.
  curl_easy_getinfo(t.curl.get(), CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status < 200 || t.status > 299)
    return fail(fmt::format("Upload do anexo falhou com status {}", t.status), ErrorKind::http_status,
                static_cast<int>(t.status));
  return {};
}

// GET of the blob into a new file at `path`.
Result<void> get_blob(const std::string& url, std::string_view token, const fs::path& path) {
  PDX_TRY_VOID(check_blob_url(url, "Falha ao baixar anexo criptografado: "));
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) return fail("Falha ao criar arquivo temporario criptografado: " + os_error(), ErrorKind::io);
  Transfer t;
  if (!t.curl) return fail("Falha ao baixar anexo criptografado: out of memory", ErrorKind::transport);
  SecretString auth("Authorization: QuarnBlob ");
  auth.append(token);
  t.headers.append(auth.view().data());
  http::RequestSetup setup;
  setup.url = url.c_str();
  setup.timeout = kBlobTimeout;
  setup.headers = t.headers.get();
  setup.error_buffer = &t.error;
  // The shared options go first and the write callback is set after them, so the callback chosen
  // here is the one in force during the transfer.
  CURLcode rc = http::set_request_options(t.curl.get(), setup);
  // The body goes to the file as it arrives; a short write stops curl.
  struct Sink {
    std::FILE* f;
    // Stays 0 unless a write falls short; the callback cannot return an error code itself, so it
    // leaves it here.
    int err = 0;
  } sink{f.get()};
  // The plus sign turns the lambda into a plain function pointer. curl_easy_setopt is variadic and
  // would otherwise receive the lambda object itself. For the same reason the lambda captures
  // nothing and gets its state through the user pointer.
  auto write = +[](char* d, std::size_t s, std::size_t n, void* u) -> std::size_t {
    auto* k = static_cast<Sink*>(u);
    const std::size_t w = std::fwrite(d, 1, s * n, k->f);
    // errno is saved at once, because libcurl may change it before the transfer returns. Returning
    // fewer bytes than offered, say 4096 of 16384, makes libcurl stop with a write error.
    if (w != s * n) k->err = errno;
    return w;
  };
  if (rc == CURLE_OK) rc = curl_easy_setopt(t.curl.get(), CURLOPT_WRITEFUNCTION, write);
  if (rc == CURLE_OK) rc = curl_easy_setopt(t.curl.get(), CURLOPT_WRITEDATA, &sink);
  if (rc == CURLE_OK) rc = curl_easy_perform(t.curl.get());
  // Checked before the curl result: a short write also makes the transfer fail, and the curl
  // message would hide the real cause, such as a full disk.
  if (sink.err != 0) return fail("Falha ao gravar anexo criptografado: " + os_error(sink.err), ErrorKind::io);
  if (rc != CURLE_OK) return fail("Falha ao baixar anexo criptografado: " + http::failure_text(t.error, rc), ErrorKind::transport);
  curl_easy_getinfo(t.curl.get(), CURLINFO_RESPONSE_CODE, &t.status);
  // By now an error answer's body is already in the file. Failing here keeps the caller from
  // decrypting it, and the caller's cleanup removes the file.
  if (t.status < 200 || t.status > 299)
    return fail(fmt::format("Download do anexo falhou com status {}", t.status), ErrorKind::http_status,
                static_cast<int>(t.status));
  // fwrite may only have filled the buffer, so a full disk can first show up here. The caller
  // opens the file again by its path and needs all the bytes to be there.
  if (std::fflush(f.get()) != 0) return fail("Falha ao gravar anexo criptografado: " + os_error(), ErrorKind::io);
  return {};
}

// Decrypts the downloaded copy into a temporary file beside the destination
// and renames it over the destination: the destination only ever holds the
// old file or the whole new one, and no plaintext passes through the shared
// temporary folder.
Result<void> open_attachment(const fs::path& encrypted, const fs::path& destination, std::string_view nonce,
                             std::string_view key_material) {
  File in(std::fopen(encrypted.c_str(), "rb"));
  if (!in) return fail("Falha ao abrir anexo criptografado: " + os_error(), ErrorKind::io);
  std::uint8_t head[4] = {};
  // The first four bytes tell the chunked format from the older single-block one. A shorter file
  // is not an error in itself: the test below gets just the bytes that were read, and only a real
  // read error stops here.
  const std::size_t got = std::fread(head, 1, sizeof head, in.get());
  if (got < sizeof head && std::ferror(in.get())) return fail("Falha ao ler cabecalho do anexo: " + os_error(), ErrorKind::io);
  // Both branches read the file from its start, header included, so the four bytes must be given
  // back.
  if (std::fseek(in.get(), 0, SEEK_SET) != 0)
    return fail("Falha ao reposicionar anexo criptografado: " + os_error(), ErrorKind::io);

  // A bare name such as report.pdf has no parent path, so the current folder is used. An empty
  // folder would not name the place explicitly.
  const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  const fs::path plain = PDX_TRY(temp_path("download", folder));
  // Declared before the output file, so on an early return the file is closed first and removed
  // after. This also clears away plaintext already written when a later chunk fails to decrypt.
  RemoveOnExit cleanup{plain};
  File out(std::fopen(plain.c_str(), "wb"));
  if (!out) return fail("Falha ao criar arquivo temporario descriptografado: " + os_error(), ErrorKind::io);

  // The chunked format is decrypted from file to file and takes no nonce from the reference. The
  // older format needs that nonce and is held in memory whole, both as ciphertext and as
  // plaintext.
  if (crypto::is_attachment_v2(std::span<const std::uint8_t>(head, got))) {
    crypto::FileReader reader(in.get());
    crypto::FileWriter writer(out.get());
    PDX_TRY_VOID(crypto::decrypt_attachment_file(reader, key_material, writer));
  } else {
    std::error_code ec;
    const auto size = fs::file_size(encrypted, ec);
    if (ec) return fail("Falha ao ler anexo criptografado: " + ec.message(), ErrorKind::io);
    std::vector<std::uint8_t> blob(size);
    if (size != 0 && std::fread(blob.data(), 1, size, in.get()) != size)
      return fail("Falha ao ler anexo criptografado: " + os_error(), ErrorKind::io);
    const crypto::SecretBytes clear = PDX_TRY(crypto::decrypt_attachment(blob, nonce, key_material));
    if (!clear.empty() && std::fwrite(clear.data(), 1, clear.size(), out.get()) != clear.size())
      return fail("Falha ao gravar arquivo descriptografado: " + os_error(), ErrorKind::io);
  }
  if (std::fflush(out.get()) != 0) return fail("Falha ao gravar arquivo descriptografado: " + os_error(), ErrorKind::io);
  // The file is flushed, checked and closed before the rename, so the destination name never
  // points to a file that is still being written.
  out.reset();
  std::error_code ec;
  fs::rename(plain, destination, ec);
  if (ec) return fail("Falha ao publicar arquivo descriptografado: " + ec.message(), ErrorKind::io);
  cleanup.armed = false;
  return {};
}

// Finds a reference by id and passes over deleted ones, so a deleted attachment looks the same as
// an unknown one. The pointer leads into the vault's own list: use it only under the session lock
// and before that list changes.
const model::AttachmentRef* live_ref(const model::Vault& v, std::string_view id) {
  for (const model::AttachmentRef& r : v.attachment_refs)
    if (r.id == id && !r.deleted_at) return &r;
  return nullptr;
}

}  // namespace

// Goes by the name's ending and never looks at the content. Only ASCII letters are lowered, so
// Scan.PDF gives application/pdf, and an unlisted ending such as .zip gives the general binary
// type.
std::string attachment_content_type(std::string_view file_name) {
  std::string lower(file_name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.size() > 3) {
    auto ends = [&](std::string_view s) { return lower.ends_with(s); };
    if (ends(".pdf")) return "application/pdf";
    if (ends(".png")) return "image/png";
    if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
    if (ends(".txt")) return "text/plain";
  }
  return "application/octet-stream";
}

// Encrypts to a temporary file, announces its size, sends it, confirms it, and only then records
// the reference. A failure in any cloud step therefore leaves the vault without a reference to a
// blob that was never confirmed.
Result<model::AttachmentRef> upload_entry_attachment(AppHandle&, Session& session, std::string entry_id,
                                                     std::string file_path) {
  const session::SessionServices& sv = session.services();
  model::AttachmentRef reply;
  {
    session::SessionGuard g = PDX_TRY(session.lock());
    const fs::path source(file_path);
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) return fail("Arquivo selecionado nao existe", ErrorKind::not_found);
    const std::string display_name = source.filename().string();
    // The name is stored in the vault as text, so one that is not valid UTF-8 is refused before
    // any work is done.
    if (display_name.empty() || !is_valid_utf8(display_name))
      return fail("Nome de arquivo invalido", ErrorKind::invalid_input);
    const crypto::AttachmentKey key = crypto::generate_attachment_key(sv.random);
    const auto size = fs::file_size(source, ec);
    if (ec) return fail("Falha ao ler arquivo: " + ec.message(), ErrorKind::io);
    if (size == 0) return fail("Arquivo vazio", ErrorKind::invalid_input);

    const fs::path encrypted = PDX_TRY(temp_path("upload"));
    // Removed whatever happens from here on (the encrypted copy is no use
    // to anyone once the command ends).
    RemoveOnExit cleanup{encrypted};
    std::string nonce;
    std::uint64_t ciphertext_size = 0;
    {
      File out(std::fopen(encrypted.c_str(), "wb"));
      if (!out) return fail("Falha ao criar arquivo temporario de upload: " + os_error(), ErrorKind::io);
      File in(std::fopen(source.c_str(), "rb"));
      if (!in) return fail("Falha ao ler arquivo: " + os_error(), ErrorKind::io);
      crypto::FileReader reader(in.get());
      crypto::FileWriter writer(out.get());
      nonce = PDX_TRY(crypto::encrypt_attachment_file(reader, size, key, crypto::kAttachmentUploadChunkSize, writer,
                                                      sv.random));
      // The size below is taken by path, so bytes still in the buffer would be missing from it.
      // That figure is used three times: to start the upload, to confirm it and in the stored
      // reference. The block then closes both files before put_blob opens the copy again.
      if (std::fflush(out.get()) != 0) return fail("Falha ao medir anexo criptografado: " + os_error(), ErrorKind::io);
      ciphertext_size = fs::file_size(encrypted, ec);
      if (ec) return fail("Falha ao medir anexo criptografado: " + ec.message(), ErrorKind::io);
    }

    cloud::ApiClient client = PDX_TRY(attachment_client(g));
    cloud::InitAttachmentUploadResponse init = PDX_TRY(client.api_init_attachment_upload(ciphertext_size));
    PDX_TRY_VOID(put_blob(init.upload_url, init.upload_token.view(), encrypted));
    PDX_TRY_VOID(client.api_confirm_attachment_upload(init.attachment_id, init.storage_key, ciphertext_size));

    // The copy is stored; the reference goes into the vault.
    if (!g->unlocked()) return fail(std::string(kCofreBloqueado));
    const model::VaultEntry* entry = nullptr;
    for (const model::VaultEntry& e : g->vault->entries)
      if (e.id == entry_id && !e.deleted_at) {
        entry = &e;
        break;
      }
    if (entry == nullptr) return fail("Entrada nao encontrada", ErrorKind::not_found);
    model::AttachmentRef ref = storage::new_attachment_ref(
        entry_id, entry->vault_id, display_name, attachment_content_type(display_name), ciphertext_size,
        init.storage_key, nonce, crypto::encode_attachment_key(key), {sv.clock, sv.random});
    // The service's id replaces the one the reference was created with. Download and delete send
    // this same id to the service and also look it up in the vault, so the two must match.
    ref.id = init.attachment_id;
    ref.extra_fields.insert_or_assign("cipher_format", json::Value("v2-chunked"));
    PDX_TRY_VOID(session::commit_change(g, [&](model::Vault& v) -> Result<void> {
      // Stores a copy, which keeps the key in the vault. The local one is moved into the reply
      // afterwards and blanked there.
      v.attachment_refs.push_back(ref);
      return {};
    }));
    reply = std::move(ref);
  }
  // Runs after the block that holds the guard, so the session lock has been released by then.
  session.schedule_background_sync();
  forms::blank_key_material(reply);
  return reply;
}

// The local checks come first, so a locked vault, an unknown id or a reference without its key
// fails before the service is contacted.
Result<void> download_entry_attachment(Session& session, std::string attachment_id, std::string destination_path) {
  session::SessionGuard g = PDX_TRY(session.lock());
  if (!g->unlocked()) return fail(std::string(kCofreBloqueado));
  const model::AttachmentRef* found = live_ref(*g->vault, attachment_id);
  if (found == nullptr) return fail("Anexo nao encontrado", ErrorKind::not_found);
  if (!found->encryption_key_material)
    return fail("Material de chave do anexo indisponivel", ErrorKind::not_found);
  // Copied out of the vault, so the nonce and key used after the transfer do not depend on a
  // pointer into its list.
  const model::AttachmentRef ref = *found;
  cloud::ApiClient client = PDX_TRY(attachment_client(g));
  cloud::InitAttachmentDownloadResponse init = PDX_TRY(client.api_init_attachment_download(attachment_id));
  const fs::path encrypted = PDX_TRY(temp_path("download-ciphertext"));
  RemoveOnExit cleanup{encrypted};
  PDX_TRY_VOID(get_blob(init.download_url, init.download_token.view(), encrypted));
  return open_attachment(encrypted, destination_path, ref.encryption_nonce, *ref.encryption_key_material);
}

Result<void> delete_entry_attachment(AppHandle&, Session& session, std::string attachment_id) {
  const session::SessionServices& sv = session.services();
  {
    session::SessionGuard g = PDX_TRY(session.lock());
    cloud::ApiClient client = PDX_TRY(attachment_client(g));
    // The service deletes first. If it refuses, the vault's reference stays untouched and the
    // command can be tried again.
    PDX_TRY_VOID(client.api_delete_attachment(attachment_id));
    if (!g->unlocked()) return fail(std::string(kCofreBloqueado));
    if (live_ref(*g->vault, attachment_id) == nullptr) return fail("Anexo nao encontrado", ErrorKind::not_found);
    PDX_TRY_VOID(session::commit_change(g, [&](model::Vault& v) -> Result<void> {
      for (model::AttachmentRef& r : v.attachment_refs)
        if (r.id == attachment_id && !r.deleted_at) {
          // The reference is marked and stays in the list. The lookups here skip it from then on
          // because they test its deletion time.
          storage::tombstone_attachment_ref(r, sv.clock.now());
          break;
        }
      return {};
    }));
  }
  session.schedule_background_sync();
  return {};
}

Result<cloud::AttachmentQuotaResponse> get_attachment_quota(Session& session) {
  session::SessionGuard g = PDX_TRY(session.lock());
  cloud::ApiClient client = PDX_TRY(attachment_client(g));
  return client.api_attachment_quota();
}

Result<std::vector<model::AttachmentRef>> list_entry_attachments(Session& session, std::string entry_id) {
  session::SessionGuard g = PDX_TRY(session.lock());
  if (!g->unlocked()) return fail(std::string(kCofreBloqueado));
  std::vector<model::AttachmentRef> refs = session::collect_entry_attachments(g->vault->attachment_refs, entry_id);
  // The list holds values of its own, so blanking them leaves the vault's keys in place for later
  // downloads.
  for (model::AttachmentRef& r : refs) forms::blank_key_material(r);
  return refs;
}

}  // namespace pemberdax::commands::ops
