/*
 * Tests single-instance support: the framed message a later copy sends (its arguments and working
 * folder), and SingleInstance, where the first copy claims a lock and socket named after the
 * identifier in a private folder, and later copies hand their message over to it. The claim
 * holder's listener delivers messages to a sink on another thread, so Received collects them under
 * a mutex. Other cases check stale sockets, symlinked socket and lock paths, folder permissions
 * and the cleaning of identifiers into file names.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "core/error.hpp"
#include "shell/single_instance.hpp"
#include "support/home_environment.hpp"

namespace mirvak::shell {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

TEST(InstanceMessage, RoundTripsAnyBytes) {
  // Covers an empty message, a NUL byte inside an argument, bytes that are not UTF-8, and a
  // 100000-byte argument.
  std::vector<InstanceMessage> cases = {
      {{}, ""},
      {{"/usr/bin/mirvak-pos-desktop"}, "/home/u"},
      {{"a", "", "with space", std::string("nul\0inside", 10), "\xff\xfe not utf-8", "\n"}, "/tmp/\xc3\xa9"},
      {{std::string(100000, 'x')}, "/"},
  };
  for (const auto& m : cases) EXPECT_EQ(decode_instance_message(encode_instance_message(m)), m);
}

TEST(InstanceMessage, RejectsBrokenFrames) {
  std::string good = encode_instance_message({{"a", "bc"}, "/w"});
  // Cases: empty input, a wrong 4-byte header, a truncated frame, a trailing byte, a frame with no
  // texts, and a declared length past the end.
  std::vector<std::string> bad = {
      "",
      "XXXX" + good.substr(4),
      good.substr(0, good.size() - 1),
      good + "!",
      std::string("MSI1\0\0\0\0", 8),        // no texts at all
      std::string("MSI1\0\0\0\1\0\0\1\0", 12),  // a length beyond the frame
  };
  for (const auto& f : bad) EXPECT_THROW(decode_instance_message(f), core::Error) << f.size();
}

// Collects messages from the listener thread; wait returns false if n messages have not arrived
// within 5 seconds.
struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<InstanceMessage> messages;
  std::function<void(InstanceMessage)> sink() {
    return [this](InstanceMessage msg) {
      std::lock_guard lock(m);
      messages.push_back(std::move(msg));
      cv.notify_all();
    };
  }
  bool wait(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return messages.size() >= n; });
  }
};

TEST(SingleInstance, FirstClaimsLaterOnesHandOver) {
  TempDir dir;
  // While the first claim is held, a second claim with the same identifier returns null.
  auto first = SingleInstance::claim(dir.path(), "test.mirvak.pos");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->paths().socket, dir.path() / "test.mirvak.pos.sock");
  EXPECT_EQ(SingleInstance::claim(dir.path(), "test.mirvak.pos"), nullptr);
  EXPECT_NE(SingleInstance::claim(dir.path(), "other.app"), nullptr);  // names are per identifier

  Received got;
  first->start(got.sink());
  InstanceMessage m1{{"prog", "--x", "\x01\xff"}, "/somewhere"};
  InstanceMessage m2{{"prog"}, "/else"};
  // Messages arrive in the order they were handed over.
  SingleInstance::hand_over(dir.path(), "test.mirvak.pos", m1);
  SingleInstance::hand_over(dir.path(), "test.mirvak.pos", m2);
  ASSERT_TRUE(got.wait(2));
  EXPECT_EQ(got.messages[0], m1);
  EXPECT_EQ(got.messages[1], m2);

  // Dropping the claim removes the socket and frees the name.
  first.reset();
  EXPECT_FALSE(fs::exists(dir.path() / "test.mirvak.pos.sock"));
  EXPECT_NE(SingleInstance::claim(dir.path(), "test.mirvak.pos"), nullptr);  // free again
}

TEST(SingleInstance, HandOverWithoutAnyoneListeningFails) {
  TempDir dir;
  // With nobody listening, the hand-over fails within the 200 ms limit.
  EXPECT_THROW(SingleInstance::hand_over(dir.path(), "test.mirvak.pos", {{"p"}, "/"}, std::chrono::milliseconds(200)),
               core::Error);
}

TEST(SingleInstance, StaleSocketIsTakenOver) {
  TempDir dir;
  // A dead copy's socket: bound, then its owner went away without removing it.
  auto sock_path = dir.path() / "test.mirvak.pos.sock";
  // Binding then closing leaves a socket file with no listener, which claim must replace.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(fs::symlink_status(sock_path)));

  auto first = SingleInstance::claim(dir.path(), "test.mirvak.pos");
  ASSERT_NE(first, nullptr);
  Received got;
  first->start(got.sink());
  SingleInstance::hand_over(dir.path(), "test.mirvak.pos", {{"p", "after-stale"}, "/w"});
  ASSERT_TRUE(got.wait(1));
  EXPECT_EQ(got.messages[0].args.at(1), "after-stale");
}

TEST(SingleInstance, PlantedSymlinksAreNeverFollowed) {
  TempDir dir, elsewhere;
  auto target = elsewhere.path() / "victim";
  std::ofstream(target) << "keep me";
  auto sock_path = dir.path() / "test.mirvak.pos.sock";

  // The client refuses a socket path that is a symlink.
  fs::create_symlink(target, sock_path);
  // hand_over throws instead of connecting through the link.
  EXPECT_THROW(SingleInstance::hand_over(dir.path(), "test.mirvak.pos", {{"p"}, "/"}, std::chrono::milliseconds(200)),
               core::Error);

  // The first copy removes the link itself, never its target.
  auto first = SingleInstance::claim(dir.path(), "test.mirvak.pos");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(fs::exists(target));
  // The link was replaced by a real socket, and the target file is untouched.
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(sock_path)));
  first.reset();

  // A lock file planted as a symlink is refused.
  fs::remove(dir.path() / "test.mirvak.pos.lock");
  // The lock file is removed so that a symlink can take its place.
  fs::create_symlink(target, dir.path() / "test.mirvak.pos.lock");
  EXPECT_THROW(SingleInstance::claim(dir.path(), "test.mirvak.pos"), core::Error);
  std::ifstream in(target);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

TEST(SingleInstance, FolderMustBePrivate) {
  TempDir dir;
  // A folder others can read or enter is refused by both claim and hand_over.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  EXPECT_THROW(SingleInstance::claim(dir.path(), "test.mirvak.pos"), core::Error);
  EXPECT_THROW(SingleInstance::hand_over(dir.path(), "test.mirvak.pos", {{"p"}, "/"}), core::Error);

  TempDir real;
  auto link = dir.path() / "link";
  fs::create_symlink(real.path(), link);
  // A symlinked folder is refused even when its target is private.
  EXPECT_THROW(SingleInstance::check_private_dir(link), core::Error);
  EXPECT_NO_THROW(SingleInstance::check_private_dir(real.path()));
}

TEST(SingleInstance, NamesAreReducedToSafeCharacters) {
  TempDir dir;
  auto p = SingleInstance::paths_for(dir.path(), "../evil/name with space");
  EXPECT_EQ(p.lock.parent_path(), dir.path());
  // The slash and space become underscores and an app. prefix is added, so the name stays inside
  // the folder; a 200-character identifier is refused.
  EXPECT_EQ(p.lock.filename(), "app.._evil_name_with_space.lock");
  EXPECT_THROW(SingleInstance::paths_for(dir.path(), std::string(200, 'a')), core::Error);
}

}  // namespace
}  // namespace mirvak::shell
