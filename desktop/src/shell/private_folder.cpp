/*
 * Creates a folder closed to everyone but its owner, then brings what it already holds to the same
 * modes. make_private_folder creates under a PrivateCreation, whose umask lasts one scope, then
 * walks the tree and passes what it finds to make_private.
 */
#include "private_folder.hpp"

#include <sys/stat.h>

#include <system_error>

namespace pemberdax::shell {
namespace {

namespace fs = std::filesystem;

constexpr fs::perms kFolderPerms = fs::perms::owner_all;
constexpr fs::perms kFilePerms = fs::perms::owner_read | fs::perms::owner_write;

// `status` is the entry's own (not a link's target).
void make_private(const fs::path& path, const fs::file_status& status) {
  const fs::perms wanted = fs::is_directory(status)      ? kFolderPerms
                           : fs::is_regular_file(status) ? kFilePerms
                                                         : fs::perms::unknown;
  // A file at 0644 differs from 0600 and is changed; one already at 0600 costs no call. Links and
  // sockets come out as unknown and are left alone.
  if (wanted == fs::perms::unknown || (status.permissions() & fs::perms::mask) == wanted) return;
  std::error_code ec;
  fs::permissions(path, wanted, fs::perm_options::replace, ec);
}

}  // namespace

void make_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  {
    PrivateCreation scope;
    fs::create_directory(folder, ec);
  }
  const fs::file_status own = fs::symlink_status(folder, ec);
  if (ec || !fs::is_directory(own)) return;
  make_private(folder, own);
  // The iterator follows no link to a folder; each entry's own status is read.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // An entry is made private before increment descends into it, so a subfolder that lacked owner
  // read access can be opened by then.
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    const fs::file_status status = it->symlink_status(status_ec);
    if (!status_ec) make_private(it->path(), status);
  }
}

PrivateCreation::PrivateCreation() noexcept : before_(::umask(077)) {}

PrivateCreation::~PrivateCreation() { ::umask(before_); }

}  // namespace pemberdax::shell
