#pragma once

// One running program per user. The first process holds an flock on
// "instance.lock" and listens on the Unix socket "instance.sock", both in a
// private folder ($XDG_RUNTIME_DIR/pemberdax, 0700). A later process finds
// the lock taken, connects, hands over its arguments and working directory,
// and then ends with status 0. Both ends check that the peer runs as the
// same user (SO_PEERCRED).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pemberdax/base/error.hpp"
#include "pemberdax/storage/data_dir.hpp"

namespace pemberdax::platform {

struct InstanceLaunch {
  std::vector<std::string> arguments;  // the program path first
  std::string working_directory;
  friend bool operator==(const InstanceLaunch&, const InstanceLaunch&) = default;
};

// $XDG_RUNTIME_DIR/pemberdax when XDG_RUNTIME_DIR is an absolute path, else
// /tmp/pemberdax-<uid>.
std::filesystem::path single_instance_folder(const storage::EnvironmentLookup& env = storage::process_environment());

class SingleInstance {
 public:
  // Called on the guard's own thread for every later launch; the shell
  // posts the work to its main loop from there.
  using Handler = std::function<void(InstanceLaunch)>;

  // The guard when this process is the first one: it listens until it is
  // destroyed. nullptr when another instance runs and took over `self`: the
  // caller then ends with status 0. An error when the folder is not private
  // to this user or the running instance cannot be reached.
  static Result<std::unique_ptr<SingleInstance>> claim(const std::filesystem::path& folder, const InstanceLaunch& self,
                                                       Handler on_second_launch);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance(int lock_fd, int listen_fd, int wake_read, int wake_write, std::filesystem::path socket_path,
                 Handler handler);
  void serve();

  int lock_fd_;
  int listen_fd_;
  int wake_read_;
  int wake_write_;
  std::filesystem::path socket_path_;
  Handler handler_;
  std::thread thread_;
};

// The hand-over message: cwd, then each argument, each ended by a NUL byte.
std::string encode_instance_launch(const InstanceLaunch& launch);
Result<InstanceLaunch> decode_instance_launch(std::string_view bytes);

}  // namespace pemberdax::platform
