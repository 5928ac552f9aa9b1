/*
 * Tests the printer commands against fake TCP printers from the test support code, on a headless
 * shell. The fixture registers the printer commands in a CommandTable of its own and sends every
 * other command name to dispatch_command. call waits for a reply. start builds a CommandCall whose
 * Responder records the reply, whether it came on the main thread, and its place in answer order,
 * so a test can watch replies that arrive later. The later tests check three things: calls queued
 * for a printer that never accepts share one connect time-out; other commands are not held behind
 * them; and a print and a drawer kick reach a slow printer in the order they were called.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "commands/dispatch.hpp"
#include "commands/printer_commands.hpp"
#include "peripherals/receipt.hpp"
#include "shell/headless/headless.hpp"
#include "support/fake_printer.hpp"
#include "support/main_config.hpp"
#include "support/pos_page.hpp"

namespace mirvak::commands {
namespace {

using namespace std::chrono_literals;
using test::FakePrinter;

struct PrinterCommands : ::testing::Test {
  // The printer commands in a table of their own, so that what a test leaves queued goes with
  // it; every other command from the program's table.
  CommandTable printers;
  std::shared_ptr<shell::headless::HeadlessApp> app;
  // Counts answers that arrive on the main thread, so that each Pending gets its position in
  // answer order.
  int answers = 0;

  void SetUp() override {
    register_printer_commands(printers);
    shell::Builder builder;
    // The || short-circuits, so dispatch_command only sees a call that the printer table returned
    // false for.
    builder.command_handler([this](shell::AppHandle& a, shell::CommandCall& c) {
      return printers.dispatch(a, c) || dispatch_command(a, c);
    });
    test::allow_pos_page(builder);
    app = shell::headless::build(builder, test::main_config("test.mirvak.pos", test::kPosPage));
  }

  // Returns the reply of a call, with nothing queued left to await.
  shell::Reply call(const std::string& name, const std::string& payload) {
    return app->invoke_payload(name, shell::Payload::from_json_text(payload));
  }

  // A call whose answer is awaited later; the answer arrives on the main thread.
  struct Pending {
    // Guards the fields below between the responder that fills them and the test thread that reads
    // them through answered.
    std::mutex mutex;
    std::optional<shell::Reply> reply;
    bool answered_on_main = false;
    int position = 0;  // 1 for the test's first answer, and so on
  };
  std::shared_ptr<Pending> start(const std::string& name, const std::string& payload) {
    auto pending = std::make_shared<Pending>();
    // The responder keeps its own reference to the app so that it can ask on_main_thread when the
    // answer comes.
    auto a = app;
    shell::CommandCall c{name, shell::Payload::from_json_text(payload), "main", test::kPosPage, "",
                         shell::Responder([this, pending, a](shell::Reply r) {
                           std::lock_guard lock(pending->mutex);
                           pending->answered_on_main = a->on_main_thread();
                           // answers only increases for main-thread answers, so positions compare
                           // replies across calls: a lower position was answered first.
                           if (pending->answered_on_main) pending->position = ++answers;
                           pending->reply = std::move(r);
                         })};
    // Fails if neither table handled the name; the returned Pending may already hold a reply or
    // may be filled later.
    EXPECT_TRUE(printers.dispatch(*app, c) || dispatch_command(*app, c));
    return pending;
  }
  // True once the responder has stored a reply.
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
  // The expected bytes come from test_job for a config built in code with a default-constructed
  // transport, so the check compares only the job's bytes, not where they were sent.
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
  // "Tea", 28 spaces and "1" make a 32-character line on the mm58 paper chosen in this config.
  EXPECT_THAT(got, testing::HasSubstr("Tea" + std::string(28, ' ') + "1\n"));
  // With open_drawer set, the job must end with these eight bytes.
  EXPECT_THAT(got, testing::EndsWith(std::string("\x1D\x56\x01\x1B\x70\x01\x19\xFA", 8)));
}

TEST_F(PrinterCommands, DrawerKick) {
  FakePrinter printer;
  auto r = call("drawer_kick", R"({"config":)" + tcp_config(printer.port(), R"(,"has_cash_drawer":true)") + "}");
  ASSERT_TRUE(r.ok) << r.text;
  // The explicit length of 5 is needed because the bytes contain a zero byte, which would end a
  // plain C string.
  EXPECT_EQ(printer.received(), std::string("\x1B\x70\x00\x19\xFA", 5));

  // This config leaves out has_cash_drawer, and the command refuses it with the text below.
  r = call("drawer_kick", R"({"config":)" + tcp_config(1) + "}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "printer config does not have a cash drawer wired");
}

TEST_F(PrinterCommands, ErrorsAnswerTheChainText) {
  auto r = call("printer_test", R"({"config":{"transport":"usb","vendor_id":"0X04B8","product_id":"1"}})");
  EXPECT_FALSE(r.ok);
  // The refusal text joins the field name and the value with the number parser's own message.
  EXPECT_EQ(r.text, "invalid vendor_id: 0X04B8: invalid digit found in string");

  r = call("printer_test", R"({"config":{"host":"h"}})");
  EXPECT_FALSE(r.ok);
  // A missing field is reported together with the command's name.
  EXPECT_THAT(r.text, testing::HasSubstr("missing field `transport`"));
  EXPECT_THAT(r.text, testing::HasSubstr("printer_test"));

  r = call("printer_print", R"({"payload":{"config":{"transport":"tcp","host":"h"},"receipt":{"header":[],"title":"T",)"
                            R"("lines":[{"label":"a","emphasis":"italic"}],"totals":[],"footer":[]}}})");
  EXPECT_FALSE(r.ok);
  // An unknown emphasis value in a receipt line is refused while the payload is decoded.
  EXPECT_THAT(r.text, testing::HasSubstr("unknown variant `italic`"));
}

TEST_F(PrinterCommands, AHostWithANulFromThePageIsNotCutThere) {
  test::QuietListener listener;
  const std::string port = std::to_string(listener.port());
  const auto r = call("printer_test", R"({"config":{"transport":"tcp","host":"127.0.0.1\u0000.printer.example","port":)" +
                                          port + "}}");
  EXPECT_FALSE(r.ok);
  // std::string(1, '\0') puts the zero byte into the expected text. The whole host name, with the
  // zero byte and the text after it, is what failed to resolve.
  EXPECT_EQ(r.text, "could not resolve 127.0.0.1" + std::string(1, '\0') + ".printer.example:" + port);
  EXPECT_FALSE(listener.connection_waiting()) << "the test receipt reached 127.0.0.1";
}

TEST_F(PrinterCommands, ListUsbOnThisMachineIsEmpty) {
  const auto r = call("printer_list_usb", "{}");
  ASSERT_TRUE(r.ok) << r.text;
  // The test expects an empty array, meaning no USB printer is found where the tests run.
  EXPECT_EQ(r.text, "[]");
}

TEST_F(PrinterCommands, TwentyPrintsToAPrinterThatNeverAcceptsCostOneTimeOutWhileOtherCallsAnswerAtOnce) {
  // The first print's connect hangs for its 5 s; the others wait their turns behind it.
  test::FullBacklog listener;
  const std::string config = R"({"config":)" + tcp_config(listener.port()) + "}";
  std::vector<std::shared_ptr<Pending>> prints;
  // None of the twenty is answered when start returns, so the prints are queued rather than run
  // inside dispatch.
  for (int i = 0; i < 20; ++i) {
    prints.push_back(start("printer_test", config));
    EXPECT_FALSE(answered(prints.back()));
  }

  // For as long as the first one waits, every other call is answered before its dispatch
  // returns, a device call with arguments that do not decode included.
  const auto started = std::chrono::steady_clock::now();
  int others = 0;
  while (!answered(prints[0])) {
    // This caps the loop in case the first print never gets an answer.
    ASSERT_LT(std::chrono::steady_clock::now() - started, 30s) << "the first print was never answered";
    auto info = start("app_info", "{}");
    ASSERT_TRUE(answered(info)) << "app_info waited behind the prints";
    EXPECT_TRUE(info->reply->ok) << info->reply->text;
    // This payload lacks "host", so decoding refuses it; the refusal must come back at once and
    // not queue behind the prints.
    auto refused = start("printer_print", R"({"payload":{"config":{"transport":"tcp"}}})");
    ASSERT_TRUE(answered(refused)) << "an argument error waited behind the prints";
    EXPECT_EQ(refused->reply->text, "invalid args `payload` for command `printer_print`: missing field `host`");
    ++others;
    // Waits up to 200 ms for the first print before the next round of other calls.
    app->wait_for([&] { return answered(prints[0]); }, 200ms);
  }
  // More than one round means the other calls were answered at least twice while the first print
  // was still waiting.
  EXPECT_GT(others, 1);
  const std::string timed_out =
      "tcp connect to 127.0.0.1:" + std::to_string(listener.port()) + " failed: connection timed out";
  EXPECT_TRUE(prints[0]->answered_on_main);
  EXPECT_EQ(prints[0]->reply->text, timed_out);

  // The prints called before the printer failed get its failure without a time-out of their
  // own each: all of them long before a second connect could have timed out.
  ASSERT_TRUE(app->wait_for([&] { return std::ranges::all_of(prints, [&](const auto& p) { return answered(p); }); },
                            4s))
      << "the queued prints each waited for a connect of their own";
  for (std::size_t i = 1; i < prints.size(); ++i) {
    EXPECT_TRUE(prints[i]->answered_on_main) << "print " << i;
    EXPECT_FALSE(prints[i]->reply->ok) << "print " << i;
    EXPECT_EQ(prints[i]->reply->text, timed_out) << "print " << i;
  }

  // A print called after the failure tries the printer again: it waits for its own connect.
  auto again = start("printer_test", config);
  // One second is well under the 5 s time-out, so an answer inside it would mean the call reused
  // the earlier failure.
  app->wait_for([&] { return answered(again); }, 1s);
  EXPECT_FALSE(answered(again)) << "a call made after the failure was answered without trying the printer";
}

TEST_F(PrinterCommands, APrintThenADrawerKickReachASlowPrinterInCallOrder) {
  // A long receipt that this printer takes a couple of seconds to read.
  peripherals::PrintReceiptPayload payload;
  payload.config = {peripherals::TcpTransport{}, peripherals::PaperWidth::mm80, true, false};
  payload.receipt.title = "Bill";
  std::string lines;
  for (int i = 0; i < 7000; ++i) {
    const std::string label = "Item " + std::to_string(i);
    payload.receipt.lines.push_back({label, "9.99"});
    // Commas go between items and not before the first one.
    lines += (i ? "," : "") + (R"({"label":")" + label + R"(","amount":"9.99"})");
  }
  // The bytes the first connection must carry, compared at the end of the test.
  const std::string receipt_bytes = peripherals::print_job(payload);

  test::SlowPrinter printer(2048);
  // While held, the printer stops reading, so the receipt cannot be fully sent until release.
  printer.hold();
  const std::string config = tcp_config(printer.port(), R"(,"has_cash_drawer":true)");
  auto print = start("printer_print", R"({"payload":{"config":)" + config + R"(,"receipt":{"header":[],"title":"Bill",)" +
                                          R"("lines":[)" + lines + R"(],"totals":[],"footer":[]}}})");
  auto kick = start("drawer_kick", R"({"config":)" + config + "}");

  // The receipt fills what the held printer buffers and waits; the pulse waits behind it.
  ASSERT_TRUE(app->wait_for([&] { return !printer.connections().empty(); }, 10s));
  // The drawer kick gets 500 ms to open a second connection; the check below expects that it did
  // not.
  app->wait_for([&] { return printer.connections().size() > 1; }, 500ms);
  EXPECT_EQ(printer.connections().size(), 1u) << "the drawer's connection came while the receipt waited";
  EXPECT_FALSE(answered(print)) << "the receipt did not wait: the printer held too little of it back";
  printer.release();

  // The long limit allows for the slow printer reading the 7000-line receipt after release.
  ASSERT_TRUE(app->wait_for([&] { return answered(print) && answered(kick); }, 60s));
  EXPECT_TRUE(print->reply->ok) << print->reply->text;
  EXPECT_TRUE(kick->reply->ok) << kick->reply->text;
  // The kick's answer must come after the print's answer, not just reach the printer later.
  EXPECT_LT(print->position, kick->position) << "the drawer kick was answered first";

  // Both connections must be closed before their data is read, so that each one's bytes are
  // complete.
  ASSERT_TRUE(printer.wait_closed(2));
  const auto connections = printer.connections();
  ASSERT_EQ(connections.size(), 2u);
  // Comparing with == and printing only the sizes keeps a failed check from dumping the whole
  // receipt.
  EXPECT_TRUE(connections[0].data == receipt_bytes) << "the first connection brought " << connections[0].data.size()
                                                    << " bytes, not the receipt's " << receipt_bytes.size();
  EXPECT_TRUE(connections[1].data == std::string("\x1B\x70\x00\x19\xFA", 5))
      << "the second connection brought " << connections[1].data.size() << " bytes, not the pulse";
}

}  // namespace
}  // namespace mirvak::commands
