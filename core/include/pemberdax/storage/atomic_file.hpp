#pragma once

// Replacing a file whole: the bytes go to a new temporary file in the same
// folder (created exclusively, never through a link), which is flushed,
// renamed over the file, and the folder flushed after it. A reader sees the
// old content or the new, never a part, and a crash leaves at worst a
// temporary file beside it.

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::storage {

// Put in front of the layer's error text at each step; empty: the text alone.
struct AtomicWriteTexts {
  std::string_view create;   // the temporary file could not be made
  std::string_view write;    // writing or setting its mode failed
  std::string_view flush;    // flushing it failed
  std::string_view replace;  // the rename failed
};

struct AtomicWriteOptions {
  // Permission bits of the new file.
  unsigned mode = 0600;
  // The temporary file, in the target's folder; empty: "<path>.<uuid>.tmp".
  std::filesystem::path temporary;
  AtomicWriteTexts texts;
  // False: the file takes the path only while nothing (a link included) is
  // there, told in the rename itself; kind already_exists otherwise.
  bool replace = true;
  // Runs once the temporary file is written and flushed, before it replaces
  // the file; a failure takes the temporary file away and is returned as it
  // is. A check of what is written can so finish while the disk works.
  std::function<Result<void>()> before_publish;
};

// Writes `bytes` over `path` as described above. On any failure the old file
// is untouched and the temporary file is gone; a failure to flush the folder
// after the rename is not reported (the new content is in place by then).
// The caller makes the folder and takes any lock.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, FileLayer& files,
                               RandomSource& random, const AtomicWriteOptions& options = {});
// The same for a file given in pieces, written one after the other.
Result<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                               FileLayer& files, RandomSource& random, const AtomicWriteOptions& options = {});

// What an export answers when something is at the destination and the
// person did not choose to replace it (kind file_exists).
inline constexpr std::string_view kFileExistsMessage = "A file already exists there";
// The same when what is there is a symbolic link (kind link_in_the_way).
inline constexpr std::string_view kLinkAtDestinationMessage =
    "A link is at the chosen place; it is never followed, and it is replaced only when you choose to replace it";

// A file the person chose to write to (an export, a backup, a recovery
// kit), written as write_file_atomic does (the caller makes the folder),
// so a link at the path is replaced and never followed, and no lock file
// is left beside it. Something already at the path is replaced only when
// `replace` (the person chose to replace it); otherwise kFileExistsMessage,
// or kLinkAtDestinationMessage when it is a link.
Result<void> write_chosen_file(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                               bool replace, FileLayer& files, RandomSource& random,
                               const AtomicWriteTexts& texts = {});

// The last two steps for a temporary file written by other means: renames
// it over `path` (removing it when that fails) and flushes the folder.
Result<void> publish_file(const std::filesystem::path& temporary, const std::filesystem::path& path, FileLayer& files);

// Flushes the folder holding `path` (the current folder for a bare name);
// failures are ignored.
void flush_parent_folder(const std::filesystem::path& path, FileLayer& files);

}  // namespace pemberdax::storage
