/*
 * Answers LAN hub requests in two phases. answer_head routes on the head alone, answers OPTIONS
 * preflights, refuses writes from disallowed browser origins, and returns none only for a submit
 * route whose Content-Type names JSON. The server then reads the body, and answer_body matches the
 * same head again, accepts the submission, waits for the OutboxWriter insert and answers 202 with
 * the queued row. Every answer built from a head passes through finish, which adds Vary, the
 * allow-origin header, keep-alive and the HEAD handling; head_read_failure has no head to give it
 * and skips finish.
 */
#include "lan/http_api.hpp"

#include <utility>

#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>

#include "core/error.hpp"
#include "core/json_decode.hpp"
#include "core/json_reply.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "lan/lan_address.hpp"
#include "store/outbox.hpp"
#include "store/outbox_writer.hpp"
#include "store/snapshot.hpp"

namespace mirvak::lan {

namespace {

// Appended to every answer, because the CORS headers sent depend on these request headers and a
// cache must key on them.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kAllowMethods = "GET,POST,OPTIONS";

// Built as HTTP/1.1 (version 11); finish sets the version again in any case.
Response json_reply(http::status status, std::string json_text) {
  Response r{status, 11};
  r.set(http::field::content_type, "application/json");
  r.body() = std::move(json_text);
  return r;
}

// Text that is not UTF-8 is written with U+FFFD rather than failing the answer.
template <typename Json>
std::string reply_text(const Json& value) {
  // An indent of -1 gives the compact one-line form.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response error_object(http::status status, std::string message) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::move(message);
  return json_reply(status, reply_text(body));
}

Response plain_text(http::status status, std::string text) {
  Response r{status, 11};
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.body() = std::move(text);
  return r;
}

Response empty(http::status status) { return Response{status, 11}; }

// An Origin header that is present but empty comes back as an empty string, not none, and the
// policy decides on it.
std::optional<std::string> origin_of_request(const RequestHeader& head) {
  const auto it = head.find(http::field::origin);
  if (it == head.end()) return std::nullopt;
  return std::string(it->value());
}

// Tokens are lowercased first and "close" wins over "keep-alive": HTTP/1.0 with "Keep-Alive,
// close" gives false, HTTP/1.0 with only "keep-alive" gives true, and HTTP/1.1 with no header
// gives true.
bool wants_keep_alive(const RequestHeader& head) {
  const std::string connection = core::lower_ascii(head[http::field::connection]);
  bool close = false, keep = false;
  for (auto token : http::token_list(connection)) {
    if (token == "close") close = true;
    if (token == "keep-alive") keep = true;
  }
  if (close) return false;
  return head.version() >= 11 || keep;
}

// Vary on every answer; the allow headers only for an origin the policy allows.
Response finish(const LanState& state, const RequestHeader& head, Response r) {
  // The allow-origin header echoes the exact request Origin, only when one is sent and the policy
  // admits it.
  const auto origin = origin_of_request(head);
  if (origin && state.origins.allows(*origin)) r.set(http::field::access_control_allow_origin, *origin);
  // A Vary already set on the answer is kept and extended rather than replaced.
  if (const auto vary = r.find(http::field::vary); vary != r.end() && !vary->value().empty())
    r.set(http::field::vary, std::string(vary->value()) + ", " + std::string(kVary));
  else
    r.set(http::field::vary, kVary);
  r.version(11);
  r.keep_alive(wants_keep_alive(head));
  // Content-Length is computed from the full body here, so a HEAD answer below keeps the length a
  // GET would have while sending no body.
  r.prepare_payload();
  if (head.method() == http::verb::head) {
    const auto length = r.body().size();
    r.body().clear();
    r.content_length(length);
  }
  return r;
}

Response preflight(const LanState& state, const RequestHeader& head) {
  Response r = empty(http::status::ok);
  const auto origin = origin_of_request(head);
  // Methods and headers are offered when no Origin is sent or it is admitted; the status is 200
  // either way, and the allow-origin header still comes only from finish.
  if (!origin || state.origins.allows(*origin)) {
    r.set(http::field::access_control_allow_methods, kAllowMethods);
    r.set(http::field::access_control_allow_headers, "*");
  }
  return finish(state, head, std::move(r));
}

struct Route {
  // Health and Snapshot are reads, Submit is the only kind that needs a body, and the other three
  // are answered from the head.
  enum Kind { Health, Snapshot, Submit, NotFound, MethodNotAllowed, BadPath } kind;
  std::string arg;  // the kind, the cloud path, the Allow value or the rejection text
};

// The path and query of a request target. A target in absolute form (an http or https URL, as
// a proxy-minded client sends it) is routed on the part after its authority; anything else
// that does not begin with "/" gives an empty path, which no route takes.
std::string_view origin_form(std::string_view target) {
  // A target already in origin form, or an empty one, passes through unchanged.
  if (target.empty() || target.front() == '/') return target;
  const auto url = boost::urls::parse_absolute_uri(target);
  if (!url || !url->has_authority() || url->has_userinfo() || url->encoded_host().empty()) return {};
  if (url->scheme_id() != boost::urls::scheme::http && url->scheme_id() != boost::urls::scheme::https) return {};
  // The path and the query follow the authority in the target itself.
  return target.substr(static_cast<std::size_t>(url->encoded_path().data() - target.data()));
}

Route match(http::verb method, std::string_view target) {
  target = origin_form(target);
  // The query is dropped before matching; an empty target gives an empty path, which falls through
  // to NotFound.
  const std::string_view path = target.substr(0, target.find('?'));
  // HEAD routes exactly like GET; finish later strips the body.
  const bool get = method == http::verb::get || method == http::verb::head;
  if (path == "/health") return get ? Route{Route::Health, {}} : Route{Route::MethodNotAllowed, "GET,HEAD"};
  // Each LAN path maps to the cloud path that the outbox request will carry; any method but POST
  // gets 405 with Allow "POST".
  for (const auto& [lan, cloud] : {std::pair{"/orders", "/api/orders"}, std::pair{"/kots", "/api/kots"},
                                   std::pair{"/payments", "/api/payments"}}) {
    if (path == lan)
      return method == http::verb::post ? Route{Route::Submit, cloud} : Route{Route::MethodNotAllowed, "POST"};
  }
  constexpr std::string_view prefix = "/menu/snapshot/";
  if (path.starts_with(prefix)) {
    const std::string_view segment = path.substr(prefix.size());
    // The slash check runs on the raw segment, so "/menu/snapshot/a%2Fb" reaches decoding and
    // yields the kind "a/b", while "/menu/snapshot/a/b" is a 404. Both checks come before the
    // method check.
    if (segment.empty() || segment.find('/') != std::string_view::npos) return {Route::NotFound, {}};
    if (!get) return {Route::MethodNotAllowed, "GET,HEAD"};
    auto kind = core::percent_decode(segment);
    // A malformed escape gives 400 with this text rather than 404.
    if (!kind) return {Route::BadPath, "Invalid URL: invalid percent-encoding in the path segment"};
    if (!core::is_valid_utf8(*kind)) return {Route::BadPath, "Invalid URL: the path segment is not valid UTF-8"};
    return {Route::Snapshot, std::move(*kind)};
  }
  return {Route::NotFound, {}};
}

}  // namespace

bool is_json_media_type(std::string_view content_type) {
  // The essence is the part before the first ';', trimmed; "Application/Vnd.X+JSON; charset=utf-8"
  // gives type "application" and subtype "vnd.x+json", and so matches.
  std::string_view essence = core::trim_whitespace(content_type.substr(0, content_type.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string type = core::lower_ascii(core::trim_whitespace(essence.substr(0, slash)));
  const std::string subtype = core::lower_ascii(core::trim_whitespace(essence.substr(slash + 1)));
  if (type != "application" || subtype.empty()) return false;
  if (subtype.find_first_of(" \t/") != std::string::npos) return false;
  // The length check rejects a bare "+json" subtype; "json" itself is accepted.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::variant<OrderSubmission, Response> accept_submission(std::string_view body) {
  core::RawValue value;
  try {
    // Text that is not JSON is a 400, while JSON of the wrong shape is a 422 below.
    value = core::parse_raw(body);
  } catch (const core::DecodeError& e) {
    return plain_text(http::status::bad_request, "Failed to parse the request body as JSON: " + e.chain_text());
  }
  constexpr std::string_view kNotTarget = "Failed to deserialize the JSON body into the target type: ";
  OrderSubmission out;
  try {
    // A body that is not an object ends in the outer handler as a 422 with the bare decode text.
    if (!value.is_object()) core::invalid_type(value, "struct OrderSubmission");
    const core::RawValue* key = value.find_unique("idempotency_key");
    if (key != nullptr) {
      try {
        out.idempotency_key = core::decode<std::optional<std::string>>(*key);
      } catch (const core::DecodeError& e) {
        // A key of the wrong type gets a 422 whose text names the field.
        return plain_text(http::status::unprocessable_entity,
                          std::string(kNotTarget) + "idempotency_key: " + e.chain_text());
      }
    }
  } catch (const core::DecodeError& e) {
    return plain_text(http::status::unprocessable_entity, std::string(kNotTarget) + e.chain_text());
  }
  // Every other member is copied in its order, without the key, which travels separately in the
  // outbox request.
  core::RawValue rest = core::RawValue::object();
  for (const auto& m : value.members())
    if (m.key != "idempotency_key") rest.members().push_back(m);
  out.body = rest.to_json();
  return out;
}

namespace {

store::EnqueueRequest outbox_request(const LanState& state, const OrderSubmission& submission,
                                     std::string_view cloud_path) {
  store::EnqueueRequest request;
  request.method = "POST";
  request.path = std::string(cloud_path);
  request.body = submission.body;
  // The restaurant id is read at enqueue time and is none when no context is set.
  request.restaurant_id = state.restaurant ? state.restaurant->get() : std::nullopt;
  request.idempotency_key = submission.idempotency_key;
  return request;
}

Response queued_reply(const store::EnqueueResponse& queued) {
  nlohmann::json reply = nlohmann::json::object();
  reply["id"] = queued.id;
  reply["idempotencyKey"] = queued.idempotency_key;
  reply["queued"] = true;
  reply["queuedAt"] = core::to_stored_time(queued.queued_at);
  reply["status"] = store::outbox_status_text(queued.status);
  return json_reply(http::status::accepted, reply_text(reply));
}

}  // namespace

Response lan_menu_snapshot(const LanState& state, std::string_view kind) {
  std::optional<store::MenuSnapshot> snapshot;
  try {
    // A read error answers 500 with its text; a kind with no stored row answers 404.
    snapshot = store::menu_snapshot_read(state.db, kind);
  } catch (const std::exception& e) {
    return error_object(http::status::internal_server_error, core::error_text(e));
  }
  if (!snapshot) return error_object(http::status::not_found, "no snapshot for kind");
  nlohmann::json reply = nlohmann::json::object();
  reply["data"] = snapshot->data;
  reply["etag"] = core::or_null<nlohmann::json>(snapshot->etag);
  reply["fetchedAt"] = core::to_stored_time(snapshot->fetched_at);
  reply["kind"] = snapshot->kind;
  reply["restaurantId"] = snapshot->restaurant_id;
  Response r = json_reply(http::status::ok, reply_text(reply));
  // Lets clients reuse a snapshot for 60 seconds.
  r.set(http::field::cache_control, "max-age=60");
  return r;
}

Response lan_health(const LanState& state) {
  // The test hook, when given, replaces the real address lookup.
  const auto lan_ip = state.lan_ip ? state.lan_ip() : local_lan_ip();
  const auto restaurant = state.restaurant ? state.restaurant->get() : std::nullopt;
  // An ordered object keeps these keys in the order written, unlike the snapshot reply, whose keys
  // come out sorted.
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["ok"] = true;
  reply["service"] = "mirvak-pos-desktop";
  reply["version"] = kLanVersion;
  reply["device_id"] = state.device_id;
  reply["restaurant_id"] = core::or_null(restaurant);
  reply["lan_ip"] = core::or_null(lan_ip);
  return json_reply(http::status::ok, reply_text(reply));
}

std::optional<Response> answer_head(const LanState& state, const RequestHeader& head) {
  // OPTIONS is answered before the origin check and before routing, for any path.
  if (head.method() == http::verb::options) return preflight(state, head);
  // A page that rebinds its own host name to this address is same-origin to its browser, so no
  // preflight stops its write: a browser's write must come from an admitted origin. Peers that
  // are no browser send no Origin.
  if (head.method() != http::verb::get && head.method() != http::verb::head) {
    // Only a write that carries an Origin the policy refuses gets 403, even on an unknown path; a
    // write with no Origin goes on to routing.
    if (const auto origin = head.find(http::field::origin); origin != head.end() && !state.origins.allows(origin->value()))
      return finish(state, head, error_object(http::status::forbidden, "origin not allowed"));
  }
  // answer_body runs the same match again on this head.
  Route route = match(head.method(), head.target());
  switch (route.kind) {
    case Route::Health:
      return finish(state, head, lan_health(state));
    case Route::Snapshot:
      return finish(state, head, lan_menu_snapshot(state, route.arg));
    case Route::NotFound:
      return finish(state, head, empty(http::status::not_found));
    case Route::MethodNotAllowed: {
      Response r = empty(http::status::method_not_allowed);
      r.set(http::field::allow, route.arg);
      return finish(state, head, std::move(r));
    }
    case Route::BadPath:
      return finish(state, head, plain_text(http::status::bad_request, route.arg));
    case Route::Submit:
      break;
  }
  // Content-Type is checked only for Submit, so a wrong method or unknown path is answered first;
  // passing this check means the caller must read the body.
  const auto type = head.find(http::field::content_type);
  if (type == head.end() || !is_json_media_type(type->value()))
    return finish(state, head,
                  plain_text(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`"));
  return std::nullopt;
}

boost::asio::awaitable<Response> answer_body(const LanState& state, const RequestHeader& head, std::string_view body,
                                             store::OutboxWriter& writer) {
  // The route comes out as Submit with its cloud path only because answer_head returned none for
  // this same head.
  const Route route = match(head.method(), head.target());
  auto accepted = accept_submission(body);
  // A rejected body still goes through finish, so it gets CORS and keep-alive like any other
  // answer.
  if (auto* rejection = std::get_if<Response>(&accepted)) co_return finish(state, head, std::move(*rejection));
  store::BatchInsertResult result =
      co_await writer.insert(outbox_request(state, std::get<OrderSubmission>(accepted), route.arg));
  // A failed insert answers 500 with the error chain.
  if (auto* failure = std::get_if<core::Error>(&result))
    co_return finish(state, head, error_object(http::status::internal_server_error, failure->chain_text()));
  co_return finish(state, head, queued_reply(std::get<store::EnqueueResponse>(result)));
}

Response head_read_failure(bool too_large, std::string_view reason) {
  // No parsed head exists, so CORS is not applied and the connection is closed after the answer.
  Response r = too_large ? plain_text(http::status::request_header_fields_too_large, "Request header too large")
                         : plain_text(http::status::bad_request, "Bad request: " + std::string(reason));
  r.keep_alive(false);
  r.prepare_payload();
  return r;
}

Response body_read_failure(const LanState& state, const RequestHeader& head, bool too_large, std::string_view reason) {
  // Unlike a head failure, this goes through finish, so keep-alive still follows the request's
  // Connection header.
  return finish(state, head,
                plain_text(too_large ? http::status::payload_too_large : http::status::bad_request,
                           "Failed to buffer the request body: " + std::string(reason)));
}

}  // namespace mirvak::lan
