#pragma once

#include "async/asio.hpp"
#include "http/client_address.hpp"
#include "http/cors.hpp"
#include "http/message.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace http {

struct Incoming;

// The HTTP/1.1 server: routes GET (and HEAD) requests by exact path. Unknown paths
// answer 404, other methods 405; a handler failure nothing caught answers 500.
class Server {
 public:
  // A connection that has not sent its next complete request within idle_timeout, or
  // that takes nothing of an answer for that long, is closed, so idle, trickling or
  // stalled clients cannot hold connections (and downloads) for ever.
  // `cors`: the origins whose pages may read tgate's answers (none: no CORS headers).
  // `trusted_proxies`: the peers whose X-Forwarded-For or Forwarded names the client.
  Server(asio::any_io_executor executor, std::vector<Route> routes, std::chrono::steady_clock::duration idle_timeout,
         CorsOrigins cors = {}, TrustedProxies trusted_proxies = {});

  // Binds and listens on address:port; throws boost::system::system_error on failure.
  void listen(const asio::ip::address& address, std::int64_t port);
  // Accepts connections until the process ends.
  async::awaitable<void> run();

 private:
  async::awaitable<void> serve(async::tcp_socket socket);
  const Route* find_route(const Request& request) const;
  async::awaitable<Reply> dispatch(const Request& request, const Route* route);
  async::awaitable<std::optional<Reply>> answer_of(boost::beast::tcp_stream& stream, const Incoming& incoming,
                                                   const Route* route, std::shared_ptr<const std::string> id);
  void complete_headers(Reply& reply, const Request& request, bool refused, const Route* route,
                        const std::string& id) const;

  async::tcp_acceptor acceptor_;
  std::vector<Route> routes_;
  std::chrono::steady_clock::duration idle_timeout_;
  CorsOrigins cors_;
  TrustedProxies trusted_proxies_;
};

}  // namespace http
