#include "telegram/add_proxy.hpp"

#include "net/socks4_bridge.hpp"
#include "telegram/requests.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>

namespace telegram {
namespace {

namespace json = boost::json;

constexpr auto reach_timeout = std::chrono::seconds(10);
constexpr const char* loopback = "127.0.0.1";

// Process-wide, on the event loop thread: one bridge per SOCKS4 proxy, shared by every
// client. Never destroyed: TDLib may use it until the process ends, and a bridge must not
// outlive the event loop's destruction.
using Bridges = std::map<std::pair<std::string, std::uint16_t>, std::unique_ptr<net::Socks4Bridge>>;
Bridges& bridges = *new Bridges;

const net::Socks4Bridge& bridge_for(asio::any_io_executor executor, const std::string& host, std::uint16_t port) {
  auto& bridge = bridges[{host, port}];
  if (!bridge) bridge = std::make_unique<net::Socks4Bridge>(executor, host, port);
  return *bridge;
}

// TDLib does not tell us when its proxy is unreachable (it retries for ever), so we try once.
async::awaitable<void> check_reachable(const std::string& host, std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  async::tcp_resolver resolver(executor);
  async::tcp_socket socket(executor);
  async::steady_timer timer(executor, reach_timeout);
  auto attempt = [&]() -> async::awaitable<boost::system::error_code> {
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, std::to_string(port));
    if (resolve_error) co_return resolve_error;
    auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints);
    co_return connect_error;
  };
  auto outcome = co_await (attempt() || timer.async_wait());
  if (outcome.index() == 1)
    throw std::runtime_error(fmt::format("proxy {}:{} did not answer within {} s", host, port, reach_timeout.count()));
  if (auto error = std::get<0>(outcome))
    throw std::runtime_error(fmt::format("cannot reach proxy {}:{}: {}", host, port, error.message()));
}

}  // namespace

async::awaitable<json::object> prepare_proxy(const Proxy& proxy) {
  if (proxy.port <= 0 || proxy.port > 65535)
    throw std::runtime_error(fmt::format("proxy port {} is not a TCP port", proxy.port));
  const auto port = static_cast<std::uint16_t>(proxy.port);
  co_await check_reachable(proxy.host, port);

  switch (proxy.type) {
    case ProxyType::socks5:
      co_return requests::add_proxy(proxy.host, port, requests::proxy_type_socks5("", ""));
    case ProxyType::http:
      co_return requests::add_proxy(proxy.host, port, requests::proxy_type_http_connect());
    case ProxyType::socks4:
      break;
  }
  const auto& bridge = bridge_for(co_await asio::this_coro::executor, proxy.host, port);
  co_return requests::add_proxy(loopback, bridge.port(),
                                requests::proxy_type_socks5(bridge.username(), bridge.password()));
}

}  // namespace telegram
