#include "shell/origin.hpp"

#include "core/text.hpp"

namespace mirvak::shell {

namespace {
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

std::string origin_of(std::string_view url) {
  auto colon = url.find(':');
  // No colon, an empty scheme or one not starting with a letter gives no origin; "about:blank"
  // passes this check but fails the "//" test below.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return {};
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!(is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return {};
    scheme += core::lower_ascii(c);
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // rfind takes the last "@", so everything before it counts as user info and is dropped.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // A bracketed IPv6 host keeps its brackets, and only a colon may follow the closing bracket.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return {};
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return {};
  for (char c : port)
    if (c < '0' || c > '9') return {};
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  std::string out = scheme + "://";
  out += core::lower_ascii(host);
  bool default_port = port.empty() || ((scheme == "http" || scheme == "ws") && port == "80") ||
                      ((scheme == "https" || scheme == "wss") && port == "443");
  if (!default_port) {
    out += ':';
    out += port;
  }
  return out;
}

}  // namespace mirvak::shell
