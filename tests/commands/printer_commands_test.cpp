#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>

#include "../peripherals/fake_printer.hpp"
#include "commands/dispatch.hpp"
#include "peripherals/receipt.hpp"
#include "shell/headless/headless.hpp"
#include "support/main_config.hpp"
#include "support/pos_page.hpp"

namespace mirvak::commands {
namespace {

using namespace std::chrono_literals;
using test::FakePrinter;

struct PrinterCommands : ::testing::Test {
  std::shared_ptr<shell::headless::HeadlessApp> app;

  void SetUp() override {
    shell::Builder builder;
    builder.command_handler(&dispatch_command);
    test::allow_pos_page(builder);
    app = shell::headless::build(builder, test::main_config("test.mirvak.pos", test::kPosPage));
  }

  shell::Reply call(const std::string& name, const std::string& payload) {
    return app->invoke_payload(name, shell::Payload::from_json_text(payload));
  }

  // A call whose answer is awaited later; the answer arrives on the main thread.
  struct Pending {
    std::mutex mutex;
    std::optional<shell::Reply> reply;
    bool answered_on_main = false;
  };
  std::shared_ptr<Pending> start(const std::string& name, const std::string& payload) {
    auto pending = std::make_shared<Pending>();
    auto a = app;
    shell::CommandCall c{name, shell::Payload::from_json_text(payload), "main", test::kPosPage, "",
                         shell::Responder([pending, a](shell::Reply r) {
                           std::lock_guard lock(pending->mutex);
                           pending->answered_on_main = a->on_main_thread();
                           pending->reply = std::move(r);
                         })};
    EXPECT_TRUE(command_table().dispatch(*app, c));
    return pending;
  }
  bool answered(const std::shared_ptr<Pending>& p) {
    std::lock_guard lock(p->mutex);
    return p->reply.has_value();
  }
};

std::string tcp_config(std::uint16_t port, const std::string& extra = "") {
  return R"({"transport":"tcp","host":"127.0.0.1","port":)" + std::to_string(port) + extra + "}";
}

TEST_F(PrinterCommands, PrinterTestSendsTheTestReceipt) {
  FakePrinter printer;
  const auto r = call("printer_test", R"({"config":)" + tcp_config(printer.port(), R"(,"has_cash_drawer":true)") + "}");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
  peripherals::PrinterConfig config{peripherals::TcpTransport{}, peripherals::PaperWidth::mm80, true, false};
  EXPECT_EQ(printer.received(), peripherals::test_job(config));
}

TEST_F(PrinterCommands, PrinterPrintSendsTheReceiptAndPulse) {
  FakePrinter printer;
  const std::string receipt = R"({"header":["Cafe"],"title":"Bill","lines":[{"label":"Tea","amount":"1"}],)"
                              R"("totals":[],"footer":[],"open_drawer":true})";
  const std::string config =
      tcp_config(printer.port(), R"(,"has_cash_drawer":true,"drawer_pin_5":true,"paper":"mm58")");
  const auto r = call("printer_print", R"({"payload":{"config":)" + config + R"(,"receipt":)" + receipt + "}}");
  ASSERT_TRUE(r.ok) << r.text;
  const std::string got = printer.received();
  EXPECT_THAT(got, testing::StartsWith("\x1B\x40\x1B\x61\x01\x1B\x45\x01" "Cafe\n"));
  EXPECT_THAT(got, testing::HasSubstr("Tea" + std::string(28, ' ') + "1\n"));
  EXPECT_THAT(got, testing::EndsWith(std::string("\x1D\x56\x01\x1B\x70\x01\x19\xFA", 8)));
}

TEST_F(PrinterCommands, DrawerKick) {
  FakePrinter printer;
  auto r = call("drawer_kick", R"({"config":)" + tcp_config(printer.port(), R"(,"has_cash_drawer":true)") + "}");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(printer.received(), std::string("\x1B\x70\x00\x19\xFA", 5));

  r = call("drawer_kick", R"({"config":)" + tcp_config(1) + "}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "printer config does not have a cash drawer wired");
}

TEST_F(PrinterCommands, ErrorsAnswerTheChainText) {
  auto r = call("printer_test", R"({"config":{"transport":"usb","vendor_id":"0X04B8","product_id":"1"}})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "invalid vendor_id: 0X04B8: invalid digit found in string");

  r = call("printer_test", R"({"config":{"host":"h"}})");
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.text, testing::HasSubstr("missing field `transport`"));
  EXPECT_THAT(r.text, testing::HasSubstr("printer_test"));

  r = call("printer_print", R"({"payload":{"config":{"transport":"tcp","host":"h"},"receipt":{"header":[],"title":"T",)"
                            R"("lines":[{"label":"a","emphasis":"italic"}],"totals":[],"footer":[]}}})");
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.text, testing::HasSubstr("unknown variant `italic`"));
}

TEST_F(PrinterCommands, AHostWithANulFromThePageIsNotCutThere) {
  test::QuietListener listener;
  const std::string port = std::to_string(listener.port());
  const auto r = call("printer_test", R"({"config":{"transport":"tcp","host":"127.0.0.1\u0000.printer.example","port":)" +
                                          port + "}}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "could not resolve 127.0.0.1" + std::string(1, '\0') + ".printer.example:" + port);
  EXPECT_FALSE(listener.connection_waiting()) << "the test receipt reached 127.0.0.1";
}

TEST_F(PrinterCommands, ListUsbOnThisMachineIsEmpty) {
  const auto r = call("printer_list_usb", "{}");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "[]");
}

TEST_F(PrinterCommands, AWaitingPrintDoesNotHoldTheMainThread) {
  // The print's connect hangs for its 5 s.
  test::FullBacklog listener;
  const auto started = std::chrono::steady_clock::now();
  auto print = start("printer_test", R"({"config":)" + tcp_config(listener.port()) + "}");
  EXPECT_FALSE(answered(print));

  // Meanwhile the main thread answers other calls at once.
  FakePrinter other;
  const auto r = call("drawer_kick", R"({"config":)" + tcp_config(other.port(), R"(,"has_cash_drawer":true)") + "}");
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(answered(print));

  ASSERT_TRUE(app->wait_for([&] { return answered(print); }, 10s));
  EXPECT_TRUE(print->answered_on_main);
  EXPECT_FALSE(print->reply->ok);
  EXPECT_EQ(print->reply->text,
            "tcp connect to 127.0.0.1:" + std::to_string(listener.port()) + " failed: connection timed out");
}

}  // namespace
}  // namespace mirvak::commands
