/*
 * Keeps one running copy per user through a lock file and a Unix socket, and carries a later
 * copy's working folder and arguments to the first. claim takes a non-blocking exclusive flock,
 * removes whatever sits at the socket path, then binds and listens. hand_over connects, checks
 * that the peer has the same user id, sends a length-prefixed big-endian frame, closes its writing
 * half and waits for a one-byte receipt. start runs serve on a thread that polls the listener and
 * a wake pipe. The destructor writes to that pipe, joins the thread, then unlinks the socket
 * before it releases the lock.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"

namespace mirvak::shell {

namespace log = core::log;
using core::Error;

namespace {

constexpr std::string_view kMagic = "MSI1";
// Caps the count field, which covers the working folder plus the arguments.
constexpr std::uint32_t kMaxTexts = 65536;
// 16 MiB; serve stops reading past this size and decode rejects it.
constexpr std::size_t kMaxFrame = 16u << 20;
// Sent back only after a frame decodes, so the sender knows it was accepted.
constexpr char kReceipt = 'K';

// Appends most significant byte first: 0x00010203 becomes the bytes 00 01 02 03.
void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xff);
  out += static_cast<char>((v >> 16) & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

// Takes the view by reference and consumes four bytes, so successive calls walk through the frame.
std::uint32_t get_u32(std::string_view& in) {
  if (in.size() < 4) throw Error("single-instance message is cut short");
  // Casting through unsigned char keeps bytes of 0x80 and above from sign-extending into the upper
  // bits.
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
  std::uint32_t v = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  in.remove_prefix(4);
  return v;
}

// Owns a descriptor until release(), so claim can throw at any step without leaking one.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The path needs room for its terminating NUL, so a path exactly as long as sun_path is refused;
  // the memcpy below copies that NUL.
  if (s.size() >= sizeof(addr.sun_path)) throw Error("socket path " + s + " is too long");
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // SO_PEERCRED reports the peer's credentials from connect time; a failed query counts as another
  // user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Waits until fd is readable or the deadline passes.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Remaining time is recomputed on each pass, so a poll interrupted by EINTR does not extend
    // the deadline; under one whole millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // A hangup also makes poll return, so the caller's read then sees end of file.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::string encode_instance_message(const InstanceMessage& message) {
  std::string out(kMagic);
  // The count includes the working folder. For cwd "/a" and args {"x"} the frame is "MSI1", 2, 2,
  // "/a", 1, "x": 19 bytes.
  put_u32(out, static_cast<std::uint32_t>(message.args.size() + 1));
  put_u32(out, static_cast<std::uint32_t>(message.cwd.size()));
  out += message.cwd;
  for (const auto& a : message.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  return out;
}

InstanceMessage decode_instance_message(std::string_view frame) {
  // The size is checked before any parsing, so an oversized frame fails without scanning it.
  if (frame.size() > kMaxFrame) throw Error("single-instance message is too large");
  if (frame.substr(0, kMagic.size()) != kMagic) throw Error("single-instance message has no valid header");
  frame.remove_prefix(kMagic.size());
  std::uint32_t count = get_u32(frame);
  // Zero is refused because the working folder is always present.
  if (count == 0 || count > kMaxTexts) throw Error("single-instance message has a bad count");
  InstanceMessage m;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = get_u32(frame);
    // Each length is checked against the bytes left before copying, so a false length cannot read
    // past the frame.
    if (len > frame.size()) throw Error("single-instance message is cut short");
    std::string text(frame.substr(0, len));
    frame.remove_prefix(len);
    if (i == 0)
      m.cwd = std::move(text);
    else
      m.args.push_back(std::move(text));
  }
  // Leftover bytes are refused, so only a frame that encode could produce is accepted.
  if (!frame.empty()) throw Error("single-instance message has trailing bytes");
  return m;
}

SingleInstance::Paths SingleInstance::paths_for(const std::filesystem::path& dir, std::string_view identifier) {
  std::string name;
  // Every byte outside [A-Za-z0-9._-] becomes '_': "my app/1" gives "my_app_1".
  for (char c : identifier) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_';
    name += ok ? c : '_';
  }
  // "" becomes "app" and ".x" becomes "app.x", so the name never starts with a dot.
  if (name.empty() || name.front() == '.') name.insert(0, "app");
  Paths p{dir / (name + ".lock"), dir / (name + ".sock")};
  (void)socket_address(p.socket);  // throws when too long
  return p;
}

void SingleInstance::check_private_dir(const std::filesystem::path& dir) { core::check_private_dir(dir); }

SingleInstance::SingleInstance(Paths paths, int lock_fd, int listen_fd)
    : paths_(std::move(paths)), lock_fd_(lock_fd), listen_fd_(listen_fd) {
  // wake_ is the pipe whose reading end serve polls to learn it must stop.
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(listen_fd_);
    ::close(lock_fd_);
    throw Error::from_errno("single instance: cannot create a pipe", err);
  }
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::filesystem::path& dir,
                                                      std::string_view identifier) {
  check_private_dir(dir);
  Paths paths = paths_for(dir, identifier);

  // O_NOFOLLOW refuses a symlink at the lock path; fstat then requires a regular file owned by
  // this user.
  Fd lock(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.fd < 0) throw Error::from_errno("cannot open lock file " + paths.lock.string(), errno);
  struct stat st {};
  if (::fstat(lock.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    throw Error("lock file " + paths.lock.string() + " is not a file of this user");
  // The flock lasts as long as the descriptor, and the kernel drops it when its holder dies, so a
  // held lock means a living copy.
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return nullptr;
    throw Error::from_errno("cannot lock " + paths.lock.string(), errno);
  }

  // We hold the lock, so whatever sits at the socket path is a dead copy's leftover.
  // unlink never follows a symlink: a planted link is removed, not its target.
  if (::lstat(paths.socket.c_str(), &st) == 0) {
    // unlink cannot remove a folder, so that case gets its own message.
    if (S_ISDIR(st.st_mode)) throw Error(paths.socket.string() + " is a folder");
    if (::unlink(paths.socket.c_str()) != 0)
      throw Error::from_errno("cannot remove stale socket " + paths.socket.string(), errno);
  }

  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) throw Error::from_errno("cannot create a socket", errno);
  sockaddr_un addr = socket_address(paths.socket);
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    throw Error::from_errno("cannot bind " + paths.socket.string(), errno);
  if (::listen(sock.fd, 8) != 0) throw Error::from_errno("cannot listen on " + paths.socket.string(), errno);

  // Ownership leaves the Fd guards only after every step has succeeded.
  int lock_fd = lock.release();
  int listen_fd = sock.release();
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(paths), lock_fd, listen_fd));
}

void SingleInstance::hand_over(const std::filesystem::path& dir, std::string_view identifier,
                               const InstanceMessage& message, std::chrono::milliseconds timeout) {
  check_private_dir(dir);
  Paths paths = paths_for(dir, identifier);
  sockaddr_un addr = socket_address(paths.socket);
  const std::string frame = encode_instance_message(message);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last_error = "timed out";

  // Retries every 50 ms until the deadline: a missing socket or a refused connect is only
  // recorded, while a socket of the wrong type or owner fails at once.
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st {};
    if (::lstat(paths.socket.c_str(), &st) != 0) {
      last_error = std::strerror(errno);  // the first copy may not be listening yet
    } else if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      throw Error(paths.socket.string() + " is not a socket of this user");
    } else {
      Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (sock.fd < 0) throw Error::from_errno("cannot create a socket", errno);
      if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        last_error = std::strerror(errno);
      } else {
        // Checked on the connected socket as well, since the file behind the path could change
        // between lstat and connect.
        if (!peer_is_us(sock.fd)) throw Error("the single-instance socket belongs to another user");
        std::string_view rest = frame;
        while (!rest.empty()) {
          // MSG_NOSIGNAL turns a closed peer into an EPIPE error rather than SIGPIPE; a partial
          // send loops over the rest.
          ssize_t n = ::send(sock.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n < 0) {
            if (errno == EINTR) continue;
            throw Error::from_errno("cannot send to the running instance", errno);
          }
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::shutdown(sock.fd, SHUT_WR);
        char receipt = 0;
        // Waits within the same deadline as the connection attempts, not a fresh timeout.
        if (!wait_readable(sock.fd, deadline)) throw Error("the running instance did not answer");
        if (::read(sock.fd, &receipt, 1) != 1 || receipt != kReceipt)
          throw Error("the running instance refused the hand-over");
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The last connect or lstat error becomes the cause.
  throw Error::with_cause("cannot reach the running instance at " + paths.socket.string(), last_error);
}

// Call at most once: assigning to a thread_ that is still joinable calls std::terminate.
void SingleInstance::start(std::function<void(InstanceMessage)> on_message) {
  on_message_ = std::move(on_message);
  thread_ = std::thread([this] { serve(); });
}

// Serves one connection at a time, returning only on a poll error or a wake from the destructor.
void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      log::error(log::targets::shell, "single instance: poll failed: {}", std::strerror(errno));
      return;
    }
    // The wake pipe is checked first, so shutdown wins even when a connection is also waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    Fd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.fd < 0) continue;
    if (!peer_is_us(conn.fd)) {
      log::warn(log::targets::shell, "single instance: refused a connection of another user");
      continue;
    }
    // A copy that connects and then stalls must not hold the listener for ever.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string frame;
    bool complete = false;
    char buf[4096];
    // The five-second deadline covers the whole read. A frame may exceed kMaxFrame by up to one
    // buffer, which ends the loop as incomplete.
    while (frame.size() <= kMaxFrame && wait_readable(conn.fd, deadline)) {
      ssize_t n = ::read(conn.fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Only end of file, from the sender's shutdown of its writing half, marks the frame
        // complete; a read error does not.
        complete = n == 0;
        break;
      }
      frame.append(buf, static_cast<std::size_t>(n));
    }
    if (!complete) {
      log::warn(log::targets::shell, "single instance: a second copy sent an incomplete message");
      continue;
    }
    InstanceMessage message;
    try {
      message = decode_instance_message(frame);
    } catch (const Error& e) {
      log::warn(log::targets::shell, "single instance: {}", e.chain_text());
      continue;
    }
    ::send(conn.fd, &kReceipt, 1, MSG_NOSIGNAL);
    try {
      // Exceptions from the callback are logged, and the loop keeps serving.
      if (on_message_) on_message_(std::move(message));
    } catch (const std::exception& e) {
      log::error(log::targets::shell, "single instance: callback failed: {}", core::error_text(e));
    }
  }
}

SingleInstance::~SingleInstance() {
  // The wake byte makes serve's poll return, and the join completes before the descriptors serve
  // uses are closed.
  if (thread_.joinable()) {
    char c = 0;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(paths_.socket.c_str());  // still ours: we hold the lock until the next line
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

InstanceMessage current_process_message() {
  InstanceMessage m;
  m.args = core::process_arguments();
  std::vector<char> buf(4096);
  for (;;) {
    // On ERANGE the buffer doubles and getcwd is tried again; any other error leaves cwd empty.
    if (::getcwd(buf.data(), buf.size())) {
      m.cwd = buf.data();
      break;
    }
    if (errno != ERANGE) break;
    buf.resize(buf.size() * 2);
  }
  return m;
}

}  // namespace mirvak::shell
