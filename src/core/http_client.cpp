/*
 * Sends HTTP requests through libcurl easy handles, pooled per client. HttpClient holds a shared
 * Impl, and both send and async_send go through Impl::perform. perform validates the request and
 * parses its URL, builds the header list and leases a handle, reusing an idle one when it can. It
 * points the header, body and progress callbacks at a Transfer record for this call, then runs the
 * transfer, following same-origin 307/308 redirects itself within one deadline. The callbacks
 * never let an exception reach libcurl: they store it in Transfer and return 0, and perform
 * rethrows it. Global libcurl init runs once, before any handle is made.
 */
#include "core/http_client.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace mirvak::core {

// The result is kept, so after a failed init every later call throws again without retrying.
void http_global_init() {
  // curl_global_init is not safe to race with itself or with handle creation.
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK)
    throw Error::with_cause("http client init failed", curl_easy_strerror(result));
}

namespace {

// Idle easy handles kept per client; each keeps its own live connections.
constexpr std::size_t kMaxIdleHandles = 8;

void global_init() { http_global_init(); }

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // The c != '\0' check is needed because strchr also matches the string's terminating null.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(std::string_view s) {
  // An empty name or method is not a token.
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  return true;
}

// Field values: visible bytes, space, tab and bytes >= 0x80; no line breaks
// or other controls (they would let a value start a header of its own).
bool is_field_value(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Rejects CR, LF and every other control byte except tab, as well as DEL.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Runs before any libcurl work, so a bad request throws Error without ever taking a handle.
void validate(const HttpRequest& request) {
  if (!is_token(request.method)) throw Error("invalid request method");
  for (const auto& h : request.headers) {
    if (!is_token(h.name)) throw Error("invalid header name");
    if (!is_field_value(h.value)) throw Error(fmt::format("invalid header value for {}", h.name));
  }
  if (request.method == "HEAD" && !request.body.empty())
    throw Error("invalid request: a HEAD request carries no body");
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers)
    if (ascii_iequal(h.name, name)) return true;
  return false;
}

struct UrlFree {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// Gives an empty string when the part is missing or cannot be read.
std::string url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return {};
  std::string out = text != nullptr ? text : "";
  curl_free(text);
  return out;
}

// Where a redirect answer's Location leads when it stays on the scheme, host and port of
// `from`; none when it leads elsewhere or does not parse. A relative Location is resolved
// against `from`.
UrlHandle same_origin_target(CURLU* from, std::string_view location) {
  // Copying `from` keeps its base URL, so a relative Location such as "/next" resolves against it.
  UrlHandle to(curl_url_dup(from));
  if (!to) throw std::bad_alloc();
  if (curl_url_set(to.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) return nullptr;
  for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    // CURLU_DEFAULT_PORT fills in the scheme's port, so a URL with no port and one with the
    // default port compare equal.
    const unsigned int flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
    if (!ascii_iequal(url_part(from, part, flags), url_part(to.get(), part, flags))) return nullptr;
  }
  return to;
}

// Only these two are followed, because they keep the method and body; any other redirect goes back
// to the caller as it is.
bool is_kept_method_redirect(int status) { return status == 307 || status == 308; }

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    // If the append fails, the old list stays in `list`, so the destructor still frees it.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    list = next;
  }
};

// What the callbacks of one transfer fill in.
struct Transfer {
  HttpResponse response;
  // When false, the transfer ends at the blank line after the final head.
  bool read_body = true;
  // Set at the end of a final head (status of 200 or more); interim 1xx heads leave it false.
  bool head_done = false;
  // Marks that the stop was on purpose, so perform does not treat the write error libcurl then
  // reports as a failure.
  bool stopped_after_head = false;
  // Set only by on_progress, which tells a caller's cancel apart from other aborts.
  bool cancelled = false;
  const StopToken* stop = nullptr;
  // An exception caught inside a callback, rethrown by perform once curl_easy_perform returns.
  std::exception_ptr error;
};

// Exceptions never leave these: libcurl is C.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  try {
    // Header lines that arrive after the final head are trailers, and they are dropped.
    if (t->head_done) return len;  // trailers
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
      // A new head: an interim 1xx one or the final one. Only the last counts.
      t->response.headers.clear();
      t->response.reason.clear();
      t->response.status = 0;
      // For "HTTP/1.1 404 Not Found", rest becomes "404 Not Found", giving status 404 and reason
      // "Not Found". A line with no space leaves rest empty and the status 0.
      std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
      if (!rest.empty()) rest.remove_prefix(1);
      int code = 0;
      std::size_t digits = 0;
      // Reads at most three digits, so "HTTP/1.1 2000" gives status 200 and reason "0".
      while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9')
        code = code * 10 + (rest[digits++] - '0');
      t->response.status = code;
      rest.remove_prefix(digits);
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
      t->response.reason.assign(rest);
      return len;
    }
    if (line.empty()) {
      if (t->response.status >= 200) {
        t->head_done = true;
        if (!t->read_body) {
          t->stopped_after_head = true;
          // Returning less than len makes libcurl stop with CURLE_WRITE_ERROR, which perform
          // accepts because stopped_after_head is set.
          return 0;  // ends the transfer here
        }
      }
      return len;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded continuation of the previous field.
      if (!t->response.headers.empty()) {
        auto& value = t->response.headers.back().value;
        std::string_view more = trim_ows(line);
        if (!more.empty()) {
          if (!value.empty()) value += ' ';
          value.append(more);
        }
      }
      return len;
    }
    const std::size_t colon = line.find(':');
    // A line with no colon is dropped.
    if (colon == std::string_view::npos) return len;
    t->response.headers.push_back(HttpHeader{std::string(line.substr(0, colon)),
                                             std::string(trim_ows(line.substr(colon + 1)))});
    return len;
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  // Only a guard, since without read_body the header callback has already stopped the transfer
  // before any body arrives.
  if (!t->read_body) return 0;
  try {
    t->response.body.append(data, len);
    return len;
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* t = static_cast<Transfer*>(user);
  // Installed only when a stop token is given; returning non-zero makes libcurl end with
  // CURLE_ABORTED_BY_CALLBACK.
  if (t->stop != nullptr && t->stop->stop_requested()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// The short kind becomes the outer message, and perform adds libcurl's own detail as the cause.
std::string_view failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "operation timed out";
    case CURLE_COULDNT_CONNECT:
      return "connection failed";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "could not resolve host";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "invalid url";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return "tls failure";
    default:
      return "request failed";
  }
}

template <typename T>
void set(CURL* h, CURLoption option, T value) {
  const CURLcode rc = curl_easy_setopt(h, option, value);
  if (rc != CURLE_OK) throw Error::with_cause("http client setup failed", curl_easy_strerror(rc));
}

}  // namespace

// Returns the first match, ignoring case; the view points into `headers` and is only valid while
// the response lives.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequal(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions o) : options(std::move(o)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  // Idle handles are taken last in, first out, and the lock covers only the list, so
  // curl_easy_init runs outside it.
  CURL* acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        // The most recently used handle holds the warmest connection.
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) throw Error("http client init failed");
    return h;
  }

  void release(CURL* h) noexcept {
    // Forget the options (they point at this transfer's data) but keep the
    // handle's connections.
    curl_easy_reset(h);
    {
      std::lock_guard lock(mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  HttpResponse perform(const HttpRequest& request, const StopToken* stop);

  const HttpClientOptions options;
  std::mutex mutex;
  std::vector<CURL*> idle;
};

HttpResponse HttpClient::Impl::perform(const HttpRequest& request, const StopToken* stop) {
  validate(request);
  // A stop requested before the start throws the same operation_aborted error as a cancel during
  // the transfer.
  if (stop != nullptr && stop->stop_requested())
    throw boost::system::system_error(boost::asio::error::operation_aborted, "http request");

  UrlHandle url(curl_url());
  if (!url) throw std::bad_alloc();
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0);
      rc != CURLUE_OK) {
    // A URL with no "://" gets a clearer cause than libcurl's parse error.
    if (request.url.find("://") == std::string::npos)
      throw Error::with_cause("invalid url", "relative URL without a base");
    throw Error::with_cause("invalid url", curl_url_strerror(rc));
  }
  // Checked here as well as through CURLOPT_PROTOCOLS_STR, so another scheme fails before a handle
  // is taken.
  if (const std::string s = url_part(url.get(), CURLUPART_SCHEME); s != "http" && s != "https")
    throw Error::with_cause("invalid url", fmt::format("unsupported scheme {}", s));

  HeaderList headers;
  for (const auto& h : request.headers) {
    // "Name:" alone would remove the header; "Name;" sends it empty.
    headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // The library would add a form content type and, for large bodies,
  // "Expect: 100-continue"; send neither unless the caller asked for it.
  if (!has_header(request.headers, "Content-Type")) headers.add("Content-Type:");
  if (!has_header(request.headers, "Expect")) headers.add("Expect:");

  Transfer transfer;
  transfer.read_body = request.read_body;
  transfer.stop = stop;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The lease is declared after headers, transfer and errbuf, so it is destroyed first. That
  // resets the handle, on every exit including a throw, before the data its options point at goes
  // away.
  struct Lease {
    Impl& impl;
    CURL* h;
    ~Lease() { impl.release(h); }
  } lease{*this, acquire()};
  CURL* h = lease.h;

  set(h, CURLOPT_CURLU, url.get());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_ERRORBUFFER, errbuf);
  if (options.connect_timeout)
    set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  if (options.pool_idle_timeout)
    set(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options.pool_idle_timeout->count()));
  if (!options.user_agent.empty()) set(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  // Headers of a proxy's CONNECT answer are not the response's.
  set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(h, CURLOPT_HEADERFUNCTION, &on_header);
  set(h, CURLOPT_HEADERDATA, &transfer);
  set(h, CURLOPT_WRITEFUNCTION, &on_body);
  set(h, CURLOPT_WRITEDATA, &transfer);
  if (stop != nullptr) {
    set(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(h, CURLOPT_XFERINFODATA, &transfer);
    set(h, CURLOPT_NOPROGRESS, 0L);
  }

  const std::string& method = request.method;
  // POST, PUT and PATCH always send a body, even an empty one with length 0. POSTFIELDS points
  // into request.body, which stays alive through perform.
  const bool body_method = method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    set(h, CURLOPT_NOBODY, 1L);
  } else if (!request.body.empty() || body_method) {
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(h, CURLOPT_POSTFIELDS, request.body.data());
    // Other body methods keep the body and set their name through CUSTOMREQUEST.
    if (method != "POST") set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    set(h, CURLOPT_HTTPGET, 1L);
  } else {
    set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  set(h, CURLOPT_HTTPHEADER, headers.list);

  // One deadline covers every hop. With a 10 s timeout and a first hop that takes 7 s, the
  // redirect hop gets the remaining 3 s.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  for (int hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // At least 1 ms: 0 would mean no time-out at all.
    set(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
    errbuf[0] = '\0';
    // Cleared on each hop, so a redirect's head and body do not carry over into the next answer.
    transfer.response = HttpResponse{};
    transfer.head_done = false;
    transfer.stopped_after_head = false;

    const CURLcode rc = curl_easy_perform(h);
    // A callback's exception wins over any libcurl code.
    if (transfer.error) std::rethrow_exception(transfer.error);
    if (rc == CURLE_ABORTED_BY_CALLBACK && transfer.cancelled)
      throw boost::system::system_error(boost::asio::error::operation_aborted, "http request");
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.stopped_after_head)) {
      const char* detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      Error failure = Error::with_cause(std::string(failure_kind(rc)), detail);
      // When keep_head_on_body_failure is set and the head was complete, the response comes back
      // with an empty body and body_failure set to a text such as "operation timed out: ...",
      // instead of a throw.
      if (!(request.keep_head_on_body_failure && transfer.head_done)) throw failure;
      transfer.response.body.clear();
      transfer.response.body_failure = failure.chain_text();
    }
    long status = 0;
    // libcurl's own status code overrides the one parsed from the status line whenever it gives a
    // non-zero value.
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0)
      transfer.response.status = static_cast<int>(status);

    // With same_origin_redirects at 2, hops 0 and 1 may follow a redirect, so a third 307 in a row
    // is returned. The handle keeps its method and body options, and only the URL changes.
    if (hop < request.same_origin_redirects && is_kept_method_redirect(transfer.response.status)) {
      if (const auto location = transfer.response.header("Location")) {
        if (UrlHandle next = same_origin_target(url.get(), *location)) {
          set(h, CURLOPT_CURLU, next.get());
          // Assigned after the handle points at `next`, so the next hop compares against the new
          // URL and the old one is freed only once nothing uses it.
          url = std::move(next);
          continue;
        }
      }
    }
    return std::move(transfer.response);
  }
}

HttpClient::HttpClient(HttpClientOptions options) {
  // A timeout of zero or less is rejected, while an idle age of zero is allowed.
  if (options.timeout <= std::chrono::milliseconds::zero())
    throw Error::with_cause("invalid http client options", "the time-out must be positive");
  if (options.connect_timeout && *options.connect_timeout <= std::chrono::milliseconds::zero())
    throw Error::with_cause("invalid http client options", "the connect time-out must be positive");
  if (options.pool_idle_timeout && *options.pool_idle_timeout < std::chrono::seconds::zero())
    throw Error::with_cause("invalid http client options", "the idle age must not be negative");
  if (!is_field_value(options.user_agent))
    throw Error::with_cause("invalid http client options",
                            "the user agent is not a valid header value");
  global_init();
  impl_ = std::make_shared<Impl>(std::move(options));
  // One handle up front: a library that cannot make one fails here, not later.
  impl_->release(impl_->acquire());
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
  // Passes no stop token, so only the timeout can end the request early.
  return impl_->perform(request, nullptr);
}

boost::asio::awaitable<HttpResponse> HttpClient::async_send(HttpRequest request) const {
  // A plain function, not a coroutine: the request moves into the job here.
  // The job holds the client's state, so a client dropped meanwhile is fine.
  return run_blocking([impl = impl_, request = std::move(request)](const StopToken& stop) {
    return impl->perform(request, &stop);
  });
}

const HttpClientOptions& HttpClient::options() const noexcept {
  return impl_->options;
}

// Gives the standard phrase for a known status and an empty view for any other, e.g. 299.
std::string_view http_reason_phrase(int status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace mirvak::core
