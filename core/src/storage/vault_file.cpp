#include "pemberdax/storage/vault_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "pemberdax/base/owned_thread.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/crypto/vault_encryption.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/model/json.hpp"
#include "pemberdax/storage/atomic_file.hpp"
#include "pemberdax/storage/vault_crypto.hpp"

namespace pemberdax::storage {
namespace {

namespace fs = std::filesystem;
using model::EncryptedVaultContainer;

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

// The folder the companions live in; empty for a bare file name.
fs::path parent_of(const fs::path& path) { return path.parent_path(); }

Result<void> make_parent(const fs::path& path, FileLayer& files) {
  if (const fs::path parent = parent_of(path); !parent.empty()) {
    if (auto made = files.create_directories(parent); !made) {
      return fail_prefixed(made.error(), "Failed to create directories for vault storage: ");
    }
  }
  return {};
}

// Held for the whole check-and-write; released when the handle closes.
Result<FileHandle> take_lock(const fs::path& vault_path, FileLayer& files) {
  PDX_TRY_VOID(make_parent(vault_path, files));
  Result<FileHandle> lock = files.open_lock_file(vault_lock_path(vault_path));
  if (!lock) return fail_prefixed(lock.error(), "Failed to open vault file lock: ");
  if (auto locked = files.lock_exclusive(*lock); !locked) {
    return fail_prefixed(locked.error(), "Failed to lock vault file: ");
  }
  return lock;
}

// Whether the marker is new: false when it was there before (or that could
// not be told).
Result<bool> write_marker(const fs::path& vault_path, FileLayer& files, bool local_vault) {
  const std::string_view write_text = local_vault ? "Failed to write vault file: " : "Failed to write sync marker: ";
  const std::string_view flush_text =
      local_vault ? "Failed to flush vault file to disk: " : "Failed to flush sync marker: ";
  const fs::path marker = sync_pending_marker_path(vault_path);
  // A marker this call creates and cannot complete is taken away again; one
  // that was there before still says a sync is pending.
  const Result<bool> existed = files.exists(marker);
  Result<FileHandle> f = files.create_truncate(marker);
  if (!f) {
    // Refused because a link is there: named as what it is, not as the vault file.
    if (Result<bool> link = files.is_link(marker); link && *link)
      return fail(fmt::format(fmt::runtime(kMarkerIsALinkMessage), marker.string()), ErrorKind::link_in_the_way);
    return fail_prefixed(f.error(), write_text);
  }
  auto abandon = [&](const Error& e, std::string_view prefix) {
    f->close();
    if (existed && !*existed) (void)files.remove_file(marker);
    return fail_prefixed(e, prefix);
  };
  if (auto w = files.write_all(*f, kSyncPendingContent); !w) return abandon(w.error(), write_text);
  if (auto s = files.sync(*f); !s) return abandon(s.error(), flush_text);
  flush_parent_folder(vault_path, files);
  return existed && !*existed;
}

// "<name>.<36-character id>.tmp": what temporary_vault_path makes.
bool is_temporary_of(const std::string& candidate, const std::string& vault_name) {
  constexpr std::size_t kIdLength = 36;
  if (candidate.size() != vault_name.size() + 1 + kIdLength + 4) return false;
  return candidate.starts_with(vault_name) && candidate[vault_name.size()] == '.' && candidate.ends_with(".tmp");
}

// Under the lock no save of ours is in flight, so any temporary file left
// beside the vault is a crash's leftover: it holds ciphertext and an old
// wrapped key that would outlive a password change. Best effort.
void remove_stale_temporaries(const fs::path& vault_path, FileLayer& files) {
  const fs::path folder = parent_of(vault_path).empty() ? fs::path(".") : parent_of(vault_path);
  std::string name = vault_path.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = "vault.db";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string candidate = it->path().filename().string();
    if ((is_temporary_of(candidate, name) || is_temporary_of(candidate, name + ".sync-base")) &&
        it->is_regular_file(ec))
      (void)files.remove_file(it->path());
  }
}

// A vault file that is a symbolic link is saved through it: the link's
// final target is replaced in its own folder, and the link stays.
fs::path resolve_save_target(const fs::path& path) {
  fs::path target = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(target, ec)) || ec) return target;
    const fs::path next = fs::read_symlink(target, ec);
    if (ec) return target;
    target = next.is_absolute() ? next : parent_of(target) / next;
  }
  return target;
}

void clear_marker(const fs::path& vault_path, FileLayer& files) {
  (void)files.remove_file(sync_pending_marker_path(vault_path));
}

// A new vault at the path: no marker, and no base of the one before it.
void clear_companions(const fs::path& vault_path, FileLayer& files) {
  clear_marker(vault_path, files);
  remove_sync_base(vault_path, files);
}

std::string path_text(const fs::path& path) { return path.string(); }

// A readable vault is only ever replaced by one the unlock path can open.
Result<void> check_container_opens(const EncryptedVaultContainer& container, const crypto::AccountKey& key) {
  // Authenticating under the session key proves the bytes are ours; the
  // pass over the plaintext proves they are a vault document, without
  // building and normalising the whole vault a second time.
  if (auto opens = crypto::check_vault_document_opens(container.ciphertext, container.nonce, key); !opens) {
    return fail_prefixed(opens.error(), "Refusing to store a vault that does not decrypt: ");
  }
  return {};
}

// The check of the new container runs beside the rest of the save (taking
// the lock, comparing the file on disk, writing the temporary file); its
// verdict is asked for before the file is replaced, and a failed one still
// comes first. It holds the vault key and decrypts the whole vault, so it
// runs on a stack the program owns, wiped when it is joined. Without a
// thread to be had it runs in place.
class CheckInFlight {
 public:
  CheckInFlight(const EncryptedVaultContainer& container, const crypto::AccountKey& key) {
    try {
      thread_ = OwnedStackThread([this, &container, &key] { done_ = check_container_opens(container, key); });
    } catch (const std::system_error&) {
      done_ = check_container_opens(container, key);
    }
  }
  CheckInFlight(const CheckInFlight&) = delete;
  CheckInFlight& operator=(const CheckInFlight&) = delete;
  ~CheckInFlight() {
    if (thread_.joinable()) thread_.join();
  }

  Result<void> verdict() {
    if (thread_.joinable()) thread_.join();
    return done_;
  }

 private:
  Result<void> done_;  // written by the thread, read once it is joined
  OwnedStackThread thread_;
};

}  // namespace

fs::path sync_pending_marker_path(const fs::path& vault_path) { return with_suffix(vault_path, ".sync-pending"); }

Result<void> write_sync_pending_marker(const fs::path& vault_path, FileLayer& files) {
  PDX_TRY_VOID(write_marker(vault_path, files, false));
  return {};
}

fs::path vault_lock_path(const fs::path& vault_path) { return with_suffix(vault_path, ".lock"); }

fs::path sync_base_path(const fs::path& vault_path) { return with_suffix(vault_path, ".sync-base"); }

void remove_sync_base(const fs::path& vault_path, FileLayer& files) {
  (void)files.remove_file(sync_base_path(vault_path));
}

fs::path temporary_vault_path(const fs::path& vault_path, RandomSource& random) {
  std::string name = vault_path.filename().string();
  // Linux names are bytes; only a plain, UTF-8 last component is reused.
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = "vault.db";
  name += '.';
  name += new_uuid_v4(random);
  name += ".tmp";
  return parent_of(vault_path) / name;
}

Result<std::string> read_vault_file_bytes(const fs::path& path, const StorageContext& ctx) {
  Result<FileHandle> f = ctx.files.open_read(path);
  if (!f) return fail_prefixed(f.error(), "Failed to open vault file: ");
  // A FIFO, a device or a file larger than any container could be would
  // hang the reader or exhaust memory: refuse them before reading.
  struct stat st;
  if (::fstat(f->fd(), &st) != 0)
    return fail_prefixed(io_error_from_errno(errno), "Failed to read vault file metadata: ");
  if (!S_ISREG(st.st_mode)) return fail("Failed to read vault file: not a regular file", ErrorKind::invalid_input);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxVaultFileBytes)
    return fail(fmt::format("Failed to read vault file: {} bytes is larger than a vault file can be ({} bytes)",
                            st.st_size, kMaxVaultFileBytes),
                ErrorKind::not_a_vault);
  Result<std::string> bytes = ctx.files.read_all(*f);
  if (!bytes) return fail_prefixed(bytes.error(), "Failed to read vault file: ");
  return bytes;
}

namespace {

// The member's line as this program writes the file; only the layout puts a
// raw line feed in the text, so it stands between two tokens.
constexpr std::string_view kCiphertextMember = "\n  \"ciphertext\": \"";

// The nesting depth at the end of `prefix`, a piece of a JSON text that ends
// between two tokens.
int depth_at_end(std::string_view prefix) {
  int depth = 0;
  bool in_text = false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = prefix[i];
    if (in_text) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_text = false;
    } else if (c == '"') {
      in_text = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return depth;
}

// A file as this program writes it is read without copying its ciphertext:
// the container is read from the layout around that text, and the text then
// takes over the file's own buffer. Nothing when the file is laid out in
// any other way (or does not read); the caller then reads it the full way,
// which also words any fault.
std::optional<EncryptedVaultContainer> read_written_layout(std::string& bytes) {
  const std::size_t member = bytes.find(kCiphertextMember);
  if (member == std::string::npos) return std::nullopt;
  const std::size_t start = member + kCiphertextMember.size();
  const void* quote = std::memchr(bytes.data() + start, '"', bytes.size() - start);
  if (quote == nullptr) return std::nullopt;
  const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(quote) - bytes.data());
  // Read whole, a text of plain ASCII is exactly its bytes.
  if (!json::is_plain_ascii_json_text(std::string_view(bytes).substr(start, end - start))) return std::nullopt;
  std::string layout = bytes.substr(0, start);
  layout.append(bytes, end);
  auto container = model::encrypted_vault_container_from_slice(layout);
  // The member must be the container's own (not one inside a nested
  // object), the only text it was read from.
  if (!container || !container->ciphertext.empty() || depth_at_end(std::string_view(layout).substr(0, member)) != 1)
    return std::nullopt;
  bytes.resize(end);
  bytes.erase(0, start);
  container->ciphertext = std::move(bytes);
  return std::move(*container);
}

}  // namespace

Result<EncryptedVaultContainer> read_vault_file(const fs::path& path, const StorageContext& ctx) {
  // Only a path that does not exist is "not found"; a permission or I/O
  // failure is reported as what it is.
  Result<bool> present = ctx.files.exists(path);
  if (!present) return fail_prefixed(present.error(), "Failed to read vault file metadata: ");
  if (!*present) return fail("Vault file not found at " + path_text(path), ErrorKind::not_found);
  std::string bytes = PDX_TRY(read_vault_file_bytes(path, ctx));
  if (auto written = read_written_layout(bytes)) return std::move(*written);
  auto container = model::encrypted_vault_container_from_slice(bytes);
  if (!container) {
    // Whatever the reader's kind, the page decides on this one: the person
    // is shown the file's path and the ways past it.
    const Error read = container.error().to_error();
    return fail("Failed to parse vault file JSON: " + read.message(), ErrorKind::not_a_vault);
  }
  return std::move(*container);
}

Result<fs::path> set_aside_vault_file(const fs::path& path, DateTime now, const StorageContext& ctx) {
  const FileHandle lock = PDX_TRY(take_lock(path, ctx.files));
  Result<EncryptedVaultContainer> read = read_vault_file(path, ctx);
  if (read) return fail(std::string(kIsAVaultMessage), ErrorKind::invalid_input);
  if (read.error().kind() != ErrorKind::not_a_vault) return std::unexpected(read.error());

  const CivilDateTime c = to_civil(now);
  const std::string stamp =
      fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
  const std::string name = path.filename().empty() ? std::string("vault.db") : path.filename().string();
  for (int n = 1; n <= 8; ++n) {
    std::string aside = name + ".not-a-vault-" + stamp;
    if (n > 1) aside += fmt::format("-{}", n);
    const fs::path target = path.parent_path() / aside;
    Result<void> moved = ctx.files.rename_no_replace(path, target);
    if (moved) {
      flush_parent_folder(path, ctx.files);
      return target;
    }
    if (moved.error().kind() != ErrorKind::already_exists)
      return fail_prefixed(moved.error(), "Failed to set the file aside: ");
  }
  return fail(std::string(kNoFreeSetAsideNameMessage), ErrorKind::io);
}

namespace {

// The file body as it will be written, in three pieces: the layout before
// the ciphertext, the ciphertext as it stands in the container, and the
// layout after it. The largest text of the file is thus never copied to be
// written or compared. Base64 needs no escapes; a ciphertext that would is
// written into the layout like every other member.
struct VaultFileText {
  std::string layout;
  std::size_t split = 0;    // where the ciphertext goes in `layout`
  std::string_view middle;  // empty when `layout` holds everything
  std::array<std::string_view, 3> pieces() const {
    const std::string_view all(layout);
    return {all.substr(0, split), middle, all.substr(split)};
  }
  std::size_t size() const { return layout.size() + middle.size(); }
};

// `checked`: the container passed `check_container_opens`, whose strict
// base64 decoding already showed the ciphertext needs no escapes.
enum class Ciphertext : std::uint8_t { unknown, checked };

VaultFileText vault_file_text(const EncryptedVaultContainer& container, Ciphertext known = Ciphertext::unknown) {
  VaultFileText text;
  if (known == Ciphertext::checked || !json::needs_json_escapes(container.ciphertext)) {
    model::write_vault_container_pretty(container_without_ciphertext(container), text.layout);
    // Only the layout puts a raw line feed in the text, so the member's
    // line cannot be mistaken for anything inside another value.
    constexpr std::string_view kMember = "\n  \"ciphertext\": \"\"";
    if (const std::size_t at = text.layout.find(kMember); at != std::string::npos) {
      text.split = at + kMember.size() - 1;
      text.middle = container.ciphertext;
      return text;
    }
    text.layout.clear();
  }
  model::write_vault_container_pretty(container, text.layout);
  text.split = text.layout.size();
  return text;
}

// Whether the file's bytes are exactly `text`: then it holds the container
// the text was written from. Read in pieces, never whole. Any failure to
// look answers false; the caller then reads the file the full way, which
// reports it.
bool file_holds_text(const fs::path& path, const VaultFileText& text, const StorageContext& ctx) {
  Result<FileHandle> f = ctx.files.open_read(path);
  if (!f) return false;
  struct stat st;
  if (::fstat(f->fd(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != text.size())
    return false;
  std::vector<char> buffer(std::min<std::size_t>(text.size() + 1, std::size_t{1} << 20));
  const auto pieces = text.pieces();
  std::size_t piece = 0, offset = 0;
  for (;;) {
    const Result<std::size_t> n = ctx.files.read_some(*f, buffer);
    if (!n) return false;
    if (*n == 0) return piece == pieces.size();
    std::string_view chunk(buffer.data(), *n);
    while (!chunk.empty()) {
      while (piece < pieces.size() && offset == pieces[piece].size()) {
        ++piece;
        offset = 0;
      }
      if (piece == pieces.size()) return false;  // longer than the text
      const std::size_t take = std::min(chunk.size(), pieces[piece].size() - offset);
      if (std::memcmp(chunk.data(), pieces[piece].data() + offset, take) != 0) return false;
      chunk.remove_prefix(take);
      offset += take;
    }
    while (piece < pieces.size() && offset == pieces[piece].size()) {
      ++piece;
      offset = 0;
    }
  }
}

Result<void> write_vault_text_atomic(const fs::path& link_or_path, const VaultFileText& text, const StorageContext& ctx,
                                     std::function<Result<void>()> before_publish = nullptr) {
  const fs::path path = resolve_save_target(link_or_path);
  PDX_TRY_VOID(make_parent(path, ctx.files));
  AtomicWriteOptions options;
  options.temporary = temporary_vault_path(path, ctx.random);
  options.texts = {"Failed to create temporary vault file: ", "Failed to write vault file: ",
                   "Failed to flush vault file to disk: ", "Failed to replace vault file atomically: "};
  options.before_publish = std::move(before_publish);
  return write_file_atomic(path, text.pieces(), ctx.files, ctx.random, options);
}

}  // namespace

model::EncryptedVaultContainer container_without_ciphertext(const model::EncryptedVaultContainer& c) {
  return EncryptedVaultContainer{
      .account_id = c.account_id,
      .muk_salt = c.muk_salt,
      .wrapped_account_key = c.wrapped_account_key,
      .wrap_nonce = c.wrap_nonce,
      .nonce = c.nonce,
      .kdf_params = c.kdf_params,
      .ciphertext = {},
      .server_revision = c.server_revision,
  };
}

Result<void> write_vault_file_atomic(const fs::path& link_or_path, const EncryptedVaultContainer& container,
                                     const StorageContext& ctx) {
  return write_vault_text_atomic(link_or_path, vault_file_text(container), ctx);
}

namespace {
// The checked writes' own: the container has passed its check by the time
// the file is replaced (`before_publish` waits for it).
Result<void> write_checked_container(const fs::path& path, const EncryptedVaultContainer& container,
                                     const StorageContext& ctx,
                                     std::function<Result<void>()> before_publish = nullptr) {
  return write_vault_text_atomic(path, vault_file_text(container, Ciphertext::checked), ctx, std::move(before_publish));
}
}  // namespace

Result<bool> vault_containers_equal(const EncryptedVaultContainer& a, const EncryptedVaultContainer& b) {
  // Every member is a text or a number, so equal value forms and equal
  // members are one and the same; no copy of the ciphertext is made.
  return a == b;
}

Result<bool> vault_file_unchanged(const fs::path& path, const EncryptedVaultContainer& expected,
                                  const StorageContext& ctx) {
  const EncryptedVaultContainer current = PDX_TRY(read_vault_file(path, ctx));
  return vault_containers_equal(current, expected);
}

Result<void> save_local_vault_checked(const fs::path& path, const EncryptedVaultContainer& expected,
                                      const EncryptedVaultContainer& next, SaveMarkerMode mode,
                                      const crypto::AccountKey& key, const StorageContext& ctx) {
  CheckInFlight check(next, key);
  Result<FileHandle> lock = take_lock(path, ctx.files);
  if (!lock) {
    PDX_TRY_VOID(check.verdict());
    return std::unexpected(lock.error());
  }
  // Clearing a crash's leftovers and reading and comparing change nothing
  // of the vault; the verdict is in before anything is written.
  remove_stale_temporaries(resolve_save_target(path), ctx.files);
  // The usual proof is cheap: the file's bytes are exactly what `expected`
  // is written as. Only a file in another layout (or changed) is read and
  // compared member by member.
  Result<bool> unchanged = [&]() -> Result<bool> {
    if (file_holds_text(path, vault_file_text(expected), ctx)) return true;
    Result<EncryptedVaultContainer> current = read_vault_file(path, ctx);
    // The file this save replaces went away while it was open: something
    // the person can put back, not an answer that nothing is there.
    if (!current && current.error().kind() == ErrorKind::not_found)
      return fail(current.error().message(), ErrorKind::storage_missing);
    return vault_containers_equal(PDX_TRY(std::move(current)), expected);
  }();
  if (!unchanged || !*unchanged) {
    PDX_TRY_VOID(check.verdict());
    if (!PDX_TRY(std::move(unchanged))) {
      return fail(std::string(kChangedOnDiskMessage), ErrorKind::changed_on_disk);
    }
  }
  // The new file is written and flushed while the check still runs, and
  // replaces the old one only once the check has passed. A failed check
  // leaves the old file, and no marker that was not there before; its
  // failure comes before any other, as when it was awaited first.
  bool new_marker = false;
  if (mode == SaveMarkerMode::MarkBeforeWrite) {
    Result<bool> marked = write_marker(path, ctx.files, ctx.local_vault);
    if (!marked) {
      PDX_TRY_VOID(check.verdict());
      return std::unexpected(marked.error());
    }
    new_marker = *marked;
  }
  Result<void> written = write_checked_container(path, next, ctx, [&] { return check.verdict(); });
  if (Result<void> verdict = check.verdict(); !verdict) {
    if (new_marker) clear_marker(path, ctx.files);
    return verdict;
  }
  PDX_TRY_VOID(std::move(written));
  if (mode == SaveMarkerMode::ClearAfterWrite) clear_marker(path, ctx.files);
  return {};
}

Result<void> save_local_vault_keep_marker(const fs::path& path, const EncryptedVaultContainer& expected,
                                          const EncryptedVaultContainer& next, const crypto::AccountKey& key,
                                          const StorageContext& ctx) {
  return save_local_vault_checked(path, expected, next, SaveMarkerMode::Keep, key, ctx);
}

Result<void> save_local_vault_with_marker(const fs::path& path, const EncryptedVaultContainer& expected,
                                          const EncryptedVaultContainer& next, SaveMarkerMode mode,
                                          const crypto::AccountKey& key, const StorageContext& ctx) {
  return save_local_vault_checked(path, expected, next, mode, key, ctx);
}

Result<void> create_local_vault_if_absent(const fs::path& path, const EncryptedVaultContainer& container,
                                          const crypto::AccountKey& key, const StorageContext& ctx) {
  PDX_TRY_VOID(check_container_opens(container, key));
  const FileHandle lock = PDX_TRY(take_lock(path, ctx.files));

  // Anything at the path, a dangling link included, is an existing vault;
  // a failure to look is an error, never "absent".
  Result<bool> present = ctx.files.exists(path);
  if (!present) return fail_prefixed(present.error(), "Failed to read vault file metadata: ");
  if (*present) return fail(std::string(kAlreadyExistsMessage), ErrorKind::vault_exists);

  PDX_TRY_VOID(write_checked_container(path, container, ctx));
  clear_companions(path, ctx.files);
  return {};
}

Result<void> export_vault_container(const fs::path& path, const EncryptedVaultContainer& container,
                                    const crypto::AccountKey& key, bool replace, const StorageContext& ctx) {
  PDX_TRY_VOID(check_container_opens(container, key));
  PDX_TRY_VOID(make_parent(path, ctx.files));
  const VaultFileText text = vault_file_text(container, Ciphertext::checked);
  const auto pieces = text.pieces();
  Result<void> written =
      write_chosen_file(path, pieces, replace, ctx.files, ctx.random,
                        {"Failed to create temporary vault file: ", "Failed to write vault file: ",
                         "Failed to flush vault file to disk: ", "Failed to replace vault file atomically: "});
  // The backup's own words for a file that is there, with the export's kind.
  if (!written && written.error().kind() == ErrorKind::file_exists)
    return fail(std::string(kAlreadyExistsMessage), ErrorKind::file_exists);
  PDX_TRY_VOID(written);
  clear_companions(path, ctx.files);
  return {};
}

Result<void> replace_local_vault_if_unchanged(const fs::path& path, std::string_view expected_bytes,
                                              const EncryptedVaultContainer& next, const crypto::AccountKey& key,
                                              const StorageContext& ctx) {
  PDX_TRY_VOID(check_container_opens(next, key));
  const FileHandle lock = PDX_TRY(take_lock(path, ctx.files));
  remove_stale_temporaries(resolve_save_target(path), ctx.files);

  Result<FileHandle> f = ctx.files.open_read(path);
  if (!f) return fail_prefixed(f.error(), "Failed to read local vault: ");
  Result<std::string> bytes = ctx.files.read_all(*f);
  if (!bytes) return fail_prefixed(bytes.error(), "Failed to read local vault: ");
  f->close();
  if (*bytes != expected_bytes) return fail(std::string(kChangedDuringReplaceMessage), ErrorKind::changed_on_disk);

  PDX_TRY_VOID(write_checked_container(path, next, ctx));
  clear_companions(path, ctx.files);
  return {};
}

Result<void> write_sync_base(const fs::path& vault_path, const model::Vault& base, const EncryptedVaultContainer& like,
                             std::uint64_t revision, const crypto::AccountKey& key, const StorageContext& ctx,
                             const Clock& clock) {
  crypto::EncryptedPayload payload = PDX_TRY(encrypt_vault(base, key, ctx.random, clock));
  EncryptedVaultContainer container = container_without_ciphertext(like);
  container.nonce = std::move(payload.nonce);
  container.ciphertext = std::move(payload.ciphertext);
  container.server_revision = revision;
  const FileHandle lock = PDX_TRY(take_lock(vault_path, ctx.files));
  const fs::path path = sync_base_path(vault_path);
  AtomicWriteOptions options;
  options.temporary = temporary_vault_path(path, ctx.random);
  options.texts = {"Failed to create temporary sync base file: ", "Failed to write sync base file: ",
                   "Failed to flush sync base file to disk: ", "Failed to replace sync base file atomically: "};
  return write_file_atomic(path, vault_file_text(container).pieces(), ctx.files, ctx.random, options);
}

std::optional<model::Vault> read_sync_base(const fs::path& vault_path, const EncryptedVaultContainer& held,
                                           const crypto::AccountKey& key, const StorageContext& ctx,
                                           const Clock& clock) {
  const fs::path path = sync_base_path(vault_path);
  Result<bool> present = ctx.files.exists(path);
  if (!present || !*present) return std::nullopt;
  Result<EncryptedVaultContainer> container = read_vault_file(path, ctx);
  if (container && !held.account_id.empty() && container->account_id == held.account_id &&
      container->server_revision == held.server_revision) {
    if (Result<model::Vault> base = decrypt_vault(*container, key, clock)) return std::move(*base);
  }
  // A base of another vault, account or revision tells nothing of this one.
  (void)ctx.files.remove_file(path);
  return std::nullopt;
}

Result<void> remove_stale_vault_temporaries(const fs::path& path, const StorageContext& ctx) {
  const FileHandle lock = PDX_TRY(take_lock(path, ctx.files));
  remove_stale_temporaries(resolve_save_target(path), ctx.files);
  return {};
}

}  // namespace pemberdax::storage
