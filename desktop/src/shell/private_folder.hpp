#pragma once

// The program's folders beside the vault's (the web view's storage and
// cache, the tray's icon, the autostart marker) hold what the page keeps,
// the account's e-mail among it: they are the person's alone, folders 0700
// and files 0600, as the vault's own folder is.

#include <sys/types.h>

#include <filesystem>

namespace pemberdax::shell {

// Makes `folder` (its missing ancestors as usual) and leaves it and
// everything in it private: folders 0700, files 0600. Links are neither
// followed nor changed. Best effort: what cannot be changed stays as it is.
void make_private_folder(const std::filesystem::path& folder);

// While it lives, what this process (and a process it starts) creates is
// private to the person: the mask takes group and other bits away. The mask
// is the whole process's: keep the scope to the creation itself.
class PrivateCreation {
 public:
  PrivateCreation() noexcept;
  ~PrivateCreation();
  PrivateCreation(const PrivateCreation&) = delete;
  PrivateCreation& operator=(const PrivateCreation&) = delete;

 private:
  mode_t before_;
};

}  // namespace pemberdax::shell
