#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "lan/lan_address.hpp"
#include "lan/lan_task.hpp"
#include "lan/mdns.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_store.hpp"
#include "support/test_env.hpp"

namespace mirvak::lan {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace targets = core::log::targets;

constexpr const char* kDevice = "0f1e2d3c-4b5a-4697-8877-665544332211";

// Waits until the log of `target` has a line above debug, taking every such line of it.
std::vector<std::string> wait_for_lines(std::string_view target, std::size_t n = 1) {
  std::vector<std::string> lines;
  // Polls up to 200 times, 25 ms apart, about 5 s in all. take() removes the lines it returns, so
  // each call sees only new ones. Fewer than n can come back, and the caller's comparison then
  // fails.
  for (int i = 0; i < 200 && lines.size() < n; ++i) {
    for (auto& l : test::capture_log().take(target))
      if (!l.starts_with("DEBUG") && !l.starts_with("TRACE")) lines.push_back(std::move(l));
    if (lines.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return lines;
}

class LanTaskTest : public ::testing::Test {
 protected:
  // Clears lines that earlier tests left in the shared capture.
  LanTaskTest() { test::capture_log().clear(); }

  LanState state() {
    LanState s;
    s.device_id = kDevice;
    s.db = store_.db();
    s.restaurant = restaurant_;
    return s;
  }
  // An advertisement that completes at once, with what `ad` does.
  LanTaskOptions options(std::function<void(const std::string&, const std::optional<std::string>&, std::uint16_t)> ad) {
    // Wraps a plain callback in a coroutine that finishes at once. An exception thrown by the
    // callback leaves the coroutine and reaches the task, which the failed-advertisement test
    // relies on.
    return options_awaiting([ad = std::move(ad)](std::string d, std::optional<std::string> r,
                                                 std::uint16_t p) -> asio::awaitable<void> {
      ad(d, r, p);
      co_return;
    });
  }
  LanTaskOptions options_awaiting(Advertise ad) {
    LanTaskOptions o;
    // Only the address is set, so the server binds the fixed LAN_PORT, which these tests need
    // free.
    o.server.address = "127.0.0.1";
    o.advertise = std::move(ad);
    return o;
  }

  test::TempStore store_;
  std::shared_ptr<core::RestaurantContext> restaurant_ = std::make_shared<core::RestaurantContext>();
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  // Declared last, so it is destroyed first, before the sink, context and store its tasks use.
  core::Runtime runtime_;
};

TEST_F(LanTaskTest, ListensAdvertisesWithTheRestaurantOfThatMomentThenIsReady) {
  restaurant_->set("r-1");
  std::promise<std::tuple<std::string, std::optional<std::string>, std::uint16_t>> advertised;
  // The callback hands its arguments over through the promise, and get() below waits for them.
  start_lan_task(runtime_, sink_, state(), options([&](const std::string& d, const std::optional<std::string>& r, std::uint16_t p) {
                   advertised.set_value({d, r, p});
                 }));
  ASSERT_TRUE(sink_->wait_for(1));
  EXPECT_EQ(sink_->sent()[0].name, "lan:ready");
  // The ready event names the bound address.
  EXPECT_EQ(sink_->sent()[0].text, R"({"address":"127.0.0.1:4567"})");
  auto [device, restaurant, port] = advertised.get_future().get();
  EXPECT_EQ(device, kDevice);
  EXPECT_EQ(restaurant, std::optional<std::string>("r-1"));
  EXPECT_EQ(port, LAN_PORT);
  EXPECT_EQ(wait_for_lines(targets::lan), std::vector<std::string>{"INFO LAN server listening on 127.0.0.1:4567"});
}

// The first status line of GET /health on the LAN port.
std::string health_status() {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), LAN_PORT});
  const std::string req = "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string reply;
  boost::system::error_code ec;
  char buf[4096];
  // With Connection: close, the server closes after answering. read_some then fails with eof and
  // the loop ends. Bytes read together with an error are still appended.
  for (std::size_t n; (n = s.read_some(asio::buffer(buf), ec)) > 0 || !ec;) reply.append(buf, n);
  return reply.substr(0, reply.find("\r\n"));
}

TEST_F(LanTaskTest, ReadyWaitsForTheConfirmationWhileTheServerAnswers) {
  std::atomic<bool> waiting{false}, confirm{false};
  start_lan_task(runtime_, sink_, state(),
                 options_awaiting([&](std::string, std::optional<std::string>, std::uint16_t) -> asio::awaitable<void> {
                   waiting = true;
                   while (!confirm) co_await core::sleep_for(std::chrono::milliseconds(5));
                 }));
  // Waits up to 2 s for the advertisement to begin.
  for (int i = 0; i < 400 && !waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(waiting);
  // The server already answers while the advertisement is pending, yet no ready event has gone
  // out.
  EXPECT_EQ(health_status(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(sink_->sent().empty());
  // Releasing the coroutine completes the advertisement, and ready follows.
  confirm = true;
  ASSERT_TRUE(sink_->wait_for(1));
  EXPECT_EQ(sink_->sent()[0].name, "lan:ready");
}

TEST_F(LanTaskTest, FailedAdvertisementIsWarnedAndTheServerKeepsServing) {
  start_lan_task(runtime_, sink_, state(), options([](const std::string&, const std::optional<std::string>&, std::uint16_t) {
                   // The error and its cause reach the log as one text, joined by ": ", under the
                   // app target.
                   throw core::Error::with_cause("mdns daemon init failed", "Daemon not running");
                 }));
  EXPECT_EQ(wait_for_lines(targets::app),
            std::vector<std::string>{"WARN mDNS advertise failed: mdns daemon init failed: Daemon not running"});
  EXPECT_EQ(health_status(), "HTTP/1.1 200 OK");
  // A failed advertisement sends no ready event.
  EXPECT_TRUE(sink_->events("lan:ready").empty());
}

TEST_F(LanTaskTest, HeldPortIsWarnedWithoutAdvertisingOrReady) {
  asio::io_context io;
  // Holds the very address and port the task binds.
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), LAN_PORT));
  std::atomic<bool> advertised{false};
  LanTaskOptions o = options([&](const std::string&, const std::optional<std::string>&, std::uint16_t) { advertised = true; });
  start_lan_task(runtime_, sink_, state(), o);
  EXPECT_EQ(wait_for_lines(targets::app), std::vector<std::string>{"WARN LAN server failed to bind: Address already in use"});
  while (runtime_.task_count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(advertised);
  EXPECT_TRUE(sink_->sent().empty());
}

TEST(LocalLanIp, SelectionOverRoutingTablesAndAdapters) {
  // Text in the layout of /proc/net/route: a header line, then tab-separated rows of hex fields.
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // eth0 has only a row with a non-zero destination, while wlan0 has the all-zero destination that
  // marks a default route.
  const std::string wifi_default = header +
                                   "eth0\t0010A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                                   "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
  const std::string two_defaults = header +
                                   "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                                   "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  // eth0 has two addresses and tun0 has none. The order of this list matters to the rule.
  const std::vector<Adapter> adapters = {
      {"lo", {"127.0.0.1"}},
      {"eth0", {"10.0.0.5", "10.0.0.6"}},
      {"wlan0", {"192.168.1.20"}},
      {"tun0", {}},
  };
  struct Case {
    std::string table;
    std::vector<Adapter> adapters;
    std::optional<std::string> expected;
  };
  // In turn: the default route's adapter gives its first IPv4 address. With two default rows, the
  // adapter listed first among adapters wins, with its first address. No default row, a header
  // alone or empty text give none, and so does a default row on an adapter without IPv4. In the
  // last case, wlan0 holds the default route but is given no address, so nothing comes, even
  // though eth0, which has no default row, has one.
  const Case cases[] = {
      {wifi_default, adapters, "192.168.1.20"},
      // Adapter order decides, not the table's.
      {two_defaults, adapters, "10.0.0.5"},
      {header + "eth0\t0010A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", adapters, std::nullopt},
      {header, adapters, std::nullopt},
      {"", adapters, std::nullopt},
      {header + "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", adapters, std::nullopt},
      {wifi_default, {{"wlan0", {}}, {"eth0", {"10.0.0.5"}}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(select_lan_ip(c.table, c.adapters), c.expected) << c.table;
}

// Every adapter of this machine as the system lists them, one entry per name: what the rule is
// stated over, read here the long way.
std::vector<Adapter> every_adapter() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw std::runtime_error("getifaddrs failed");
  std::vector<Adapter> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const Adapter& x) { return x.interface == a->ifa_name; });
    // Each name gets an entry before the family check, so adapters without IPv4 are listed with no
    // addresses, in the order the system gives.
    if (it == out.end()) it = out.insert(out.end(), Adapter{a->ifa_name, {}});
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    // inet_ntop writes dotted text into a buffer of INET_ADDRSTRLEN. An address it cannot convert
    // is left out.
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) it->ipv4.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

TEST(LocalLanIp, ThisMachineAgreesWithTheRuleOverAllItsAdapters) {
  std::ifstream file("/proc/net/route");
  ASSERT_TRUE(file);
  // Reads the whole routing table into one string.
  const std::string table((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto expected = select_lan_ip(table, every_adapter());
  // local_lan_ip must agree with the rule applied to the live table and every adapter.
  EXPECT_EQ(local_lan_ip(), expected) << table;
}

TEST(Mdns, InstanceNameAndTxt) {
  // The device part of the name is the ID's first eight characters, while "abc", which is shorter,
  // is kept whole.
  EXPECT_EQ(instance_name(kDevice), "Mirvak Register 0f1e2d3c");
  EXPECT_EQ(instance_name("abc"), "Mirvak Register abc");
  // A longer multibyte name is cut as well, to the expected text.
  EXPECT_EQ(instance_name("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
            "Mirvak Register \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
  // With no restaurant, restaurant_id is present with an empty value.
  const auto txt = txt_properties(kDevice, std::nullopt);
  EXPECT_EQ(txt, (std::map<std::string, std::string>{{"api_path", "/"},
                                                     {"device_id", kDevice},
                                                     {"health_path", "/health"},
                                                     {"restaurant_id", ""},
                                                     {"version", "0.1.0"}}));
  EXPECT_EQ(txt_properties(kDevice, "r-1").at("restaurant_id"), "r-1");

  for (const auto& [key, value] : txt) EXPECT_TRUE(valid_txt_key(key)) << key;
  // Space and "~" are accepted. Empty, "=", a byte above ASCII, tab, NUL and DEL are refused. The
  // NUL case needs the explicit length 4, because a string_view made from a literal stops at its
  // first NUL.
  const std::pair<std::string_view, bool> keys[] = {
      {"api_path", true}, {"~ !", true}, {"", false}, {"a=b", false}, {"caf\xC3\xA9", false},
      {"tab\t", false},  {std::string_view("nul\0", 4), false}, {"del\x7F", false},
  };
  for (const auto& [key, valid] : keys) EXPECT_EQ(valid_txt_key(key), valid) << key;
}

}  // namespace
}  // namespace mirvak::lan
