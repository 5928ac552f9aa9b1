#pragma once

// The cloud push protocol: how one outbox entry becomes one HTTP request to the cloud API, and
// what the answer means for the entry. Pure functions (the base URL aside, which reads the
// environment); the sync daemon sends what they build and records what they decide.

#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "store/outbox.hpp"

namespace mirvak::sync {

// 30 s for the whole request, 10 s to connect, idle connections closed after 60 s, user agent
// "Mirvak POS Desktop/0.1.0".
core::HttpClientOptions sync_client_options();

// $MIRVAK_CLOUD_URL as it stands when set and valid UTF-8, else the built-in cloud address.
std::string cloud_base_url();

// The base with every trailing "/" removed, followed directly by the path.
std::string join_cloud_url(std::string_view base, std::string_view path);

// POST, PUT, PATCH, DELETE, compared exactly.
bool is_push_method(std::string_view method);

// Extra headers that are never passed on (ASCII case ignored): te, host, upgrade, connection,
// keep-alive, content-type, content-length, transfer-encoding, proxy-authorization.
bool is_excluded_header(std::string_view name);

// The stored body re-serialized compactly with object members in ascending order of their
// names; "null" when it does not parse.
std::string push_body(std::string_view body_json);

// The request for one entry: X-Idempotency-Key, X-Mirvak-Source "desktop-sync", Content-Type
// application/json, then the stored extra headers (added, never replacing) minus the excluded
// ones. The restaurant id is not sent. The method is taken as stored; spaces of the path go as
// %20. Up to 5 same-origin 307/308 hops are followed; a body that cannot be read is empty.
core::HttpRequest push_request(const store::OutboxEntry& entry, std::string_view base_url);

// The body itself when at most 500 bytes long; otherwise its longest beginning of at most 500
// bytes that ends on a character boundary, followed by "…".
std::string shorten_body(std::string_view body);

// The failure texts stored on the entry.
// A method outside the four, which is never sent: "unsupported method: {}".
std::string unsupported_method_failure(std::string_view method);
// No answer (no connection, time-out, TLS, an invalid request): "network: {}".
std::string network_failure(std::string_view error_text);
// A non-2xx answer: "{code} {reason} — {body}" for 4xx other than 408 and 429, "{code} {body}"
// for every other status; the body made UTF-8 and shortened.
std::string http_failure_message(int status, std::string_view body);

// What an answer means for its entry. Any 2xx is a delivery, and its text is the whole body
// made UTF-8, to be kept as the server's response. Every other status is a failed delivery, a
// 4xx included (it takes the same backoff as a 5xx), and its text is http_failure_message.
enum class PushResult { Delivered, Failed };
struct PushOutcome {
  PushResult result = PushResult::Failed;
  std::string text;
  bool operator==(const PushOutcome&) const = default;
};
PushOutcome push_outcome(const core::HttpResponse& response);

}  // namespace mirvak::sync
