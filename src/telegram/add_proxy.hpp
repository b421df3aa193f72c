#pragma once

#include "async/asio.hpp"
#include "telegram/proxy_setting.hpp"

#include <boost/json/object.hpp>

namespace telegram {

// Checks that the operator's proxy accepts connections, then gives the addProxy request
// that makes TDLib use it: SOCKS5 and HTTP (CONNECT) as they are; a SOCKS4 proxy through
// our local SOCKS5 bridge, which TDLib reaches with the bridge's own credentials.
// Throws when the proxy cannot be reached or its port is not a TCP port.
async::awaitable<boost::json::object> prepare_proxy(const Proxy& proxy);

}  // namespace telegram
