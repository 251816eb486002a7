#pragma once

// Attachments of vault entries. A file is encrypted on this device into the
// chunked attachment format, sent to the blob store the cloud names, and
// only its reference (with the key) goes into the encrypted vault. The
// transfers run without the session mutex: the commands check the session,
// copy what they need, transfer, then check again before they commit, so a
// slow blob store never holds up the idle lock or other commands. Blob
// addresses must be https (plain http only to loopback); a transfer gives
// up when it cannot connect or stops making progress.
//
// Temporary files are created exclusively and owner-only; those of a
// download sit in the destination's folder, so the publish is one rename
// and an existing destination survives any failure.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/account/context.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/cloud/api_records.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::account {

inline constexpr std::string_view kCloudNotAuthenticated = "Conta na nuvem nao autenticada";
inline constexpr std::string_view kCloudServerNotConfigured = "Servidor da nuvem nao configurado";
inline constexpr std::string_view kFileMissing = "Arquivo selecionado nao existe";
inline constexpr std::string_view kBadFileName = "Nome de arquivo invalido";
inline constexpr std::string_view kEmptyFile = "Arquivo vazio";
inline constexpr std::string_view kEntryNotFound = "Entrada nao encontrada";
inline constexpr std::string_view kAttachmentNotFound = "Anexo nao encontrado";
inline constexpr std::string_view kAttachmentKeyMissing = "Material de chave do anexo indisponivel";
inline constexpr std::string_view kBlobAddressRefused = "Endereco do anexo recusado: ";

// By the lower-cased name's ending: pdf, png, jpg/jpeg, txt; else octet-stream.
std::string guess_attachment_content_type(std::string_view file_name);

struct BlobOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(30);
  std::string ca_file;
};

// PUT of the file's bytes, streamed, with "QuarnBlob <token>".
Result<void> upload_attachment_blob(std::string_view upload_url, std::string_view upload_token,
                                    const std::filesystem::path& encrypted_path, const BlobOptions& options);
// GET into the open file descriptor, streamed.
Result<void> transfer_attachment_blob(std::string_view download_url, std::string_view download_token, int out_fd,
                                      const BlobOptions& options);
// Decrypts the ciphertext file (chunked format by its magic, else the older
// one-piece form) and publishes the plaintext at the destination.
Result<void> open_attachment(const std::filesystem::path& ciphertext_path, const std::filesystem::path& destination,
                             std::string_view nonce, std::string_view key_material, RandomSource& random);

Result<model::AttachmentRef> upload_entry_attachment_cmd(CloudAccount& account, std::string_view entry_id,
                                                         const std::filesystem::path& file_path);
Result<void> download_entry_attachment_cmd(CloudAccount& account, std::string_view attachment_id,
                                           const std::filesystem::path& destination_path);
Result<void> delete_entry_attachment_cmd(CloudAccount& account, std::string_view attachment_id);
Result<cloud::AttachmentQuotaResponse> get_attachment_quota_cmd(CloudAccount& account);
Result<std::vector<model::AttachmentRef>> list_entry_attachments_cmd(CloudAccount& account, std::string_view entry_id);

}  // namespace pemberdax::account
