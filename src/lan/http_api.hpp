#pragma once

// The LAN hub's HTTP API as functions of a request: the router, the CORS layer, the
// acceptance of submission bodies and the routes themselves. The server (lan_server.hpp)
// reads requests and writes what these answer; tests call the same functions without a socket.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/restaurant_context.hpp"
#include "lan/peer_rules.hpp"
#include "store/db.hpp"

namespace mirvak::store {
class OutboxWriter;
}

namespace mirvak::lan {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using RequestHeader = http::request_header<>;
using Response = http::response<http::string_body>;

inline constexpr std::uint16_t LAN_PORT = 4567;
inline constexpr std::size_t kBodyLimit = 2'097'152;
inline constexpr std::string_view kLanVersion = "0.1.0";

// What every request works with; copied per request.
struct LanState {
  std::string device_id;
  store::DbHandle db;
  std::shared_ptr<core::RestaurantContext> restaurant;
  // The pages that get CORS answers and whose browsers may write (any method but GET and HEAD).
  OriginPolicy origins;
  // The LAN address lookup; local_lan_ip unless a test gives another.
  std::function<std::optional<std::string>()> lan_ip;
};

// A submission body once accepted: the key, and every other member.
struct OrderSubmission {
  std::optional<std::string> idempotency_key;
  nlohmann::json body = nlohmann::json::object();
};

// Whether a Content-Type names JSON: application/json or application/*+json, parameters allowed.
bool is_json_media_type(std::string_view content_type);

// The submission, or the rejection (400 or 422, plain text) of a body that is not one.
std::variant<OrderSubmission, Response> accept_submission(std::string_view body);

// The two read routes; each answers its JSON reply or error object.
Response lan_menu_snapshot(const LanState& state, std::string_view kind);
Response lan_health(const LanState& state);

// The answer to a request head, CORS applied, or none when the route takes a JSON body, the
// Origin (if any) is admitted and the Content-Type allows one: then the body is read and
// answer_body gives the answer.
std::optional<Response> answer_head(const LanState& state, const RequestHeader& head);
// The answer to a submission's body: its rejection, or the answer to its insert once `writer`
// has stored it (with every other submission waiting at that moment). The task waits for the
// insert instead of running it; everything passed must outlive the wait.
boost::asio::awaitable<Response> answer_body(const LanState& state, const RequestHeader& head, std::string_view body,
                                             store::OutboxWriter& writer);
// A head that could not be read, answered before the connection closes: 431 when the headers
// were over the limit, else 400 with the parser's reason.
Response head_read_failure(bool too_large, std::string_view reason);
// A body that could not be read: 413 when over the limit, else 400; CORS applied.
Response body_read_failure(const LanState& state, const RequestHeader& head, bool too_large, std::string_view reason);

}  // namespace mirvak::lan
