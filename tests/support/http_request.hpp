#pragma once

// A request as a test's own HTTP server read it.

#include <strings.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.hpp"

namespace mirvak::test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  core::HttpHeaders headers;
  std::string body;
  int connection = 0;  // which connection of the server it came on

  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& h : headers)
      if (::strcasecmp(h.name.c_str(), std::string(name).c_str()) == 0) out.push_back(h.value);
    return out;
  }
  bool has(std::string_view name) const { return !values(name).empty(); }
};

// Fills the request line and header fields from `head` (the request up to, not including, the
// blank line) and answers the Content-Length, 0 when there is none.
inline std::size_t parse_request_head(std::string_view head, ReceivedRequest& r) {
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  r.method = std::string(line.substr(0, line.find(' ')));
  line.remove_prefix(r.method.size() + 1);
  r.target = std::string(line.substr(0, line.find(' ')));
  std::size_t length = 0;
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view field = head.substr(0, eol);
    const std::size_t colon = field.find(':');
    std::string value(field.substr(colon + 1));
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.push_back({std::string(field.substr(0, colon)), value});
    if (::strcasecmp(r.headers.back().name.c_str(), "Content-Length") == 0) length = std::stoul(value);
  }
  return length;
}

}  // namespace mirvak::test
