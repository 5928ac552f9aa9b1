#pragma once

// A whole request answered on the LAN server's own road, without a socket: the head first,
// then the body's limit, then the body through a writer of submissions like the server's. So
// what the API tests and the fuzzer store goes through the code that stores a submission in
// the program. What the server does with the connection (100 Continue, closing after a
// refused body) is the server tests' part.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "lan/http_api.hpp"
#include "store/outbox_writer.hpp"

namespace mirvak::test {

class ServerRoad {
 public:
  // The state is read at each request, so a test may change it in between; it must outlive
  // the road.
  explicit ServerRoad(const lan::LanState& state) : state_(state), writer_(state.db) {}

  lan::Response answer(const lan::Request& request) {
    if (auto answer = lan::answer_head(state_, request.base())) return std::move(*answer);
    // The server's parser refuses a body over the limit with this error.
    if (request.body().size() > lan::kBodyLimit)
      return lan::body_read_failure(state_, request.base(), true,
                                    make_error_code(lan::http::error::body_limit).message());
    boost::asio::io_context io;
    std::optional<lan::Response> out;
    boost::asio::co_spawn(io, lan::answer_body(state_, request.base(), request.body(), writer_),
                          [&out](std::exception_ptr error, lan::Response r) {
                            if (error) std::rethrow_exception(error);
                            out = std::move(r);
                          });
    // Returns once the answer is there: the spawned task keeps the context busy until then.
    io.run();
    return std::move(*out);
  }

 private:
  const lan::LanState& state_;
  store::OutboxWriter writer_;
};

}  // namespace mirvak::test
