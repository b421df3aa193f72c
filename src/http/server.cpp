#include "http/server.hpp"

#include "async/race.hpp"
#include "async/request_context.hpp"
#include "http/refusal_log.hpp"
#include "http/request_id.hpp"
#include "http/request_reader.hpp"
#include "http/target.hpp"
#include "metrics/metrics.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace http {

// Beast's serializers and writers, read unqualified in this file only.
using namespace boost::beast::http;
namespace {

namespace beast = boost::beast;
using asio::ip::tcp;

// After running out of file descriptors, accepting pauses this long: retrying at once
// would fail again in a busy loop while the connections that hold them finish.
constexpr auto accept_pause = std::chrono::milliseconds(100);
// A connection's read buffer that a large request has grown is given back above this.
constexpr std::size_t kept_buffer_capacity = 16 * 1024;
// Bytes asked of the socket at a time.
constexpr std::size_t read_size = 16 * 1024;
constexpr const char* server_name = "tgate";
// The request's id, taken from the client or made, and sent back on every answer.
constexpr std::string_view request_id_field = "X-Request-Id";
// The status /metrics counts for a request whose client went away before its answer
// (nginx's 499 "client closed request"); it is never sent.
constexpr unsigned client_closed_request = 499;
// How long and how much a connection reads on after refusing a request, see drain.
constexpr auto drain_time = std::chrono::seconds(2);
constexpr std::size_t drain_limit = 1024 * 1024;

bool out_of_resources(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == boost::system::errc::too_many_files_open_in_system ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory;
}

// Reads the next request of a connection, allowing it idle_timeout to arrive whole.
// Throws boost::system::system_error when the client goes away or the time runs out.
async::awaitable<Incoming> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                        std::chrono::steady_clock::duration idle_timeout) {
  RequestReader reader;
  stream.expires_after(idle_timeout);
  for (;;) {
    if (auto incoming = reader.feed(buffer)) {
      stream.expires_never();
      if (buffer.size() == 0 && buffer.capacity() > kept_buffer_capacity) buffer.shrink_to_fit();
      co_return std::move(*incoming);
    }
    auto [error, read] = co_await stream.async_read_some(buffer.prepare(read_size), async::as_result);
    buffer.commit(read);
    if (error == asio::error::eof) {
      stream.expires_never();
      if (auto incoming = reader.end_of_input()) co_return std::move(*incoming);
    }
    if (error) throw boost::system::system_error(error);
  }
}

// After refusing a request whose rest may still be on its way, the connection reads and
// drops what comes for a moment before it closes: closing with unread bytes makes the
// kernel reset the connection, and the client could lose the answer.
async::awaitable<void> drain(beast::tcp_stream& stream) {
  stream.expires_after(drain_time);
  std::array<char, 16 * 1024> scratch;
  std::size_t drained = 0;
  while (drained < drain_limit) {
    auto [error, read] = co_await stream.async_read_some(asio::buffer(scratch), async::as_result);
    if (error) break;
    drained += read;
  }
}

// Completes when the client goes away (closes or resets its connection) while its request
// is being answered, and only then; the answer under way is cancelled with it, and with
// that its work for Telegram. A client that only shuts down its sending side is taken to
// have gone as well, as nginx takes it. Bytes that arrive meanwhile (a pipelined request)
// end the watch: they stay for the next read.
async::awaitable<void> client_gone(beast::tcp_stream& stream) {
  auto& socket = stream.socket();
  for (;;) {
    auto [error] = co_await socket.async_wait(tcp::socket::wait_read, async::as_result);
    if (error) co_return;
    char byte = 0;
    const auto peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (peeked <= 0) co_return;
    break;
  }
  async::steady_timer until_cancelled(stream.get_executor(), async::steady_timer::time_point::max());
  co_await until_cancelled.async_wait();
  // Cancelled: the answer is done. The winner of the race decides; this result is dropped.
}

// The socket's peer; nothing when the connection has gone already.
std::optional<asio::ip::address> peer_address(const beast::tcp_stream& stream) {
  beast::error_code error;
  const auto endpoint = stream.socket().remote_endpoint(error);
  if (error) return std::nullopt;
  return endpoint.address();
}

// Counts an answer for /metrics when it has been sent, or has failed on the way.
struct Measured {
  std::string_view route;
  unsigned status;
  std::chrono::steady_clock::time_point started;
  std::uint64_t body_bytes = 0;

  ~Measured() {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    metrics::http_request(route, status, took.count());
    metrics::http_body_bytes(route, body_bytes);
  }
};

// Sends a handler's answer: headers and body in one go, or headers and then the
// streamed body (headers only for HEAD).
async::awaitable<void> send_reply(beast::tcp_stream& stream, Reply& reply, bool head_only,
                                  std::chrono::steady_clock::duration idle_timeout, Measured& measured) {
  response_serializer<string_body> serializer(reply.message);
  stream.expires_after(idle_timeout);
  if (!head_only && !reply.stream) {
    co_await async_write(stream, serializer, async::use_awaitable);
    measured.body_bytes = reply.message.body().size();
    co_return;
  }
  co_await async_write_header(stream, serializer, async::use_awaitable);
  stream.expires_never();
  if (head_only) co_return;
  BodyWriter writer(stream, idle_timeout);
  try {
    // A body that waits for Telegram's bytes ends as soon as its client has gone.
    if (!co_await async::unless(reply.stream(writer), client_gone(stream)))
      throw boost::system::system_error(asio::error::connection_aborted);
  } catch (...) {
    measured.body_bytes = writer.written();
    throw;
  }
  measured.body_bytes = writer.written();
}

}  // namespace

Server::Server(asio::any_io_executor executor, std::vector<Route> routes,
               std::chrono::steady_clock::duration idle_timeout, CorsOrigins cors, TrustedProxies trusted_proxies)
    : acceptor_(executor),
      routes_(std::move(routes)),
      idle_timeout_(idle_timeout),
      cors_(std::move(cors)),
      trusted_proxies_(std::move(trusted_proxies)) {}

void Server::listen(const asio::ip::address& address, std::int64_t port) {
  if (port < 0 || port > 65535)
    throw boost::system::system_error(asio::error::invalid_argument, "port " + std::to_string(port));
  tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

async::awaitable<void> Server::run() {
  bool last_accept_failed = false;
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept();
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      // One line per run of failures: they repeat until descriptors are free again.
      if (!last_accept_failed) spdlog::warn("HTTP accept failed: {}", error.message());
      last_accept_failed = true;
      if (out_of_resources(error)) {
        async::steady_timer pause(acceptor_.get_executor(), accept_pause);
        co_await pause.async_wait();
      }
      continue;
    }
    last_accept_failed = false;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

namespace {

// Whether `path` is what the route's path or template names.
bool route_matches(const std::string& route, const std::string& path) {
  if (route == path) return true;
  const auto open = route.rfind("/{");
  if (open == std::string::npos || !route.ends_with('}')) return false;
  const std::string_view prefix(route.data(), open + 1);
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return false;
  return path.find('/', prefix.size()) == std::string::npos;
}

}  // namespace

std::string path_parameter(const Request& request) {
  const std::string path = request_path(request.message.target());
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

const Route* Server::find_route(const Request& request) const {
  const std::string path = request_path(request.message.target());
  for (const auto& route : routes_)
    if (route_matches(route.path, path)) return &route;
  return nullptr;
}

async::awaitable<Reply> Server::dispatch(const Request& request, const Route* route) {
  if (!route) co_return text_reply(status::not_found, "404: Not Found");
  const auto method = request.message.method();
  if (std::find(route->methods.begin(), route->methods.end(), method) == route->methods.end()) {
    Reply reply = text_reply(status::method_not_allowed, "405: Method Not Allowed");
    std::string allow;
    for (const auto allowed : route->methods) {
      if (!allow.empty()) allow += ", ";
      allow += std::string(boost::beast::http::to_string(allowed));
    }
    reply.message.set(field::allow, allow);
    co_return reply;
  }
  const auto method_name = std::string(request.message.method_string());
  try {
    co_return co_await route->handler(request);
  } catch (const ClientError& mistake) {
    log_refusal(static_cast<unsigned>(status::internal_server_error), request.peer, route->path, mistake.what());
  } catch (const boost::system::system_error& failure) {
    // Cancelled because its client went away: nobody reads this answer, and it is no fault.
    if (failure.code() != asio::error::operation_aborted)
      spdlog::error("Error handling request {} {}: {}", method_name, route->path, failure.what());
  } catch (const std::exception& failure) {
    spdlog::error("Error handling request {} {}: {}", method_name, route->path, failure.what());
  }
  if (route->internal_error) co_return route->internal_error();
  co_return internal_error_reply();
}

// One connection: requests in, answers out, until the client closes or stops keeping
// the connection alive.
// The answer to one request: its refusal, a CORS preflight's or its handler's, made on the
// request's own executor; nothing when the client went away before it.
async::awaitable<std::optional<Reply>> Server::answer_of(boost::beast::tcp_stream& stream, const Incoming& incoming,
                                                         const Route* route, std::shared_ptr<const std::string> id) {
  const auto& request = incoming.request;
  if (incoming.refusal) {
    const auto& refusal = *incoming.refusal;
    const async::RequestScope scope(id.get());
    log_refusal(static_cast<unsigned>(refusal.code), request.peer, request_path(request.message.target()),
                refusal.reason);
    co_return error_reply(refusal.code, refusal.reason);
  }
  if (auto preflight = cors_preflight(request, cors_)) co_return std::move(*preflight);
  const async::RequestExecutor on_request(stream.get_executor(), std::move(id));
  co_return co_await asio::co_spawn(on_request, async::unless(dispatch(request, route), client_gone(stream)),
                                    async::use_awaitable);
}

// The headers every answer carries, set once its handler has answered.
void Server::complete_headers(Reply& reply, const Request& request, bool refused, const Route* route,
                              const std::string& id) const {
  auto& message = reply.message;
  // A refused request ends its connection: what follows its head cannot be told apart
  // from the next request.
  message.version(refused ? 11 : request.message.version());
  message.keep_alive(!refused && !reply.close_connection && request.message.keep_alive());
  message.set(field::server, server_name);
  // No answer is to be read as anything but the type it declares.
  message.set("X-Content-Type-Options", "nosniff");
  message.set(field::date, http_date(std::chrono::system_clock::now()));
  message.set(request_id_field, id);
  if (route && route->sandboxed) message.set("Content-Security-Policy", "sandbox");
  add_cors_headers(request, message, cors_);
  if (reply.stream)
    message.content_length(reply.stream_length);
  else
    message.prepare_payload();
  // A 304 describes the 200 it stands for: no Content-Length of its own (RFC 9110, 8.6).
  if (message.result() == status::not_modified) message.erase(field::content_length);
}

async::awaitable<void> Server::serve(async::tcp_socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const auto peer_ip = peer_address(stream);
  // An IPv4 client of a dual-stack socket is logged as the IPv4 address it is.
  const std::string peer = peer_ip ? unmapped(*peer_ip).to_string() : "unknown";
  bool refused = false;
  try {
    for (;;) {
      Incoming incoming = co_await read_request(stream, buffer, idle_timeout_);
      // The request's time runs from here: the handler's work is most of it.
      const auto started = std::chrono::steady_clock::now();
      Request& request = incoming.request;
      // Behind a trusted proxy, the client it names.
      request.peer = peer_ip ? client_address(*peer_ip, request.message, trusted_proxies_).to_string() : peer;
      const Route* route = incoming.refusal ? nullptr : find_route(request);
      const std::string_view route_name = route ? std::string_view(route->path) : std::string_view("none");
      // The request's work runs on its own executor, which marks it as the request's for
      // log lines and problems (async/request_context.hpp).
      const auto id = std::make_shared<const std::string>(http::request_id(request.message[request_id_field]));
      const async::RequestExecutor on_request(stream.get_executor(), id);
      if (incoming.refusal) refused = true;
      auto answer = co_await answer_of(stream, incoming, route, id);
      if (!answer) {
        // Gone before its answer: the answer's work was cancelled, and nobody reads one.
        const Measured gone{route_name, client_closed_request, started};
        break;
      }
      Reply& reply = *answer;
      // What the client sent after a refused request is read and dropped before closing.
      if (reply.close_connection) refused = true;
      complete_headers(reply, request, incoming.refusal.has_value(), route, *id);
      const auto& message = reply.message;
      Measured measured{route_name, message.result_int(), started};
      co_await asio::co_spawn(
          on_request, send_reply(stream, reply, request.message.method() == verb::head, idle_timeout_, measured),
          async::use_awaitable);
      if (!message.keep_alive()) break;
    }
  } catch (const boost::system::system_error&) {
    // The client went away or its time ran out: nothing to answer.
  } catch (const std::exception& failure) {
    spdlog::error("HTTP connection from {} failed: {}", peer, failure.what());
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (refused) co_await drain(stream);
}

}  // namespace http
