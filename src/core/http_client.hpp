#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::core {

// Sets up libcurl and its TLS library once. Call it on the main thread before other threads
// exist: their clean-up then runs after everything made later, the runtime included, has
// stopped at exit. Clients call it too, so it is never missing.
void http_global_init();

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};
// In order; a name may repeat (each entry is sent as its own header line).
using HttpHeaders = std::vector<HttpHeader>;

struct HttpClientOptions {
  // The whole request, from the start of the connection to the end of the
  // response body (or of the head when the body is not read).
  std::chrono::milliseconds timeout{30000};
  // Connection set-up alone; none: bounded by `timeout` only.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Pooled connections idle longer than this are closed, not reused; none:
  // the library's default age.
  std::optional<std::chrono::seconds> pool_idle_timeout;
  // Sent as User-Agent; empty: no User-Agent header.
  std::string user_agent;
};

// Not an aggregate on purpose: g++ 12 miscompiles an aggregate temporary that
// holds strings when it is an argument inside a co_await expression (its
// strings end up pointing into the old copy), and `co_await
// client.async_send({...})` is the natural way to write a request.
struct HttpRequest {
  HttpRequest() = default;
  HttpRequest(std::string method_, std::string url_, HttpHeaders headers_ = {},
              std::string body_ = {})
      : method(std::move(method_)),
        url(std::move(url_)),
        headers(std::move(headers_)),
        body(std::move(body_)) {}

  std::string method = "GET";
  // Absolute http or https URL.
  std::string url;
  HttpHeaders headers;
  // Bytes sent as the body. POST, PUT and PATCH always carry one (maybe
  // empty, with Content-Length: 0); other methods only when it is not empty.
  std::string body;
  // false: the transfer ends once the response head is in; the body stays
  // empty and that connection is not reused.
  bool read_body = true;
  // 307 and 308 answers are followed, method, body and headers kept, to a
  // URL of the same scheme, host and port, at most this many hops; the answer
  // of the last hop is the response. Other redirects are answered as they are.
  // The time-out covers all hops together.
  int same_origin_redirects = 0;
  // true: a transfer that fails once the final head is in (a body cut short
  // or stalled) answers that head with an empty body and `body_failure` set,
  // instead of throwing.
  bool keep_head_on_body_failure = false;
};

struct HttpResponse {
  int status = 0;
  // From the status line as sent; empty when there is none (HTTP/2, or a
  // server that sends only the code).
  std::string reason;
  // The final response's header fields, in order.
  HttpHeaders headers;
  std::string body;
  // Why the body could not be read, for a request that keeps the head then.
  std::optional<std::string> body_failure;

  // The first value of the field `name` (ASCII case ignored), or none.
  std::optional<std::string_view> header(std::string_view name) const;
  bool is_success() const noexcept { return status >= 200 && status <= 299; }
};

// An HTTP client on libcurl. TLS (the system's certificate store), redirects
// (not followed unless the request asks for it) and proxies (the usual
// environment variables) are the library's defaults; only http and https URLs
// are accepted.
//
// Connections are kept and reused per client. A client may be used from any
// number of threads at once; copies share their connections.
//
// Failures throw Error: an invalid request ("invalid url", "invalid header
// name", ...) before anything is sent; a transport failure with a first
// message naming its kind ("operation timed out", "connection failed",
// "could not resolve host", "tls failure", "request failed") and the
// library's own message as the cause. A response of any status is a result,
// not an error.
class HttpClient {
 public:
  // Throws Error when the options are unusable or the library cannot start.
  explicit HttpClient(HttpClientOptions options);

  // Sends `request` and waits for the response on the calling thread.
  HttpResponse send(const HttpRequest& request) const;

  // The same from a task of a Runtime: the transfer runs on the runtime's
  // blocking threads and the task resumes on its own strand. A cancelled task
  // (stop()) aborts the transfer within about a second; the co_await then
  // throws boost::system::system_error(operation_aborted).
  boost::asio::awaitable<HttpResponse> async_send(HttpRequest request) const;

  const HttpClientOptions& options() const noexcept;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The standard reason phrase of `status` ("Not Found" for 404), or the empty
// text for a code without one.
std::string_view http_reason_phrase(int status) noexcept;

}  // namespace mirvak::core
