/*
 * Sends bytes to printers over TCP against loopback fakes: exact delivery, an IPv6 literal, an
 * empty send, a refused port, connect and write time-outs with their defaults and given values,
 * and hosts with embedded NULs. send_error turns a thrown core::Error into its chain text and a
 * success into "sent", so each test compares one string while the timing is taken around the call.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "peripherals/printer_transport.hpp"
#include "peripherals/receipt.hpp"
#include "support/fake_printer.hpp"

namespace mirvak::peripherals {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakePrinter;
using test::FullBacklog;
using test::SlowPrinter;

std::string send_error(const TcpTransport& t, std::string_view bytes, const TcpTimeouts& timeouts = {}) {
  try {
    tcp_send(t, bytes, timeouts);
  } catch (const core::Error& e) {
    return e.chain_text();
  }
  return "sent";
}

TEST(TcpSend, PrinterReceivesExactlyTheRenderedBytes) {
  const std::string bytes = test_job(PrinterConfig{TcpTransport{}, PaperWidth::mm58, true, true});
  FakePrinter printer;
  printer_send(TcpTransport{"127.0.0.1", printer.port()}, bytes);
  EXPECT_EQ(printer.received(), bytes);
}

TEST(TcpSend, IPv6LiteralAndLargeBuffer) {
  std::unique_ptr<FakePrinter> printer;
  try {
    printer = std::make_unique<FakePrinter>(FakePrinter::Mode::Read, true);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no ::1 on this machine";
  }
  // Three MiB whose byte values change along the buffer, so a lost, repeated or misplaced piece
  // shows as a mismatch.
  std::string bytes(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  tcp_send(TcpTransport{"::1", printer->port()}, bytes);
  EXPECT_EQ(printer->received(), bytes);
}

// The fake sets its result only after it has accepted a connection and read it to its close. So an
// empty string, unlike the time-out marker, proves that a connection was made and closed.
TEST(TcpSend, EmptyBufferConnectsAndSendsNothing) {
  FakePrinter printer;
  tcp_send(TcpTransport{"127.0.0.1", printer.port()}, "");
  EXPECT_EQ(printer.received(), "");
}

TEST(TcpSend, RefusedConnection) {
  // A port just freed, with nothing listening.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the system pick a free port; closing without listen leaves nothing
  // behind that port.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  ::close(fd);
  EXPECT_EQ(send_error(TcpTransport{"127.0.0.1", port}, "x"),
            "tcp connect to 127.0.0.1:" + std::to_string(port) + " failed: Connection refused");
}

// The fake's backlog is already full, so the connect gets no answer and only the default
// five-second connect limit ends it. The bounds allow some timer slack on either side.
TEST(TcpSend, HangingConnectTimesOutAfterFiveSeconds) {
  FullBacklog listener;
  const auto start = Clock::now();
  const std::string err = send_error(TcpTransport{"127.0.0.1", listener.port()}, "x");
  const auto took = Clock::now() - start;
  EXPECT_EQ(err, "tcp connect to 127.0.0.1:" + std::to_string(listener.port()) + " failed: connection timed out");
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
}

// The first TcpTimeouts field is the connect limit; the test below ends a write by shortening the
// second.
TEST(TcpSend, ConnectTimeoutIsTheOneGiven) {
  FullBacklog listener;
  const auto start = Clock::now();
  const std::string err = send_error(TcpTransport{"127.0.0.1", listener.port()}, "x", TcpTimeouts{300ms, 10s});
  const auto took = Clock::now() - start;
  EXPECT_THAT(err, testing::EndsWith("failed: connection timed out"));
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
}

// The fake accepts but never reads and keeps a small receive buffer, so 64 MiB cannot all be sent
// and the write stalls until the default ten-second limit. The message is the system's text for
// EAGAIN.
TEST(TcpSend, PrinterThatStopsReadingFailsTheWriteAfterTenSeconds) {
  FakePrinter printer(FakePrinter::Mode::NeverRead);
  const std::string bytes(64 * 1024 * 1024, 'x');
  const auto start = Clock::now();
  const std::string err = send_error(TcpTransport{"127.0.0.1", printer.port()}, bytes);
  const auto took = Clock::now() - start;
  EXPECT_EQ(err, "tcp write failed: Resource temporarily unavailable");
  EXPECT_GE(took, 9900ms);
  EXPECT_LT(took, 14s);
}

TEST(TcpSend, SendTimeoutIsTheOneGiven) {
  FakePrinter printer(FakePrinter::Mode::NeverRead);
  const std::string bytes(64 * 1024 * 1024, 'x');
  const auto start = Clock::now();
  const std::string err = send_error(TcpTransport{"127.0.0.1", printer.port()}, bytes, TcpTimeouts{5s, 300ms});
  const auto took = Clock::now() - start;
  EXPECT_EQ(err, "tcp write failed: Resource temporarily unavailable");
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);
}

// Bytes that show where a cut or a reordering happened.
std::string numbered_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The i / 251 term shifts the pattern every 251 bytes. With i * 7 alone the bytes repeat every
  // 256, so a block displaced by 256 would still compare equal; with the shift, byte 256 is 1792 +
  // 1, which wraps to 1 rather than the 0 of byte 0.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

TEST(TcpSend, APrinterThatKeepsReadingGetsTheWholeBufferHoweverLongItTakes) {
  // About 200 kB/s against a one-second limit: the send outlasts the limit several times.
  SlowPrinter printer(2048);
  const std::string bytes = numbered_bytes(600 * 1024);
  const auto start = Clock::now();
  const std::string result = send_error(TcpTransport{"127.0.0.1", printer.port()}, bytes, TcpTimeouts{5s, 1s});
  const auto took = Clock::now() - start;
  EXPECT_EQ(result, "sent");
  // A send that finished within the limit would show nothing, so the test stops instead of
  // passing.
  ASSERT_GT(took, 1s) << "the printer read too fast to show anything";
  ASSERT_TRUE(printer.wait_closed(1));
  ASSERT_EQ(printer.connections().size(), 1u);
  // Comparing inside EXPECT_TRUE keeps a failure's output to the byte count streamed after it, not
  // two 600 KiB dumps.
  EXPECT_TRUE(printer.connections()[0].data == bytes) << printer.connections()[0].data.size() << " bytes arrived";
}

TEST(TcpSend, AWriteFailsOnlyOnceThePrinterHasStoppedReadingForTheLimit) {
  // Reads steadily for about two seconds, then takes nothing more.
  SlowPrinter printer(2048, 300 * 1024);
  const std::string err =
      send_error(TcpTransport{"127.0.0.1", printer.port()}, numbered_bytes(4 * 1024 * 1024), TcpTimeouts{5s, 1s});
  const auto failed = Clock::now();
  EXPECT_EQ(err, "tcp write failed: Resource temporarily unavailable");
  // The limit runs from the printer's last read; a write cut short fails while it still reads.
  EXPECT_GE(failed - printer.last_read(), 500ms) << "the write failed while the printer was still reading";
}

TEST(TcpSend, AHostWithANulInItDoesNotResolveAndNothingIsSent) {
  // Listening on the address before the NUL, which a host cut there would reach.
  test::QuietListener listener;
  const std::string port = std::to_string(listener.port());
  using namespace std::string_literals;
  // The s suffix keeps each embedded NUL in the string, and the expected message carries the host
  // with its NUL.
  for (const std::string& host : {"127.0.0.1\0.printer.example"s, "127.0.0.1\0"s, "\0127.0.0.1"s})
    EXPECT_EQ(send_error(TcpTransport{host, listener.port()}, "receipt"), "could not resolve " + host + ":" + port);
  // poll with a zero timeout reports a queued connection at once, so this checks that none of the
  // three sends connected.
  EXPECT_FALSE(listener.connection_waiting()) << "a connection reached the printer";
}

}  // namespace
}  // namespace mirvak::peripherals
