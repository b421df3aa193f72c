#pragma once

// A local SOCKS5 endpoint that relays every connection through a SOCKS4 proxy.
//
// TDLib only speaks SOCKS5 and HTTP to proxies, so for an operator's SOCKS4 proxy we give TDLib
// this bridge as its SOCKS5 proxy. Each CONNECT it receives becomes a SOCKS4 CONNECT (IPv4
// destination) or SOCKS4a CONNECT (host name destination) to the operator's proxy; IPv6
// destinations cannot be expressed in SOCKS4 and are refused with "address type not supported".
//
// The listener is on 127.0.0.1 only, and every client must authenticate with the user name and
// password generated at construction (RFC 1929), so other local users cannot use it as a relay.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace net {

namespace detail {
struct Socks4BridgeState;
}

class Socks4Bridge {
 public:
  // Listens on 127.0.0.1 with an ephemeral port and serves on `executor` (single-threaded use:
  // the executor must not run handlers concurrently). `socks4_host` may be an address or a name;
  // it is resolved asynchronously for each relayed connection. Throws boost::system::system_error
  // when the listener cannot be set up.
  Socks4Bridge(boost::asio::any_io_executor executor, std::string socks4_host, std::uint16_t socks4_port);

  // Stops accepting and closes all live relays. Safe from any thread: the shutdown runs on the
  // executor (immediately when called from it). Coroutines still unwinding keep the internal
  // state alive, so relays may outlive this object safely. Destroy before the io_context.
  ~Socks4Bridge();

  Socks4Bridge(const Socks4Bridge&) = delete;
  Socks4Bridge& operator=(const Socks4Bridge&) = delete;

  std::uint16_t port() const;
  const std::string& username() const;
  const std::string& password() const;

 private:
  std::shared_ptr<detail::Socks4BridgeState> state_;
};

// Random hex text of 2 * `bytes` characters from the kernel's CSPRNG (getrandom).
std::string random_hex(std::size_t bytes);

}  // namespace net
