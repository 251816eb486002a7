#include "pemberdax/agents/environment_rules.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <string>

#include "pemberdax/agents/references.hpp"
#include "pemberdax/base/text.hpp"

namespace pemberdax::agents {
namespace {

// A variable the agent may set must not change what the child, or anything
// it starts, runs, loads or reads. Each row is a family of names (compared
// without case): "X*" every name that begins with X, "*X" every name that
// ends with X, any other row that one name.
constexpr std::string_view kRefusedFamilies[] = {
    // The dynamic loader: preloaded libraries, search paths, audit modules.
    "LD_*",
    "DYLD_*",
    // The C library: its tunables, allocator hooks, locale and character-set
    // modules it loads, message catalogues, time-zone files, resolver files.
    "GLIBC_TUNABLES",
    "MALLOC_*",
    "LOCPATH",
    "GCONV_PATH",
    "NLSPATH",
    "TZDIR",
    "HOSTALIASES",
    "RES_OPTIONS",
    "LOCALDOMAIN",
    "RESOLV_HOST_CONF",
    "GETCONF_DIR",
    // Shells: start-up files, exported functions, options, prompts that
    // expand commands, word splitting, directory search.
    "BASH_*",
    "BASHOPTS",
    "ENV",
    "SHELLOPTS",
    "PS0",
    "PS1",
    "PS2",
    "PS3",
    "PS4",
    "IFS",
    "PROMPT_COMMAND",
    "CDPATH",
    "FPATH",
    "ZDOTDIR",
    "INPUTRC",
    "HISTFILE",
    "CONFIG_SHELL",
    // Interpreters and runtimes: start-up code, module paths, options that
    // load agents or profilers.
    "PYTHON*",
    "PERL*",
    "RUBY*",
    "GEM_*",
    "BUNDLE_*",
    "NODE_*",
    "ELECTRON_*",
    "LUA_*",
    "JAVA_TOOL_OPTIONS",
    "_JAVA_OPTIONS",
    "JDK_JAVA_OPTIONS",
    "JAVA_HOME",
    "CLASSPATH",
    "DOTNET_*",
    "CORECLR_*",
    "TCLLIBPATH",
    "PHPRC",
    "PHP_INI_SCAN_DIR",
    "R_PROFILE*",
    "R_ENVIRON*",
    "GOFLAGS",
    "GOENV",
    "GOTOOLCHAIN",
    "GOROOT",
    // Where tools read their configuration, which may name a program to run
    // (git's core.fsmonitor under HOME, credential helpers, exec plugins).
    "HOME",
    "XDG_*",
    "GIT_*",
    "OPENSSL_*",
    "SSL_CERT_*",
    "CURL_*",
    "WGETRC",
    "SSH_*",
    "GNUPGHOME",
    "KRB5_CONFIG",
    "KUBECONFIG",
    "DOCKER_*",
    "AWS_CONFIG_FILE",
    "AWS_SHARED_CREDENTIALS_FILE",
    "NPM_CONFIG_*",
    "PIP_*",
    "CARGO_*",
    "RUSTC*",
    "RUSTUP_*",
    "MAKEFLAGS",
    "MFLAGS",
    "MAKEFILES",
    "PKG_CONFIG_*",
    "USERPROFILE",
    "APPDATA",
    "LOCALAPPDATA",
    // Desktop libraries that load modules and plugins by these names.
    "GTK_*",
    "GTK2_RC_FILES",
    "GDK_*",
    "GIO_*",
    "GSETTINGS*",
    "GI_TYPELIB_PATH",
    "GST_*",
    "DBUS_*",
    "QT_*",
    "QML_IMPORT_PATH",
    "QML2_IMPORT_PATH",
    "LIBGL_*",
    "__EGL_*",
    "VK_*",
    "SASL_PATH",
    "TERMINFO*",
    "TERMCAP",
    // Pagers, editors and browsers: programs that other programs start, and
    // the editors' own start-up commands.
    "PAGER",
    "MANPAGER",
    "MANOPT",
    "SYSTEMD_PAGER",
    "SYSTEMD_EDITOR",
    "EDITOR",
    "VISUAL",
    "SELECTED_EDITOR",
    "FCEDIT",
    "BROWSER",
    "LESS*",
    "EXINIT",
    "VIMINIT",
    "MYVIMRC",
    "VIMRUNTIME",
    "VIM",
    "EMACSLOADPATH",
    // Where programs are looked up, the folder and shell they believe they
    // have, their scratch folder, sudo's helpers, compilers build tools run.
    "PATH",
    "PATHEXT",
    "COMSPEC",
    "PWD",
    "SHELL",
    "TMPDIR",
    "TMP",
    "TEMP",
    "SUDO_*",
    "CC",
    "CXX",
    // Proxies: where a client sends its requests, and the credential in them.
    "*PROXY",
    // TLS: where a client writes its session keys, whose certificates it trusts.
    "SSLKEYLOGFILE",
    "*_CA_BUNDLE",
    "*_CA_CERTS",
    "*_CA_FILE",
    // Compiler drivers and build tools: the programs make and the drivers
    // start, the folders they take their passes, headers and libraries from,
    // their flags (a flag can name a wrapper), the files they write.
    "AR",
    "AS",
    "LD",
    "CPP",
    "RM",
    "FC",
    "F77",
    "M2C",
    "PC",
    "CO",
    "GET",
    "LEX",
    "YACC",
    "LINT",
    "MAKE",
    "MAKEINFO",
    "TEX",
    "TEXI2DVI",
    "WEAVE",
    "CWEAVE",
    "TANGLE",
    "CTANGLE",
    "NM",
    "RANLIB",
    "STRIP",
    "OBJCOPY",
    "OBJDUMP",
    "PKG_CONFIG",
    "CONFIG_SITE",
    "*FLAGS",
    "COMPILER_PATH",
    "GCC_*",
    "COLLECT_*",
    "LIBRARY_PATH",
    "CPATH",
    "C_INCLUDE_PATH",
    "CPLUS_INCLUDE_PATH",
    "OBJC_INCLUDE_PATH",
    "DEPENDENCIES_OUTPUT",
    "SUNPRO_DEPENDENCIES",
    "CMAKE_*",
    "CCACHE_*",
    // Options a tool reads as if given on its command line.
    "*_OPTIONS",
    "*_OPTS",
    // Interpreters' libraries and start-up code.
    "TCL_*",
    "TK_*",
    "JULIA_*",
    "GUILE_*",
    "ERL_*",
    "DENO_*",
    // By their ending: search paths, the folders and files a tool reads its
    // configuration, plugins and modules from, the programs it starts
    // (pagers, editors, remote shells, helpers, wrappers, hooks).
    "*PATH",
    "*HOME",
    "*DIR",
    "*DIRS",
    "*FILE",
    "*FILES",
    "*FILENAME",
    "*FILENAMES",
    "*_FOLDER",
    "*_LOCATION",
    "*_ROOT",
    "*_PREFIX",
    "*_CACHE",
    "*RC",
    "*RCPATH",
    "*CONFIG*",
    "*_CREDENTIALS",
    "*_CERT",
    "*_CERTS",
    "*_KEYRING",
    "*_KEYSTORE",
    "*_TRUSTSTORE",
    "*_SOCKET",
    "*_SOCK",
    "*_LIBRARY",
    "*_LIBS",
    "*_MODULES",
    "*_PLUGINS",
    "*_INIT",
    "*_STARTUP",
    "*PAGER",
    "*EDITOR",
    "*_BROWSER",
    "*_RSH",
    "*_SSH",
    "*SHELL",
    "*ASKPASS",
    "*_COMMAND",
    "*_CMD",
    "*_PROG",
    "*_PROGRAM",
    "*_WRAPPER",
    "*_HOOK",
    "*_HOOKS",
    "*_EXE",
    "*_EXEC",
    "*_EXECUTABLE",
    "*_BIN",
    "*_BINARY",
    "*_INTERPRETER",
    "*_HELPER",
    "*_TOOL",
    "*_PLUGIN",
    "*PYTHON",
    "*DIFF",
    // A named block of a configuration file that says where to connect and
    // how (libpq's PGSERVICE, a cloud client's profile or context).
    "*SERVICE*",
    "*_PROFILE",
    "*_CONTEXT",
    // Where a tool sends what it holds: its server, host, port or registry
    // (libpq's PGHOST, PGHOSTADDR and PGPORT have no underscore).
    "*HOST",
    "*HOSTADDR",
    "*PORT",
    "*_HOSTNAME",
    "*_SERVER",
    "*_ADDR",
    "*_ADDRESS",
    "*_ENDPOINT",
    "*_REGISTRY",
    "*_MIRROR",
    // Configuration files, pagers, editors and remote shells by their own names.
    "PSQLRC",
    "HGRCPATH",
    "SCREENRC",
    "MAILRC",
    "CONDARC",
    "YARN_RC_FILENAME",
    "KUBE_EDITOR",
    "GH_PAGER",
    "AWS_PAGER",
    "RSYNC_RSH",
    "CVS_RSH",
    "SVN_SSH",
    // The display a program draws on and takes input from, the tape device.
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "TAPE",
    // Which modules go's tool fetches without checks or from where; yarn's
    // settings (one of them names the yarn program itself).
    "GOINSECURE",
    "GOPRIVATE",
    "GONOPROXY",
    "GONOSUMDB",
    "GONOSUMCHECK",
    "GOSUMDB",
    "GOVCS",
    "YARN_*",
    // Programs that makefiles and build scripts start by these names.
    "NODE",
    "NPM",
    "PIP",
    "CARGO",
    "DOCKER",
    "OBJC",
    "ASM",
    "INSTALL",
    // What we inject ourselves: an agent must not replace the credentials.
    "QUARN_USERNAME",
    "QUARN_PASSWORD",
    "QUARN_URL",
    "QUARN_TOTP",
};
// Plain data for git, no command in them.
constexpr std::array<std::string_view, 7> kAllowedGitNames{
    "GIT_AUTHOR_NAME",     "GIT_AUTHOR_EMAIL",   "GIT_AUTHOR_DATE",    "GIT_COMMITTER_NAME",
    "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE", "GIT_TERMINAL_PROMPT"};

bool is_in_refused_family(std::string_view name) {
  std::string u(name);
  ascii_upper_in_place(u);
  if (std::find(kAllowedGitNames.begin(), kAllowedGitNames.end(), u) != kAllowedGitNames.end()) return false;
  return in_any_family(u, kRefusedFamilies);
}

// Whether `name` stands for something in `folder` (a link there counts,
// whatever it leads to).
bool names_an_entry_in(const std::filesystem::path& folder, std::string_view name) {
  struct stat st {};
  return ::lstat((folder / name).c_str(), &st) == 0;
}

// Programs that do nothing with what they are given, whose names are the
// commonest plain values of all ("DEBUG=true", "APP_ENV=test"): run in a
// tool's place, they run nothing else.
constexpr std::string_view kProgramsThatDoNothing[] = {"true", "false", "test"};

bool names_a_program_on(std::string_view path_list, std::string_view name) {
  if (std::find(std::begin(kProgramsThatDoNothing), std::end(kProgramsThatDoNothing), name) !=
      std::end(kProgramsThatDoNothing))
    return false;
  for (std::size_t start = 0; start <= path_list.size();) {
    const std::size_t end = std::min(path_list.find(':', start), path_list.size());
    const std::string_view folder = path_list.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder.front() != '/') continue;
    const std::string candidate = std::string(folder) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

// Characters a shell, a path or a pattern gives a meaning to.
constexpr std::string_view kNotInert = "/\\;|&$<>()`'\"*?[]{}!#";

// Controls (C0, DEL, C1) and the marks that turn or hide text, so what the
// window shows is what runs.
constexpr bool is_control_or_direction(char32_t c) noexcept {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

bool in_family(std::string_view upper_name, std::string_view family) noexcept {
  const bool any_before = family.starts_with('*'), any_after = family.size() > 1 && family.ends_with('*');
  const std::string_view core = family.substr(any_before ? 1 : 0, family.size() - any_before - any_after);
  if (any_before && any_after) return upper_name.find(core) != std::string_view::npos;
  if (any_before) return upper_name.ends_with(core);
  if (any_after) return upper_name.starts_with(core);
  return upper_name == family;
}

bool in_any_family(std::string_view upper_name, std::span<const std::string_view> families) noexcept {
  return std::any_of(families.begin(), families.end(), [&](std::string_view f) { return in_family(upper_name, f); });
}

std::span<const std::string_view> refused_variable_families() noexcept { return kRefusedFamilies; }

std::string plain_value_refused_text(std::string_view name) {
  return "extra_env variable '" + std::string(name) +
         "' has a plain value that could name a program, file, folder, address or option; store such a value in "
         "the vault and pass a quarn:// reference to it";
}

bool is_portable_variable_name(std::string_view name) noexcept {
  if (name.empty() || is_ascii_digit(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_'; });
}

bool is_refused_variable_name(std::string_view name) {
  return name.size() > kMaxVariableNameLength || is_in_refused_family(name) || !is_portable_variable_name(name);
}

bool is_inert_plain_value(std::string_view value) noexcept {
  if (!value.empty() && (value.front() == '-' || value.front() == '.' || value.front() == '~')) return false;
  if (value.find_first_of(kNotInert) != std::string_view::npos) return false;
  for (std::size_t pos = 0; pos < value.size();) {
    const char32_t c = next_utf8_scalar(value, pos);
    if (is_unicode_white_space(c) || is_control_or_direction(c)) return false;
  }
  return true;
}

bool names_something_here(std::string_view value, const ValueSurroundings& where) {
  if (value.empty()) return false;
  namespace fs = std::filesystem;
  if (value.front() == '/') {
    struct stat st {};
    return ::lstat(std::string(value).c_str(), &st) == 0;
  }
  std::error_code ec;
  const fs::path folder = where.cwd ? fs::path(*where.cwd) : fs::current_path(ec);
  return names_an_entry_in(folder, value) || names_a_program_on(where.path, value);
}

Result<void> check_extra_variable(std::string_view name, std::string_view value, const ValueSurroundings& where) {
  // Checked first: a name this long is not quoted back.
  if (name.size() > kMaxVariableNameLength)
    return std::unexpected(
        refused("extra_env has a variable name longer than " + std::to_string(kMaxVariableNameLength) + " bytes"));
  const std::string quoted = "extra_env variable '" + std::string(name) + "'";
  if (is_in_refused_family(name)) return std::unexpected(refused(quoted + " is not allowed"));
  if (!is_portable_variable_name(name))
    return std::unexpected(
        refused(quoted + " is not allowed: a name is letters, digits and '_', not starting with a digit"));
  if (!is_secret_reference(value) && (!is_inert_plain_value(value) || names_something_here(value, where)))
    return std::unexpected(refused(plain_value_refused_text(name)));
  return {};
}

}  // namespace pemberdax::agents
