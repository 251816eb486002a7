/*
 * Writes a file so that its path never shows half-written content: the bytes go to a temporary
 * file, which is synced, closed and then renamed onto the path. The single-buffer form forwards to
 * the one taking pieces, and write_chosen_file adds the check for a name already taken. A failure
 * before the rename leaves the destination as it was.
 */
#include "pemberdax/storage/atomic_file.hpp"

#include <fmt/format.h>

namespace pemberdax::storage {

namespace fs = std::filesystem;

void flush_parent_folder(const fs::path& path, FileLayer& files) {
  // A bare name such as "a.bin" has an empty parent, so "." is synced instead. The result is
  // dropped because the rename has already happened and the new content is in place.
  const fs::path parent = path.parent_path();
  (void)files.sync_directory(parent.empty() ? fs::path(".") : parent);
}

Result<void> publish_file(const fs::path& temporary, const fs::path& path, FileLayer& files) {
  if (auto r = files.rename_replace(temporary, path); !r) {
    (void)files.remove_file(temporary);
    return r;
  }
  flush_parent_folder(path, files);
  return {};
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, FileLayer& files, RandomSource& random,
                               const AtomicWriteOptions& options) {
  return write_file_atomic(path, std::span<const std::string_view>(&bytes, 1), files, random, options);
}

Result<void> write_file_atomic(const fs::path& path, std::span<const std::string_view> pieces, FileLayer& files,
                               RandomSource& random, const AtomicWriteOptions& options) {
  fs::path tmp = options.temporary;
  if (tmp.empty()) {
    // Appending to the full path keeps the temporary file in the destination's folder, since a
    // rename cannot cross file systems.
    tmp = path;
    tmp += fmt::format(".{}.tmp", new_uuid_v4(random));
  }
  const AtomicWriteTexts& texts = options.texts;
  Result<FileHandle> f = files.create_new(tmp);
  if (!f) return fail_prefixed(f.error(), texts.create);

  // From here on every failure takes the temporary file away again.
  auto abandon = [&](const Error& e, std::string_view prefix) {
    f->close();
    (void)files.remove_file(tmp);
    return fail_prefixed(e, prefix);
  };
  // create_new already opens the file with 0600, so only another mode needs the extra call. It
  // comes before any bytes are written.
  if (options.mode != 0600) {
    if (auto m = files.set_mode(*f, options.mode); !m) return abandon(m.error(), texts.write);
  }
  for (const std::string_view piece : pieces) {
    if (piece.empty()) continue;
    if (auto w = files.write_all(*f, piece); !w) return abandon(w.error(), texts.write);
  }
  // Synced before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (auto s = files.sync(*f); !s) return abandon(s.error(), texts.flush);
  f->close();
  if (options.before_publish) {
    // Runs with the bytes synced and the handle closed, as the last chance to stop; its error goes
    // back without a prefix.
    if (auto b = options.before_publish(); !b) {
      (void)files.remove_file(tmp);
      return b;
    }
  }
  if (!options.replace) {
    if (auto r = files.rename_no_replace(tmp, path); !r) {
      (void)files.remove_file(tmp);
      return fail_prefixed(r.error(), texts.replace);
    }
    flush_parent_folder(path, files);
    return {};
  }
  if (auto r = publish_file(tmp, path, files); !r) return fail_prefixed(r.error(), texts.replace);
  return {};
}

Result<void> write_chosen_file(const fs::path& path, std::span<const std::string_view> pieces, bool replace,
                               FileLayer& files, RandomSource& random, const AtomicWriteTexts& texts) {
  auto exists_there = [&]() -> Result<void> {
    // The existence check uses lstat, so even a dangling link counts as present. If the link query
    // itself fails, the plain file-exists error is given.
    if (Result<bool> link = files.is_link(path); link && *link)
      return fail(std::string(kLinkAtDestinationMessage), ErrorKind::link_in_the_way);
    return fail(std::string(kFileExistsMessage), ErrorKind::file_exists);
  };
  if (!replace) {
    // Said before anything is written; the rename settles a file that came since.
    Result<bool> present = files.exists(path);
    if (!present) return std::unexpected(present.error());
    if (*present) return exists_there();
  }
  AtomicWriteOptions options;
  options.texts = texts;
  options.replace = replace;
  Result<void> written = write_file_atomic(path, pieces, files, random, options);
  // Gives a name taken after the first check the same error as one found by it. This depends on
  // the error kind surviving the prefixing in write_file_atomic.
  if (!written && !replace && written.error().kind() == ErrorKind::already_exists) return exists_there();
  return written;
}

}  // namespace pemberdax::storage
