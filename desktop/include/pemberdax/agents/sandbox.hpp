#pragma once

// Every agent command runs inside a sandbox made by bubblewrap, as an
// allow-list: the person's files, its working folder and the network, and
// nothing of the program or of the running session. In a mount namespace
// of its own the program's own folders (the data folder with device/ and
// the bridge token, the web view's storage and cache, the single-instance
// guard's runtime folder) are empty writable tmpfs that vanish with the
// run; /tmp is the run's own with the person's entries put back, save the
// session's sockets and socket folders; the runtime folder is empty;
// every other socket the session or a service left under /run, /var/tmp
// and the home folder, the files the session's variables name and the X
// authority files read as /dev/null, and those variables are unset. A
// process namespace of its own means /proc shows no other process (whose
// /proc/<pid>/root would lead back out); a user namespace of its own with
// every capability dropped, no further user namespaces, devices of its
// own and a read-only /sys keep root inside too.

#include <filesystem>
#include <string_view>
#include <vector>

#include "pemberdax/agents/capture.hpp"
#include "pemberdax/agents/state.hpp"
#include "pemberdax/base/error.hpp"

namespace pemberdax::agents {

inline constexpr std::string_view kSandboxUnavailable =
    "the command did not run: agent commands run only in a sandbox, and bubblewrap (/usr/bin/bwrap) "
    "could not make one here (it needs user namespaces)";

// The folders an agent command finds empty: the data folder and the
// plan's, each as its real path, those that exist.
std::vector<std::filesystem::path> hidden_folders(const std::filesystem::path& data_dir, const SandboxPlan& plan);

// Turns `launch` into bubblewrap's launch of it, in place (so that whoever
// wipes its environment still does): the program becomes bubblewrap, which
// unsets the session's variables before it starts the command. Fails (kind unavailable)
// when bubblewrap is missing or cannot make a sandbox on this machine;
// nothing has run then.
Result<void> sandbox_launch(ChildLaunch& launch, const std::filesystem::path& data_dir, const SandboxPlan& plan);

// Runs `launch` in the sandbox (as `sandbox_launch` makes it) and reads
// its exit. A start that fails in bubblewrap before the command runs (a
// folder to mount went away meanwhile) is tried again, up to three times,
// with the mounts taken afresh; the command itself runs at most once.
Result<ChildOutcome> run_sandboxed(ChildLaunch& launch, const std::filesystem::path& data_dir, const SandboxPlan& plan,
                                   const ExecutionLimits& limits);

// Inside the sandbox a command ended by signal N reaches us as exit code
// 128 + N (the sandbox's first process reports it so); taken back to the
// signal here. A command that itself exits with such a code reads as that
// signal too.
void read_sandbox_exit(ChildOutcome& outcome) noexcept;

}  // namespace pemberdax::agents
