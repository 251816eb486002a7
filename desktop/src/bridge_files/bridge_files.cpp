/*
 * Maintains the files through which browser extensions find and reach the desktop program: a
 * shared token, the recorded executable paths and the native messaging manifests. At start-up the
 * running program locates the host executable beside it, records both paths, merges origins from
 * the previous manifest into a fresh one, and writes that to its own folder and then to each
 * installed browser's folder. Registering a single extension ends in the same two writes but
 * treats a bad existing manifest as an error. Path files and manifests are replaced atomically,
 * while the token has its own create-once steps so that concurrent callers can agree on one value.
 */
#include "pemberdax/bridge_files/bridge_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <tuple>

#include "pemberdax/base/text.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/json/record.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/storage/atomic_file.hpp"

namespace pemberdax::json {

// The order of this tuple is the order in which pretty_record writes the members.
template <>
struct RecordTraits<bridge_files::FirefoxNativeManifest> {
  using M = bridge_files::FirefoxNativeManifest;
  static constexpr std::string_view name = "FirefoxNativeManifest";
  static constexpr auto fields =
      std::tuple{field("name", &M::name), field("description", &M::description), field("path", &M::path),
                 field("type", &M::type), field("allowed_extensions", &M::allowed_extensions)};
};

}  // namespace pemberdax::json

namespace pemberdax::bridge_files {
namespace {

namespace fs = std::filesystem;
using storage::FileHandle;
using storage::FileLayer;

constexpr std::string_view kBrowserManifestSuffix = ".json";

// A value that is not valid UTF-8 is treated like an unset variable.
std::optional<std::string> utf8_variable(const EnvironmentLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// The whole file, or nullopt when it is not a readable regular file.
std::optional<std::string> read_regular_file(const fs::path& path, FileLayer& files) {
  Result<FileHandle> f = files.open_read(path);
  if (!f) return std::nullopt;
  struct stat st;
  // The type is checked on the open handle, not on the path, so what is checked is also what is
  // read.
  if (::fstat(f->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Result<std::string> text = files.read_all(*f);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A usable token is UTF-8 and not blank once trimmed.
std::optional<SecretString> read_token_file(const fs::path& path, FileLayer& files) {
  std::optional<std::string> text = read_regular_file(path, files);
  if (!text) return std::nullopt;
  std::optional<SecretString> token;
  if (is_valid_utf8(*text)) {
    const std::string_view trimmed = trim_unicode(*text);
    if (!trimmed.empty()) token.emplace(trimmed);
  }
  // `trimmed` points into this text, so the wipe has to wait until the token is built. It runs for
  // unusable content too.
  zeroize_string(*text);
  return token;
}

// Makes a token from 32 random bytes in base64. The raw bytes and the plain text are both wiped
// before the token is returned.
SecretString new_token(RandomSource& random) {
  std::array<std::uint8_t, 32> bytes{};
  random.fill(bytes);
  std::string text = crypto::base64_encode(bytes);
  secure_wipe(bytes.data(), bytes.size());
  SecretString token(text);
  zeroize_string(text);
  return token;
}

// The temporary file sits in the target's own folder, because link and rename work only within one
// filesystem. The 8 random bytes add 16 hex digits to the name, which keeps concurrent writers
// apart.
fs::path temporary_sibling(const fs::path& path, RandomSource& random) {
  std::array<std::uint8_t, 8> bytes{};
  random.fill(bytes);
  fs::path tmp = path;
  tmp += ".tmp-" + crypto::hex_lower(bytes);
  return tmp;
}

// A new file holding `bytes`, flushed; removed again on failure.
Result<fs::path> write_temporary(const fs::path& path, std::string_view bytes, RandomSource& random, FileLayer& files) {
  const fs::path tmp = temporary_sibling(path, random);
  Result<FileHandle> f = files.create_new(tmp);
  if (!f) return std::unexpected(f.error());
  auto written = files.write_all(*f, bytes);
  // Flushed before the path is handed back, so the caller never gives the final name to a file
  // whose content has not been synced.
  if (written) written = files.sync(*f);
  f->close();
  if (!written) {
    (void)files.remove_file(tmp);
    return std::unexpected(written.error());
  }
  return tmp;
}

// A null pointer in the context selects the system's random source, and likewise the POSIX file
// layer below.
RandomSource& random_of(const RegistrationContext& ctx) { return ctx.random ? *ctx.random : system_random(); }
FileLayer& files_of(const RegistrationContext& ctx) { return ctx.files ? *ctx.files : storage::posix_file_layer(); }

// Members in declared order, arrays one element per line (the layout the
// manifest file has always had).
template <class R>
std::string pretty_record(const R& rec) {
  std::string out;
  json::PrettyWriter w(out);
  w.begin_object();
  // The fold visits the fields from left to right and writes each key just before its value,
  // converted by the codec for that member's type.
  std::apply(
      [&](const auto&... f) {
        ((w.key(f.key),
          w.value(json::Codec<typename std::remove_cvref_t<decltype(f)>::member_type>::to_value(rec.*f.member))),
         ...);
      },
      json::RecordTraits<R>::fields);
  w.end_object();
  return out;
}

NativeManifest builtin_manifest(const fs::path& host_exe) {
  return NativeManifest{std::string(kNativeHostName),
                        std::string(kNativeHostDescription),
                        host_exe.string(),
                        std::string(kNativeHostType),
                        {}};
}

// Adds an origin only if it is not there yet, keeping the order, so repeated registration does not
// grow the list.
void add_origin(std::vector<std::string>& origins, std::string origin) {
  for (const std::string& o : origins)
    if (o == origin) return;
  origins.push_back(std::move(origin));
}

// stat follows symbolic links, so a link to an executable regular file passes, while a directory
// does not, even with its execute bit set.
bool is_executable_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<void> write_manifest_file(const NativeManifest& manifest, const RegistrationContext& ctx) {
  FileLayer& files = files_of(ctx);
  PDX_TRY_VOID(files.create_directories(ctx.integration_dir));
  return write_file_atomically(ctx.integration_dir / kManifestFileName, native_manifest_text(manifest), random_of(ctx),
                               files);
}

}  // namespace

// ---- folders ----------------------------------------------------------------

fs::path native_host_data_dir(const EnvironmentLookup& env) { return storage::data_directory(env); }

// A failed creation is ignored and the path returned all the same; later reads and writes in the
// folder then fail on their own.
fs::path bridge_data_dir(const EnvironmentLookup& env, FileLayer& files) {
  fs::path dir = native_host_data_dir(env);
  (void)files.create_directories(dir);
  return dir;
}

// ---- port -------------------------------------------------------------------

std::optional<std::uint16_t> parse_port_override(std::string_view text) {
  // One leading plus is accepted: "+8080" gives 8080, while "+" alone, "-1" and "80 " give
  // nullopt. Zero is accepted.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the value below 655360 at all times, so long input cannot
    // overflow.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The port variable counts only when the test variable is exactly "1". In that mode a missing or
// malformed port falls back to the test default, not to the normal port.
std::uint16_t bridge_port(const EnvironmentLookup& env) {
  const std::optional<std::string> e2e = utf8_variable(env, kE2eVariable);
  if (!e2e || *e2e != "1") return kBridgePort;
  const std::optional<std::string> text = utf8_variable(env, kE2ePortVariable);
  if (!text) return kE2eDefaultBridgePort;
  return parse_port_override(*text).value_or(kE2eDefaultBridgePort);
}

// ---- bridge token -----------------------------------------------------------

std::optional<SecretString> read_stored_token(const fs::path& path, FileLayer& files) {
  return read_token_file(path, files);
}

// Returns a usable token in every case, even when it could not be stored. An existing good file
// wins; otherwise a new token is written to a temporary file and published under the final name.
// If two callers start together, one link succeeds and the other gets EEXIST and returns the
// winner's token.
SecretString read_or_create_bridge_token(const fs::path& folder, RandomSource& random, FileLayer& files) {
  const fs::path path = folder / kBridgeTokenFileName;
  if (std::optional<SecretString> token = read_token_file(path, files)) return std::move(*token);

  (void)files.create_directories(folder);
  SecretString token = new_token(random);
  // The token is complete on disk before it gets its final name, so another caller never reads
  // half of it.
  Result<fs::path> tmp = write_temporary(path, token.view(), random, files);
  if (!tmp) return token;  // the folder is not writable: this token is for this call only

  // link() never replaces: exactly one creator wins the name.
  const bool linked = ::link(tmp->c_str(), path.c_str()) == 0;
  // Saved at once, because the file calls that follow may change errno.
  const int link_errno = errno;
  // After a successful link both names refer to the same file, so removing the temporary one
  // leaves the token in place. With an error other than EEXIST the token goes back to the caller
  // unsaved.
  if (linked || link_errno != EEXIST) {
    (void)files.remove_file(*tmp);
    return token;
  }
  if (std::optional<SecretString> theirs = read_token_file(path, files)) {
    (void)files.remove_file(*tmp);
    return std::move(*theirs);
  }

  // What is there is unusable. Replacing it is serialised, and the file is
  // looked at once more under the lock in case another caller just did it.
  Result<FileHandle> lock = files.open_lock_file(folder / (std::string(kBridgeTokenFileName) + ".lock"));
  // The handle is declared outside this block so that it is still open during the rename below.
  // Failing to get the lock does not stop the replacement.
  if (lock && files.lock_exclusive(*lock)) {
    if (std::optional<SecretString> theirs = read_token_file(path, files)) {
      (void)files.remove_file(*tmp);
      return std::move(*theirs);
    }
  }
  if (!files.rename_replace(*tmp, path)) (void)files.remove_file(*tmp);
  return token;
}

SecretString read_or_create_bridge_token(const EnvironmentLookup& env) {
  return read_or_create_bridge_token(bridge_data_dir(env), system_random());
}

// ---- executables and path files ---------------------------------------------

Result<fs::path> running_executable() {
  // On Linux this link names the executable of the current process, whatever the working directory
  // or the command line.
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the running program: " + ec.message(), ErrorKind::io);
  return exe;
}

fs::path sibling_executable(const fs::path& exe, std::string_view name) {
  return exe.parent_path() / fs::path(std::string(name));
}

// Missing, unreadable, badly encoded and blank files all give nullopt, so the caller has one case
// to handle. Surrounding white space, such as a final line break, is dropped.
std::optional<std::string> read_registered_path(const fs::path& file, FileLayer& files) {
  std::optional<std::string> text = read_regular_file(file, files);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<void> write_file_atomically(const fs::path& path, std::string_view bytes, RandomSource& random,
                                   FileLayer& files) {
  storage::AtomicWriteOptions options;
  options.temporary = temporary_sibling(path, random);
  return storage::write_file_atomic(path, bytes, files, random, options);
}

// Stores both paths, desktop first, and stops at the first failure. Bytes that are not UTF-8 are
// replaced on the way out, because read_registered_path refuses a file that is not valid UTF-8.
Result<void> record_host_paths(const fs::path& folder, const fs::path& desktop_exe, const fs::path& host_exe,
                               RandomSource& random, FileLayer& files) {
  PDX_TRY_VOID(files.create_directories(folder));
  PDX_TRY_VOID(write_file_atomically(folder / kDesktopPathFileName, utf8_lossy(desktop_exe.string()), random, files));
  return write_file_atomically(folder / kNativeHostPathFileName, utf8_lossy(host_exe.string()), random, files);
}

// ---- manifests --------------------------------------------------------------

Result<NativeManifest> native_manifest_from_str(std::string_view text) {
  auto m = forms::native_manifest_from_str(text);
  if (!m) return std::unexpected(m.error().to_error());
  return std::move(*m);
}

std::string native_manifest_text(const NativeManifest& manifest) { return pretty_record(manifest); }
std::string firefox_manifest_text(const FirefoxNativeManifest& manifest) { return pretty_record(manifest); }

std::string extension_origin(std::string_view extension_id) {
  return std::string("chrome-extension://").append(extension_id).append("/");
}

// Chromium ids are 32 letters from a to p, which stand for hexadecimal digits. Surrounding white
// space is tolerated, and the trimmed id is what callers must use from here on.
Result<std::string> validate_chromium_extension_id(std::string_view id) {
  const std::string_view trimmed = trim_unicode(id);
  bool ok = trimmed.size() == 32;
  for (const char c : trimmed) ok = ok && c >= 'a' && c <= 'p';
  if (!ok) return fail("Invalid Chromium extension id", ErrorKind::invalid_input, 400);
  return std::string(trimmed);
}

// Lists where manifests belong, for those browsers whose configuration folder exists. The manifest
// folder itself may still be missing; write_browser_manifests creates it.
std::vector<BrowserHostFolder> installed_browser_host_folders(const EnvironmentLookup& env, FileLayer& files) {
  struct Known {
    std::string_view browser;
    std::string_view config_folder;  // under the configuration folder
  };
  static constexpr std::array kChromiumFamily{
      Known{"Chromium", "chromium"},
      Known{"Google Chrome", "google-chrome"},
      Known{"Google Chrome Beta", "google-chrome-beta"},
      Known{"Google Chrome Dev", "google-chrome-unstable"},
      Known{"Microsoft Edge", "microsoft-edge"},
      Known{"Microsoft Edge Beta", "microsoft-edge-beta"},
      Known{"Microsoft Edge Dev", "microsoft-edge-dev"},
      Known{"Brave", "BraveSoftware/Brave-Browser"},
      Known{"Vivaldi", "vivaldi"},
      Known{"Opera", "opera"},
  };
  auto is_dir = [&](const fs::path& p) {
    Result<FileHandle> f = files.open_read(p);
    struct stat st;
    return f && ::fstat(f->fd(), &st) == 0 && S_ISDIR(st.st_mode);
  };

  std::optional<std::string> home = utf8_variable(env, "HOME");
  // An empty HOME would turn ".config" and ".mozilla" into paths relative to the working
  // directory, so it counts as unset.
  if (home && home->empty()) home.reset();
  std::optional<fs::path> config;
  // A relative XDG_CONFIG_HOME is ignored and the folder under HOME used instead. With neither, no
  // Chromium browser is looked for.
  if (auto xdg = utf8_variable(env, "XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    config = fs::path(*xdg);
  } else if (home) {
    config = fs::path(*home) / ".config";
  }

  std::vector<BrowserHostFolder> found;
  if (config) {
    for (const Known& k : kChromiumFamily) {
      const fs::path dir = *config / k.config_folder;
      if (is_dir(dir)) found.push_back({std::string(k.browser), dir / "NativeMessagingHosts", ManifestForm::chromium});
    }
  }
  // Firefox is looked up under HOME alone; XDG_CONFIG_HOME has no effect on it.
  if (home) {
    const fs::path mozilla = fs::path(*home) / ".mozilla";
    if (is_dir(mozilla)) found.push_back({"Firefox", mozilla / "native-messaging-hosts", ManifestForm::firefox});
  }
  return found;
}

// Writes one manifest per listed browser. Both texts are built once up front: Chromium browsers
// get the allowed origins, while Firefox names permitted add-ons in allowed_extensions and so gets
// a separate record with one fixed id.
Result<void> write_browser_manifests(const NativeManifest& manifest, const RegistrationContext& ctx) {
  FileLayer& files = files_of(ctx);
  const std::string chromium_text = native_manifest_text(manifest);
  const std::string firefox_text = firefox_manifest_text(FirefoxNativeManifest{
      manifest.name, manifest.description, manifest.path, manifest.type, {std::string(kFirefoxExtensionId)}});
  // Browsers look a host up by its name, so the file name has to match the name inside the
  // manifest.
  const std::string file_name = manifest.name + std::string(kBrowserManifestSuffix);
  for (const BrowserHostFolder& b : ctx.browsers) {
    auto written = files.create_directories(b.folder);
    if (written) {
      written = write_file_atomically(
          b.folder / file_name, b.form == ManifestForm::firefox ? firefox_text : chromium_text, random_of(ctx), files);
    }
    // The first failure ends the loop. Manifests already written for earlier browsers stay in
    // place.
    if (!written) return std::unexpected(written.error().prefixed("registry error: "));
  }
  return {};
}

// Starts from built-in values and takes only allowed_origins from the previous manifest, so name,
// description, type and path are refreshed at every start, while extensions registered earlier
// stay allowed.
Result<void> install_native_host_manifest(const fs::path& desktop_exe, const RegistrationContext& ctx) {
  FileLayer& files = files_of(ctx);
  PDX_TRY_VOID(record_host_paths(ctx.integration_dir, desktop_exe, ctx.host_exe, random_of(ctx), files));
  NativeManifest manifest = builtin_manifest(ctx.host_exe);
  // A broken old manifest only loses its origins; start-up never stops here.
  if (std::optional<std::string> old = read_regular_file(ctx.integration_dir / kManifestFileName, files)) {
    if (is_valid_utf8(*old)) {
      if (auto parsed = native_manifest_from_str(*old)) manifest.allowed_origins = std::move(parsed->allowed_origins);
    }
  }
  // Added after the old list has been taken over, since that assignment would otherwise discard
  // it.
  add_origin(manifest.allowed_origins, extension_origin(kBuiltinExtensionId));
  PDX_TRY_VOID(write_manifest_file(manifest, ctx));
  return write_browser_manifests(manifest, ctx);
}

// Allows one more extension. The id and the host executable are checked before anything is
// written, so a refused request leaves the files as they were.
Result<void> register_native_host_for_extension(std::string_view extension_id, const RegistrationContext& ctx) {
  const std::string id = PDX_TRY(validate_chromium_extension_id(extension_id));
  if (ctx.host_exe.empty() || !is_executable_file(ctx.host_exe))
    return fail("Native host path is not registered yet", ErrorKind::not_found);

  FileLayer& files = files_of(ctx);
  const fs::path manifest_path = ctx.integration_dir / kManifestFileName;
  NativeManifest manifest;
  // An unreadable or malformed manifest is reported here instead of being replaced, which keeps
  // the origins in it from being lost. Only a missing one is built afresh.
  if (!PDX_TRY(files.exists(manifest_path))) {
    manifest = builtin_manifest(ctx.host_exe);
  } else {
    Result<FileHandle> f = files.open_read(manifest_path);
    if (!f) return std::unexpected(f.error());
    const std::string text = PDX_TRY(files.read_all(*f));
    manifest = PDX_TRY(native_manifest_from_str(text));
  }
  add_origin(manifest.allowed_origins, extension_origin(id));
  // An existing manifest may hold the path of an earlier location, so the current one is set
  // before writing.
  manifest.path = ctx.host_exe.string();
  PDX_TRY_VOID(write_manifest_file(manifest, ctx));
  return write_browser_manifests(manifest, ctx);
}

Result<void> register_native_host_at_startup(const EnvironmentLookup& env) {
  const fs::path desktop = PDX_TRY(running_executable());
  RegistrationContext ctx;
  ctx.integration_dir = native_host_data_dir(env);
  ctx.host_exe = sibling_executable(desktop, kNativeHostExecutableName);
  // Checked before the first write, so no browser is given a manifest for a host that is not
  // there.
  if (!is_executable_file(ctx.host_exe)) {
    return fail("native host not found at " + ctx.host_exe.string() + " (build the " +
                    std::string(kNativeHostExecutableName) + " target; it belongs next to " + desktop.string() + ")",
                ErrorKind::not_found);
  }
  // Browsers are searched for at each start, so one installed since the last run gets its manifest
  // now. The context's random source and file layer are not set here.
  ctx.browsers = installed_browser_host_folders(env);
  auto r = install_native_host_manifest(desktop, ctx);
  if (!r) return std::unexpected(r.error().prefixed("native host registration failed: "));
  return {};
}

}  // namespace pemberdax::bridge_files
