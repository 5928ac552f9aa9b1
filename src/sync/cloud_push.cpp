/*
 * Turns one outbox entry into the HTTP request that pushes it to the cloud API, and turns the
 * answer into the entry's outcome. push_request builds on join_cloud_url, the local space encoder,
 * is_excluded_header and push_body. push_outcome decides delivered or failed from the status
 * alone; for a failure it builds the text through http_failure_message and shorten_body.
 * Everything here depends only on its arguments except cloud_base_url, which reads the
 * environment, so a caller must call it again to see a changed setting.
 */
#include "sync/cloud_push.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include <nlohmann/json.hpp>

#include "core/build_settings.hpp"
#include "core/env.hpp"
#include "core/text.hpp"

namespace mirvak::sync {

namespace {

// Counted in bytes, not characters; shorten_body may cut below it so the cut lands on a UTF-8
// character boundary.
constexpr std::size_t kShortBodyBytes = 500;
constexpr int kMaxRedirectHops = 5;

// The client's URL parser refuses a raw space; every other byte of the path goes as stored.
std::string spaces_encoded(std::string_view path) {
  // The reserve fits the unchanged size; each space adds two bytes, so "a b" becomes the five
  // bytes "a%20b".
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (c == ' ') out += "%20";
    else out += c;
  }
  return out;
}


}  // namespace

core::HttpClientOptions sync_client_options() {
  core::HttpClientOptions options;
  options.timeout = std::chrono::seconds(30);
  options.connect_timeout = std::chrono::seconds(10);
  options.pool_idle_timeout = std::chrono::seconds(60);
  options.user_agent = fmt::format("Mirvak POS Desktop/{}", core::build::shell_version);
  return options;
}

std::string cloud_base_url() {
  if (auto value = core::env_utf8("MIRVAK_CLOUD_URL")) return *value;
  return core::build::cloud_url;
}

std::string join_cloud_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

bool is_push_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool is_excluded_header(std::string_view name) {
  static constexpr std::array<std::string_view, 9> excluded = {
      "te", "host", "upgrade", "connection", "keep-alive", "content-type", "content-length",
      "transfer-encoding", "proxy-authorization"};
  // Linear scan of the nine names with ASCII case folding, so "Content-Length" and "HOST" are both
  // dropped.
  return std::any_of(excluded.begin(), excluded.end(),
                     [name](std::string_view e) { return core::ascii_iequal(name, e); });
}

std::string push_body(std::string_view body_json) {
  // nlohmann::json keeps object members in a sorted map: dump() writes them in byte order.
  const nlohmann::json value = nlohmann::json::parse(body_json, nullptr, false);
  if (value.is_discarded()) return "null";
  return value.dump();
}

core::HttpRequest push_request(const store::OutboxEntry& entry, std::string_view base_url) {
  core::HttpRequest request;
  request.method = entry.method;
  request.url = join_cloud_url(base_url, spaces_encoded(entry.path));
  request.same_origin_redirects = kMaxRedirectHops;
  // A 2xx is a delivery even when its body is cut short: the server has the write.
  request.keep_head_on_body_failure = true;
  request.headers = {
      {"X-Idempotency-Key", entry.idempotency_key},
      {"X-Mirvak-Source", "desktop-sync"},
      {"Content-Type", "application/json"},
  };
  // Only an object of text values counts; anything else gives no extra headers at all.
  const nlohmann::json extra = nlohmann::json::parse(entry.headers_json, nullptr, false);
  // Every value is checked before any header is added, so one non-text value, as in
  // {"a":"1","b":2}, drops "a" as well.
  if (extra.is_object() &&
      std::all_of(extra.begin(), extra.end(), [](const nlohmann::json& v) { return v.is_string(); })) {
    for (const auto& [name, value] : extra.items()) {
      // Names that match a fixed header without being excluded are appended after it rather than
      // replacing it.
      if (!is_excluded_header(name)) request.headers.push_back({name, value.get<std::string>()});
    }
  }
  request.body = push_body(entry.body_json);
  return request;
}

std::string shorten_body(std::string_view body) {
  // A body of exactly 500 bytes is kept whole with no ellipsis.
  if (body.size() <= kShortBodyBytes) return std::string(body);
  std::size_t cut = kShortBodyBytes;
  // Back to the first byte of the character that byte 500 falls in.
  while (cut > 0 && core::is_utf8_continuation(body[cut])) --cut;
  std::string out(body.substr(0, cut));
  out += "…";
  return out;
}

std::string http_failure_message(int status, std::string_view body) {
  // The conversion runs before shortening, so the 500-byte count applies to the converted text.
  const std::string text = shorten_body(core::lossy_utf8(body));
  // Only these statuses get the reason phrase, as in "{code} {reason} — {body}"; 408, 429, 5xx and
  // anything else use the "{code} {body}" form.
  if (status >= 400 && status <= 499 && status != 408 && status != 429)
    return fmt::format("{} {} — {}", status, core::http_reason_phrase(status), text);
  return fmt::format("{} {}", status, text);
}

PushOutcome push_outcome(const core::HttpResponse& response) {
  // On success the whole body is kept, not shortened.
  if (response.is_success()) return {PushResult::Delivered, core::lossy_utf8(response.body)};
  return {PushResult::Failed, http_failure_message(response.status, response.body)};
}

std::string unsupported_method_failure(std::string_view method) {
  return fmt::format("unsupported method: {}", method);
}

std::string network_failure(std::string_view error_text) { return fmt::format("network: {}", error_text); }

}  // namespace mirvak::sync
