#pragma once

// One running copy per user: a lock file and a Unix socket in the private runtime folder.
// The first copy holds an flock on the lock file and listens on the socket; a later copy
// finds the lock held, connects and hands over its arguments and working folder.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mirvak::shell {

struct InstanceMessage {
  std::vector<std::string> args;  // any bytes
  std::string cwd;
  bool operator==(const InstanceMessage&) const = default;
};

// The wire form: "MSI1", a u32 count of texts, then each text as a u32 length and its bytes
// (big-endian); the working folder first, then the arguments.
std::string encode_instance_message(const InstanceMessage& message);
// Throws core::Error on a malformed or oversized frame.
InstanceMessage decode_instance_message(std::string_view frame);

class SingleInstance {
 public:
  struct Paths {
    std::filesystem::path lock;
    std::filesystem::path socket;
  };
  // "<identifier>.lock" and "<identifier>.sock" in the folder, the identifier reduced to
  // [A-Za-z0-9._-]. Throws Error when the socket path is too long for a Unix socket.
  static Paths paths_for(const std::filesystem::path& dir, std::string_view identifier);

  // Checks that the folder is a real folder (not a symlink), owned by this user and closed to
  // others. Throws Error otherwise.
  static void check_private_dir(const std::filesystem::path& dir);

  // Takes the lock and listens (a stale socket of a dead copy is replaced). Answers null
  // when another living copy holds the lock. Throws Error on any other failure.
  static std::unique_ptr<SingleInstance> claim(const std::filesystem::path& dir,
                                               std::string_view identifier);

  // Hands the message to the copy that holds the lock and waits for its receipt. Retries
  // while that copy is still setting up its socket. Throws Error when it cannot be reached.
  static void hand_over(const std::filesystem::path& dir, std::string_view identifier,
                        const InstanceMessage& message,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts the listening thread; on_message runs on that thread for each later copy.
  void start(std::function<void(InstanceMessage)> on_message);
  const Paths& paths() const { return paths_; }

 private:
  SingleInstance(Paths paths, int lock_fd, int listen_fd);
  void serve();

  Paths paths_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::function<void(InstanceMessage)> on_message_;
  std::thread thread_;
};

// This process's arguments (program path first) and working folder, as raw bytes.
InstanceMessage current_process_message();

}  // namespace mirvak::shell
