/*
 * Accepts SOCKS5 clients on a loopback port, checks their generated credentials and carries their
 * CONNECT requests over a SOCKS4 or SOCKS4a proxy. An accept loop spawns one coroutine per
 * connection, which runs the handshake on both sides, then copies bytes both ways, and finally
 * reports and unregisters itself. The bridge object, the accept loop and the sessions share
 * ownership of one state object, which refers back to the sessions weakly, so no ownership cycle
 * forms. Flags and the session table are used without locks, so handlers must not run
 * concurrently. Shutdown and the handshake time-out both work by closing sockets: pending
 * operations then fail and the coroutines unwind through their normal error path.
 */
#include "net/socks4_bridge.hpp"

#include "async/asio.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/random.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace net {

using asio::ip::tcp;
using async::awaitable;
using boost::system::error_code;

namespace {

// Counts of random bytes, not characters: hex doubles them, so the user name has 32 characters and
// the password 64. RFC 1929 sends each length in one byte, so neither count may exceed 127.
constexpr std::size_t username_bytes = 16;
constexpr std::size_t password_bytes = 32;
// One buffer per direction per relayed connection; large enough for media downloads.
constexpr std::size_t relay_buffer_size = 64 * 1024;
// Everything before relaying (client handshake, proxy connect, SOCKS4 exchange) must finish
// within this, so a silent client or a stalled proxy cannot pin a session forever.
constexpr auto handshake_timeout = std::chrono::seconds(30);
// Pause after a failed accept (e.g. out of file descriptors) so the loop does not spin.
constexpr auto accept_retry_delay = std::chrono::milliseconds(100);

// SOCKS5 (RFC 1928) and its username/password sub-negotiation (RFC 1929).
constexpr std::uint8_t socks5_version = 0x05;
constexpr std::uint8_t method_user_pass = 0x02;
// Sent in place of a chosen method when the client did not offer username/password.
constexpr std::uint8_t method_none_acceptable = 0xFF;
constexpr std::uint8_t user_pass_version = 0x01;
constexpr std::uint8_t user_pass_success = 0x00;
constexpr std::uint8_t user_pass_failure = 0x01;
constexpr std::uint8_t command_connect = 0x01;
constexpr std::uint8_t address_ipv4 = 0x01;
constexpr std::uint8_t address_domain = 0x03;
constexpr std::uint8_t address_ipv6 = 0x04;
constexpr std::uint8_t reply_succeeded = 0x00;
constexpr std::uint8_t reply_general_failure = 0x01;
constexpr std::uint8_t reply_not_allowed = 0x02;
constexpr std::uint8_t reply_connection_refused = 0x05;
constexpr std::uint8_t reply_command_not_supported = 0x07;
constexpr std::uint8_t reply_address_type_not_supported = 0x08;

// SOCKS4 and its 4a extension (destination 0.0.0.x with the host name after the user id).
constexpr std::uint8_t socks4_version = 0x04;
constexpr std::uint8_t socks4_connect = 0x01;
constexpr std::uint8_t socks4_granted = 0x5A;
constexpr std::uint8_t socks4_ident_unreachable = 0x5C;
constexpr std::uint8_t socks4_ident_mismatch = 0x5D;
constexpr std::array<std::uint8_t, 4> socks4a_marker_address = {0, 0, 0, 1};
constexpr std::size_t socks4_reply_size = 8;

// Declared ahead because the state holds weak pointers to sessions while a session holds the
// state.
struct Session;

}  // namespace

namespace detail {

// State that outlives the bridge object for as long as the accept loop or a session still holds
// it. The constructor's port parameter is the proxy's port; the member of the same name is the
// local listening port.
struct Socks4BridgeState {
  Socks4BridgeState(asio::any_io_executor ex, std::string host, std::uint16_t port)
      : executor(ex), socks4_host(std::move(host)), socks4_port(port), acceptor(ex) {}

  // Must run on the executor, since it touches the flag and the table that the coroutines use.
  void stop();

  asio::any_io_executor executor;
  std::string socks4_host;
  std::uint16_t socks4_port;
  // Generated during construction, so a failing getrandom makes the constructor throw before
  // anything listens.
  std::string username = random_hex(username_bytes);
  std::string password = random_hex(password_bytes);
  async::tcp_acceptor acceptor;
  // Stays 0 until the acceptor is bound and the kernel has picked a port.
  std::uint16_t port = 0;
  // Set once and not reset; the coroutines read it after resuming to tell a shutdown from a real
  // failure.
  bool stopping = false;
  std::uint64_t next_session_id = 0;
  // Live sessions, so stop() can close them; each removes itself when it ends.
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions;
};

}  // namespace detail

namespace {

using State = detail::Socks4BridgeState;

// One client connection and, once negotiated, its connection to the SOCKS4 proxy.
struct Session {
  Session(std::shared_ptr<State> owner, async::tcp_socket accepted)
      : state(std::move(owner)),
        client(std::move(accepted)),
        upstream(state->executor),
        resolver(state->executor),
        deadline(state->executor) {}

  // Makes the pending waits, lookups, reads and writes complete with an error, which is how a
  // session is ended from outside its coroutine. It may run more than once, for instance from the
  // deadline and again from finish(), so close errors are discarded. It leaves the session table
  // alone; finish() removes the entry.
  void close() {
    error_code ignored;
    deadline.cancel();
    resolver.cancel();
    client.close(ignored);
    upstream.close(ignored);
  }

  // Must stay the first member: the initialisers of upstream, resolver and deadline read
  // state->executor, and members are initialised in declaration order.
  std::shared_ptr<State> state;
  async::tcp_socket client;
  async::tcp_socket upstream;
  async::tcp_resolver resolver;
  async::steady_timer deadline;
  // Lets finish() replace the error caused by closing the sockets with the real reason.
  bool timed_out = false;
};

// A failure before relaying; `reply` is the SOCKS5 reply code still owed to the client.
struct HandshakeFailure : std::runtime_error {
  HandshakeFailure(std::optional<std::uint8_t> reply_code, const std::string& message)
      : std::runtime_error(message), reply(reply_code) {}
  // Empty when no SOCKS5 reply fits, because the client has not reached the request stage or was
  // already refused in the earlier step's own format.
  std::optional<std::uint8_t> reply;
};

// address_type tells how to ask the proxy, which can differ from what the client sent: a host name
// that is an IPv4 literal becomes address_ipv4 and fills ipv4, while host keeps the text. IPv6
// bytes are kept just as text, since such requests are refused.
struct Destination {
  std::uint8_t address_type = 0;
  std::array<std::uint8_t, 4> ipv4{};
  std::string host;  // for address_domain
  std::uint16_t port = 0;
  std::string text;  // "1.2.3.4:443", "name:443" or "[::1]:443", for log lines
};

// Throws a plain runtime_error rather than a HandshakeFailure, so no SOCKS5 reply is attempted
// after a failed read or write on the client socket.
[[noreturn]] void throw_io_error(std::string_view doing, const error_code& ec) {
  throw std::runtime_error(fmt::format("{}: {}", doing, ec.message()));
}

// Takes exactly `size` bytes, so whatever the client sends early stays in the socket for the next
// step or for pump(). End of stream before that is an error; a size of 0 completes without waiting
// for data.
awaitable<void> read_exact(async::tcp_socket& socket, void* data, std::size_t size, std::string_view doing) {
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(data, size));
  if (ec) throw_io_error(doing, ec);
}

awaitable<void> write_all(async::tcp_socket& socket, const void* data, std::size_t size, std::string_view doing) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data, size));
  if (ec) throw_io_error(doing, ec);
}

// Compares without an early exit so timing does not reveal how much of a secret matched.
bool secret_equals(std::string_view a, std::string_view b) {
  // The loop below indexes both strings by a.size(), so unequal lengths have to leave here.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The bound address is sent as IPv4, giving a fixed 10 bytes: 4 of header, 4 of address, 2 of
// port. The port goes high byte first, so 443 (0x01BB) becomes 0x01, 0xBB.
std::array<std::uint8_t, 10> socks5_reply(std::uint8_t code, const std::array<std::uint8_t, 4>& address,
                                          std::uint16_t port) {
  return {socks5_version,
          code,
          0x00,
          address_ipv4,
          address[0],
          address[1],
          address[2],
          address[3],
          static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port & 0xFF)};
}

// Method selection and RFC 1929 username/password check; anything else is refused.
awaitable<void> authenticate(Session& s) {
  std::array<std::uint8_t, 2> greeting{};
  co_await read_exact(s.client, greeting.data(), greeting.size(), "reading the SOCKS5 greeting");
  if (greeting[0] != socks5_version) throw HandshakeFailure(std::nullopt, "client is not speaking SOCKS5");
  // The count is one byte, so at most 255 methods. With 0 the list is empty and the client is
  // refused below.
  std::vector<std::uint8_t> methods(greeting[1]);
  co_await read_exact(s.client, methods.data(), methods.size(), "reading the SOCKS5 methods");

  bool offers_userpass = false;
  for (std::uint8_t m : methods) offers_userpass = offers_userpass || m == method_user_pass;
  const std::array<std::uint8_t, 2> choice = {socks5_version,
                                              offers_userpass ? method_user_pass : method_none_acceptable};
  // The answer goes out before the throw, so a refused client still learns that no method was
  // acceptable.
  co_await write_all(s.client, choice.data(), choice.size(), "answering the SOCKS5 greeting");
  if (!offers_userpass) throw HandshakeFailure(std::nullopt, "client offered no username/password authentication");

  std::array<std::uint8_t, 2> head{};
  co_await read_exact(s.client, head.data(), head.size(), "reading the SOCKS5 credentials");
  if (head[0] != user_pass_version) throw HandshakeFailure(std::nullopt, "bad username/password version");
  std::string username(head[1], '\0');
  co_await read_exact(s.client, username.data(), username.size(), "reading the SOCKS5 credentials");
  std::uint8_t password_size = 0;
  co_await read_exact(s.client, &password_size, 1, "reading the SOCKS5 credentials");
  std::string password(password_size, '\0');
  co_await read_exact(s.client, password.data(), password.size(), "reading the SOCKS5 credentials");

  // The single & evaluates both comparisons even when the user name is wrong; && would skip the
  // password and make the two cases differ in time.
  const bool ok = secret_equals(username, s.state->username) & secret_equals(password, s.state->password);
  const std::array<std::uint8_t, 2> status = {user_pass_version, ok ? user_pass_success : user_pass_failure};
  co_await write_all(s.client, status.data(), status.size(), "answering the SOCKS5 credentials");
  if (!ok) throw HandshakeFailure(std::nullopt, "client gave a wrong username or password");
}

// Reads the request; `command` receives its command byte. Refuses unknown address types.
awaitable<Destination> read_request(Session& s, std::uint8_t& command) {
  std::array<std::uint8_t, 4> head{};
  co_await read_exact(s.client, head.data(), head.size(), "reading the SOCKS5 request");
  if (head[0] != socks5_version) throw HandshakeFailure(reply_general_failure, "bad SOCKS5 request version");
  // Handed back unchecked, so that the rest of the request is read and the destination is known
  // before establish() refuses a command.
  command = head[1];

  Destination d;
  d.address_type = head[3];
  std::array<std::uint8_t, 16> ipv6{};
  std::uint8_t host_size = 0;
  // Each case must consume exactly its address bytes, because the port follows directly. An
  // unknown type has an unknown length, so the port cannot be located and the request is refused
  // at once.
  switch (d.address_type) {
    case address_ipv4:
      co_await read_exact(s.client, d.ipv4.data(), d.ipv4.size(), "reading the SOCKS5 request");
      break;
    case address_domain:
      co_await read_exact(s.client, &host_size, 1, "reading the SOCKS5 request");
      d.host.assign(host_size, '\0');
      co_await read_exact(s.client, d.host.data(), d.host.size(), "reading the SOCKS5 request");
      break;
    case address_ipv6:
      co_await read_exact(s.client, ipv6.data(), ipv6.size(), "reading the SOCKS5 request");
      break;
    default:
      throw HandshakeFailure(reply_address_type_not_supported,
                             fmt::format("unknown SOCKS5 address type {}", d.address_type));
  }
  std::array<std::uint8_t, 2> port{};
  co_await read_exact(s.client, port.data(), port.size(), "reading the SOCKS5 request");
  // High byte first: 0x01, 0xBB gives 0x01 << 8 | 0xBB = 443.
  d.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);

  if (d.address_type == address_ipv4) {
    d.text = fmt::format("{}:{}", asio::ip::address_v4(d.ipv4).to_string(), d.port);
  } else if (d.address_type == address_ipv6) {
    d.text = fmt::format("[{}]:{}", asio::ip::address_v6(ipv6).to_string(), d.port);
  } else {
    d.text = fmt::format("{}:{}", d.host, d.port);
    // A literal IPv4 address goes as plain SOCKS4, which every SOCKS4 proxy understands.
    error_code ec;
    // The error_code overload is used because a name that is not an address is the normal case
    // here, not an exception.
    const auto literal = asio::ip::make_address_v4(d.host, ec);
    if (!ec) {
      d.address_type = address_ipv4;
      d.ipv4 = literal.to_bytes();
    }
  }
  co_return d;
}

std::vector<std::uint8_t> socks4_request(const Destination& d) {
  const auto& address = d.address_type == address_ipv4 ? d.ipv4 : socks4a_marker_address;
  std::vector<std::uint8_t> request = {socks4_version,
                                       socks4_connect,
                                       static_cast<std::uint8_t>(d.port >> 8),
                                       static_cast<std::uint8_t>(d.port & 0xFF),
                                       address[0],
                                       address[1],
                                       address[2],
                                       address[3],
                                       0};  // empty user id, NUL-terminated
  if (d.address_type == address_domain) {
    for (char c : d.host) request.push_back(static_cast<std::uint8_t>(c));
    request.push_back(0);
  }
  return request;
}

// The two ident codes mean the proxy refused the user, hence "not allowed"; any other code that is
// not a grant becomes "connection refused".
std::uint8_t socks5_code_for_socks4(std::uint8_t socks4_code) {
  if (socks4_code == socks4_ident_unreachable || socks4_code == socks4_ident_mismatch) return reply_not_allowed;
  return reply_connection_refused;
}

// Connects to the SOCKS4 proxy and asks it for the destination. Returns the proxy's reply, whose
// address/port we pass on as the SOCKS5 bound address.
awaitable<std::array<std::uint8_t, socks4_reply_size>> open_upstream(Session& s, const Destination& d) {
  const State& state = *s.state;
  const std::string proxy = fmt::format("{}:{}", state.socks4_host, state.socks4_port);
  auto [resolve_ec, endpoints] =
      co_await s.resolver.async_resolve(state.socks4_host, std::to_string(state.socks4_port));
  if (resolve_ec) {
    throw HandshakeFailure(reply_general_failure,
                           fmt::format("cannot resolve SOCKS4 proxy {}: {}", proxy, resolve_ec.message()));
  }
  // Tries the resolved endpoints in turn until one accepts; connect_ec is set when none did.
  // Failures from here on carry a reply code, because the client has sent its request and is
  // waiting for an answer.
  auto [connect_ec, endpoint] = co_await asio::async_connect(s.upstream, endpoints);
  if (connect_ec) {
    throw HandshakeFailure(reply_general_failure,
                           fmt::format("cannot connect to SOCKS4 proxy {}: {}", proxy, connect_ec.message()));
  }
  error_code ignored;
  // Turns off Nagle's algorithm so that small relayed writes are not held back; a failure here
  // costs latency at most and is ignored.
  s.upstream.set_option(tcp::no_delay(true), ignored);

  const auto request = socks4_request(d);
  auto [write_ec, written] = co_await asio::async_write(s.upstream, asio::buffer(request));
  if (write_ec) {
    throw HandshakeFailure(reply_general_failure,
                           fmt::format("sending to SOCKS4 proxy {}: {}", proxy, write_ec.message()));
  }
  std::array<std::uint8_t, socks4_reply_size> reply{};
  // Reads just the 8 reply bytes, so data the destination sends right behind them is left for
  // pump().
  auto [read_ec, read] = co_await asio::async_read(s.upstream, asio::buffer(reply));
  if (read_ec) {
    throw HandshakeFailure(reply_general_failure,
                           fmt::format("reading the reply of SOCKS4 proxy {}: {}", proxy, read_ec.message()));
  }
  if (reply[1] != socks4_granted) {
    throw HandshakeFailure(socks5_code_for_socks4(reply[1]),
                           fmt::format("SOCKS4 proxy {} rejected the request (code 0x{:02X})", proxy, reply[1]));
  }
  co_return reply;
}

// Copies one direction until end of stream, then half-closes the other side so the peer sees
// the end while the opposite direction keeps flowing. Read, write, read: one buffer, no queue.
awaitable<void> pump(async::tcp_socket& from, async::tcp_socket& to, std::string_view from_name,
                     std::string_view to_name) {
  // Lives in the coroutine frame for the whole relay, so a connection with both directions running
  // holds 128 KiB.
  std::vector<std::uint8_t> buffer(relay_buffer_size);
  for (;;) {
    // Returns as soon as some bytes are there, so small messages pass on at once; n is how much of
    // the buffer is valid.
    auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buffer));
    if (read_ec == asio::error::eof) {
      error_code ignored;  // a peer already gone shows up as an error in the other direction
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (read_ec) throw_io_error(fmt::format("reading from the {}", from_name), read_ec);
    // The next read waits for this write to complete, so a slow receiver slows the sender down
    // instead of growing memory.
    auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n));
    if (write_ec) throw_io_error(fmt::format("writing to the {}", to_name), write_ec);
  }
}

// The handshake with the client and the proxy, up to the SOCKS5 success reply. `target`
// names the destination once it is known, for the log line.
awaitable<void> establish(Session& s, std::string& target) {
  error_code ignored;
  s.client.set_option(tcp::no_delay(true), ignored);
  co_await authenticate(s);
  std::uint8_t command = 0;
  const Destination destination = co_await read_request(s, command);
  // Set before the checks below, so that a refusal or a proxy failure is logged with its
  // destination.
  target = destination.text;
  if (command != command_connect) {
    throw HandshakeFailure(reply_command_not_supported, fmt::format("unsupported SOCKS5 command {}", command));
  }
  if (destination.address_type == address_ipv6) {
    throw HandshakeFailure(reply_address_type_not_supported, "IPv6 destinations cannot go through a SOCKS4 proxy");
  }
  // SOCKS4a ends the host name with a NUL, so one inside the name would make the proxy see a
  // shorter name and take the rest as relayed data.
  if (destination.host.find('\0') != std::string::npos) {
    throw HandshakeFailure(reply_general_failure, "host name contains a NUL byte");
  }

  const auto granted = co_await open_upstream(s, destination);
  // A SOCKS4 reply holds the port in bytes 2 and 3 and the address in bytes 4 to 7, the reverse of
  // the order SOCKS5 uses.
  const auto reply = socks5_reply(reply_succeeded, {granted[4], granted[5], granted[6], granted[7]},
                                  static_cast<std::uint16_t>(granted[2] << 8 | granted[3]));
  co_await write_all(s.client, reply.data(), reply.size(), "answering the SOCKS5 request");
}

// Both directions at once until both have ended.
awaitable<void> relay(Session& s) {
  using namespace asio::experimental::awaitable_operators;
  // The && operator waits for both pumps. An end of stream lets the other one carry on, but an
  // exception from either cancels the other and is rethrown here.
  co_await (pump(s.client, s.upstream, "client", "SOCKS4 proxy") &&
            pump(s.upstream, s.client, "SOCKS4 proxy", "client"));
}

// Closes the session, owes the client its failure reply when one is due, and logs why
// it ended.
awaitable<void> finish(std::shared_ptr<Session> s, std::uint64_t id, const std::string& target, std::string error,
                       std::optional<std::uint8_t> owed_reply) {
  State& state = *s->state;
  // After a shutdown or a time-out the socket is already closed. Relay errors bring no reply code,
  // which matters because reply bytes would then land in the middle of the client's data.
  if (owed_reply && !state.stopping && !s->timed_out) {
    const auto reply = socks5_reply(*owed_reply, {}, 0);
    // The deadline is still armed at this point, so a client that does not read cannot hold the
    // session here for longer than the handshake time-out.
    co_await asio::async_write(s->client, asio::buffer(reply));  // best effort
  }
  s->close();
  state.sessions.erase(id);

  // An empty error means both directions ended normally; errors during shutdown are a result of
  // stop() closing the sockets. Neither is logged.
  if (error.empty() || state.stopping) co_return;
  if (s->timed_out) error = "timed out before the relay was established";
  if (target.empty()) {
    spdlog::warn("SOCKS4 bridge: client handshake failed: {}", error);
  } else {
    spdlog::warn("SOCKS4 relay to {} failed: {}", target, error);
  }
}

awaitable<void> run_session(std::shared_ptr<Session> s, std::uint64_t id) {
  // Everything before relaying must finish within the handshake time-out.
  s->deadline.expires_after(handshake_timeout);
  // Captures a weak pointer: a strong one would keep an ended session, and through it the state,
  // alive until the handler has run.
  s->deadline.async_wait([weak = std::weak_ptr<Session>(s)](const error_code& ec) {
    // A cancelled wait reports an error, which covers both a finished handshake and a closed
    // session.
    if (ec) return;
    if (auto session = weak.lock()) {
      session->timed_out = true;
      session->close();
    }
  });

  std::string target;  // known once the request is read; names the relay in the log line
  std::string error;
  std::optional<std::uint8_t> owed_reply;
  // C++ does not allow co_await inside a catch handler, so the handlers just record the outcome
  // and finish() is awaited after them.
  try {
    co_await establish(*s, target);
    // Without this the timer would close a working relay 30 seconds after the session began.
    s->deadline.cancel();
    co_await relay(*s);
  } catch (const HandshakeFailure& e) {
    error = e.what();
    owed_reply = e.reply;
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_await finish(std::move(s), id, target, std::move(error), owed_reply);
}

awaitable<void> accept_loop(std::shared_ptr<State> state) {
  async::steady_timer retry_timer(state->executor);
  while (!state->stopping) {
    auto [ec, socket] = co_await state->acceptor.async_accept();
    // Checked before ec, because stop() closes the acceptor and the resulting error is not worth a
    // warning. A socket accepted at that same moment is closed by its destructor.
    if (state->stopping) break;
    if (ec) {
      spdlog::warn("SOCKS4 bridge: accepting a connection failed: {}", ec.message());
      retry_timer.expires_after(accept_retry_delay);
      // The wait is not cut short by stop(); the loop sees the flag when the delay is over.
      co_await retry_timer.async_wait();
      continue;
    }
    // Ids count up and are not reused, so a session that ends late cannot erase another one's
    // entry.
    const std::uint64_t id = state->next_session_id++;
    auto session = std::make_shared<Session>(state, std::move(socket));
    // Registered before the coroutine is spawned, so stop() can find it from the start. The table
    // holds a weak pointer; the strong one moves into the coroutine, whose end releases the
    // session.
    state->sessions.emplace(id, session);
    asio::co_spawn(state->executor, run_session(std::move(session), id), asio::detached);
  }
}

}  // namespace

void detail::Socks4BridgeState::stop() {
  // Set before anything is closed, so that coroutines resumed by the closing see a shutdown rather
  // than a failure.
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  // Closing a session fails its pending operations; each coroutine then unwinds and removes its
  // entry, so work on a copy.
  auto live = sessions;
  for (auto& [id, weak] : live) {
    if (auto session = weak.lock()) session->close();
  }
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // continues from where it got to. For 0 bytes it does not run and the result is empty.
  while (filled < bytes) {
    const ssize_t n = ::getrandom(raw.data() + filled, bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes * 2);
  for (unsigned char b : raw) {
    // High half first: byte 0xA7 gives "a7".
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0F]);
  }
  return text;
}

Socks4Bridge::Socks4Bridge(asio::any_io_executor executor, std::string socks4_host, std::uint16_t socks4_port)
    : state_(std::make_shared<detail::Socks4BridgeState>(executor, std::move(socks4_host), socks4_port)) {
  // Port 0 lets the kernel choose a free port, which can be read back only after bind().
  const tcp::endpoint listen_on(asio::ip::address_v4::loopback(), 0);
  state_->acceptor.open(listen_on.protocol());
  state_->acceptor.bind(listen_on);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // The socket is listening already, so clients may connect as soon as the constructor returns;
  // they queue until the executor runs the loop. The loop gets its own shared pointer to the
  // state.
  asio::co_spawn(executor, accept_loop(state_), asio::detached);
}

Socks4Bridge::~Socks4Bridge() {
  // The handler owns a reference to the state, so it still works when it runs after this object is
  // gone.
  asio::dispatch(state_->executor, [state = state_] { state->stop(); });
}

std::uint16_t Socks4Bridge::port() const { return state_->port; }
// The reference points into the shared state, so callers should copy the text if they need it
// beyond the bridge's lifetime.
const std::string& Socks4Bridge::username() const { return state_->username; }
const std::string& Socks4Bridge::password() const { return state_->password; }

}  // namespace net
