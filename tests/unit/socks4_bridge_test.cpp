// The SOCKS4 bridge against a real danted (SOCKS4 only) and against a scripted SOCKS4 server
// that records exactly what the bridge sends. All traffic stays on 127.0.0.1; every scenario
// runs on one io_context with a generous limit so a hang fails the test instead of blocking.

#include "net/socks4_bridge.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Safety net only: a scenario that has not finished by then is reported as a hang.
constexpr auto kScenarioLimit = std::chrono::seconds(60);
constexpr std::size_t kLargeTransferSize = 16 * 1024 * 1024;
// One byte above the transfer size, so a stray extra byte shows up as a wrong length while a
// runaway sender still cannot fill the memory.
constexpr std::size_t kReceiveLimit = kLargeTransferSize + 1;
constexpr const char* kDantedPath = "/usr/sbin/danted";
// A launch can fail because another process took the chosen port, so a few are tried.
constexpr int kDantedStartAttempts = 3;
// With kPollInterval this allows 200 x 50 ms = 10 seconds, both for danted to start listening and
// for it to exit.
constexpr int kListenPolls = 200;
constexpr auto kPollInterval = 50ms;
// Longest text accepted from the bridge before the terminating NUL.
constexpr std::size_t kMaxSocks4Field = 255;

// SOCKS5 wire values down to kAddressTypeNotSupported, then SOCKS4 answers. The groups share
// numbers: 0x01 is a command, an address type and a reply, so a constant has meaning just in its
// own field.
constexpr std::uint8_t kNoAuth = 0x00;
constexpr std::uint8_t kUserPass = 0x02;
constexpr std::uint8_t kNoAcceptableMethod = 0xFF;
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kBind = 0x02;
constexpr std::uint8_t kAtypIpv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIpv6 = 0x04;
constexpr std::uint8_t kSucceeded = 0x00;
constexpr std::uint8_t kGeneralFailure = 0x01;
constexpr std::uint8_t kNotAllowed = 0x02;
constexpr std::uint8_t kConnectionRefused = 0x05;
constexpr std::uint8_t kCommandNotSupported = 0x07;
constexpr std::uint8_t kAddressTypeNotSupported = 0x08;
constexpr std::uint8_t kSocks4Granted = 0x5A;
constexpr std::uint8_t kSocks4Rejected = 0x5B;
constexpr std::uint8_t kSocks4IdentMismatch = 0x5D;

const asio::ip::address_v4 kLoopback = asio::ip::address_v4::loopback();

// ---- log capture ------------------------------------------------------------------------------

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

// Keeps log lines in memory for the tests to examine. base_sink holds mutex_ while it calls
// sink_it_, so sink_it_ must not lock it again; lines() runs outside that path, locks it itself
// and returns a copy.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is a view that ends with the logging call, so its text is copied.
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// ---- danted ----------------------------------------------------------------------------------

std::string read_text(const std::filesystem::path& path) {
  // A missing file gives an empty string, which lets Danted::log() be called before danted has
  // written anything.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Port 0 lets the system choose. The probe closes on return, so the number is free for danted to
// bind but no longer reserved; Danted::start covers the case where another process gets there
// first.
std::uint16_t pick_free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(kLoopback, 0));
  return probe.local_endpoint().port();
}

// Opens a blocking connection and drops it at once. Success means something is listening on the
// port.
bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(kLoopback, port), ec);
  return !ec;
}

// A danted child process that relays SOCKS4 only, so a working relay proves the bridge spoke SOCKS4.
class Danted {
 public:
  // Starts danted; on failure returns nullptr and describes why in `error`.
  static std::unique_ptr<Danted> start(std::string& error) {
    // Each attempt gets a new object, and with it a new directory and port. A failed one is
    // destroyed before the next begins, which removes its process and files; `error` keeps the
    // text of the latest failure.
    for (int attempt = 0; attempt < kDantedStartAttempts; ++attempt) {
      // make_unique cannot reach the private constructor, hence the plain new.
      auto danted = std::unique_ptr<Danted>(new Danted());
      if (danted->launch(error)) return danted;
    }
    return nullptr;
  }

  ~Danted() {
    // The process has to be gone before its directory is removed, or it could still be writing
    // logs there. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::uint16_t port() const { return port_; }
  std::string log() const { return read_text(dir_ / "danted.log") + read_text(dir_ / "stderr.log"); }

 private:
  Danted() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/tgate-danted-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }

  bool launch(std::string& error) {
    port_ = pick_free_port();
    const auto conf = dir_ / "danted.conf";
    // The socks rule passes loopback destinations over SOCKS4 and the block after it refuses the
    // rest. The temporary stream closes at the end of this statement, so the file is complete
    // before danted reads it.
    std::ofstream(conf) << "logoutput: " << (dir_ / "danted.log").string() << "\n"
                        << "internal: 127.0.0.1 port = " << port_ << "\n"
                        << "external: 127.0.0.1\n"
                        << "clientmethod: none\n"
                        << "socksmethod: none\n"
                        << "user.privileged: root\n"
                        << "user.unprivileged: nobody\n"
                        // Inside a rule each keyword needs its own line: "log:" takes the rest of its line.
                        << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error\n}\n"
                        << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  proxyprotocol: socks_v4\n"
                           "  log: connect error\n}\n"
                        << "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: connect error\n}\n";
    // These strings are built before the fork so that the child has nothing to allocate: another
    // thread could have held the allocator's lock at that moment.
    const std::string conf_path = conf.string();
    const std::string pid_path = (dir_ / "danted.pid").string();
    const std::string stderr_path = (dir_ / "stderr.log").string();

    pid_ = ::fork();
    if (pid_ < 0) {
      error = "fork failed";
      return false;
    }
    // In the child, execl returns just when it fails. _exit(127) then ends the child without
    // running the test binary's own cleanup, and the parent sees it as an early exit.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // no stray danted if the test binary dies
      const int out = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // If the log file cannot be opened, danted writes to the test's own output instead.
      if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
      }
      ::execl(kDantedPath, "danted", "-f", conf_path.c_str(), "-p", pid_path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }

    for (int poll = 0; poll < kListenPolls; ++poll) {
      int status = 0;
      // Checked before the connection attempt, so a danted that died is reported with its log at
      // once and not after the full ten seconds.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has been reaped and its id may be reused, so stop() must not signal it.
        pid_ = -1;
        // This is the raw wait status, not the exit code: exit code 127 appears as 127 x 256 =
        // 32512.
        error = "danted exited during start-up (status " + std::to_string(status) + "); log:\n" + log();
        return false;
      }
      if (accepts_connections(port_)) return true;
      std::this_thread::sleep_for(kPollInterval);
    }
    error = "danted did not start listening on 127.0.0.1:" + std::to_string(port_) + "; log:\n" + log();
    stop();
    return false;
  }

  // Asks with SIGTERM, polls for up to ten seconds, then kills and waits. It does nothing when no
  // child is left, so launch() may call it before the destructor does.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int poll = 0; poll < kListenPolls; ++poll) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// ---- SOCKS5 client driven by the tests ------------------------------------------------------

struct Target {
  std::uint8_t address_type = kAtypIpv4;
  std::vector<std::uint8_t> address;  // 4 or 16 bytes, or the host name's bytes
  // Held in host byte order; socks5_connect splits it into high and low byte.
  std::uint16_t port = 0;
};

Target ipv4_target(const std::string& ip, std::uint16_t port) {
  const auto bytes = asio::ip::make_address_v4(ip).to_bytes();
  return {kAtypIpv4, {bytes.begin(), bytes.end()}, port};
}

// The length travels in one byte, so the name may have at most 255 bytes.
Target host_target(const std::string& host, std::uint16_t port) {
  return {kAtypDomain, {host.begin(), host.end()}, port};
}

Target ipv6_target(const std::string& ip, std::uint16_t port) {
  const auto bytes = asio::ip::make_address_v6(ip).to_bytes();
  return {kAtypIpv6, {bytes.begin(), bytes.end()}, port};
}

// Everything the client will say, open to change, so that a test can start from authorised_request
// and spoil one field.
struct ClientRequest {
  std::vector<std::uint8_t> methods;
  std::string username;
  std::string password;
  std::uint8_t command = kConnect;
  Target target;
};

ClientRequest authorised_request(const net::Socks4Bridge& bridge, Target target) {
  return {{kUserPass}, bridge.username(), bridge.password(), kConnect, std::move(target)};
}

// Records how far the handshake got. A field without a value means that the phase was not reached:
// auth_status stays empty if no password method was agreed, reply if authentication failed.
struct ClientOutcome {
  std::uint8_t method = 0;
  std::optional<std::uint8_t> auth_status;
  std::optional<std::uint8_t> reply;
  bool closed_by_bridge = false;     // after a refusal, the bridge ended the connection
  std::optional<tcp::socket> relay;  // after a success reply
};

// Waits for one byte and takes the end of the stream as a yes. A reset counts too, because closing
// a socket with unread input can produce one. Data arriving instead gives false; a silent peer is
// left to the limit in run().
awaitable<bool> peer_closes(tcp::socket& socket) {
  std::array<std::uint8_t, 1> byte{};
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(byte), asio::as_tuple(use_awaitable));
  co_return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Plays the client through greeting, authentication and request, in that order. A refusal at one
// of these steps stops the exchange, waits for the bridge to hang up and returns what was seen so
// far. After a success reply the open socket is handed over in `relay`. I/O errors during the
// handshake are thrown.
awaitable<ClientOutcome> socks5_connect(std::uint16_t bridge_port, ClientRequest request) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(kLoopback, bridge_port), use_awaitable);
  ClientOutcome outcome;

  // Version, number of methods, then the methods. A client offering just a password sends 05 01
  // 02, one offering nothing sends 05 00.
  std::vector<std::uint8_t> greeting = {0x05, static_cast<std::uint8_t>(request.methods.size())};
  greeting.insert(greeting.end(), request.methods.begin(), request.methods.end());
  co_await asio::async_write(socket, asio::buffer(greeting), use_awaitable);
  std::array<std::uint8_t, 2> choice{};
  co_await asio::async_read(socket, asio::buffer(choice), use_awaitable);
  outcome.method = choice[1];
  if (choice[1] != kUserPass) {
    outcome.closed_by_bridge = co_await peer_closes(socket);
    co_return outcome;
  }

  // The authentication step has its own version number, 1. Name and password each follow a length
  // byte; the bridge's real ones of 32 and 64 characters give 0x20 and 0x40.
  std::vector<std::uint8_t> auth = {0x01, static_cast<std::uint8_t>(request.username.size())};
  auth.insert(auth.end(), request.username.begin(), request.username.end());
  auth.push_back(static_cast<std::uint8_t>(request.password.size()));
  auth.insert(auth.end(), request.password.begin(), request.password.end());
  co_await asio::async_write(socket, asio::buffer(auth), use_awaitable);
  std::array<std::uint8_t, 2> status{};
  co_await asio::async_read(socket, asio::buffer(status), use_awaitable);
  outcome.auth_status = status[1];
  if (status[1] != 0x00) {
    outcome.closed_by_bridge = co_await peer_closes(socket);
    co_return outcome;
  }

  const Target& t = request.target;
  std::vector<std::uint8_t> connect = {0x05, request.command, 0x00, t.address_type};
  // A name carries its length in front, while the two IP forms have a size fixed by the type.
  if (t.address_type == kAtypDomain) connect.push_back(static_cast<std::uint8_t>(t.address.size()));
  connect.insert(connect.end(), t.address.begin(), t.address.end());
  // The high byte goes first: port 443 is sent as 01 BB.
  connect.push_back(static_cast<std::uint8_t>(t.port >> 8));
  connect.push_back(static_cast<std::uint8_t>(t.port & 0xFF));
  co_await asio::async_write(socket, asio::buffer(connect), use_awaitable);

  std::array<std::uint8_t, 4> head{};
  co_await asio::async_read(socket, asio::buffer(head), use_awaitable);
  EXPECT_EQ(head[0], 0x05);
  // The address type in the reply decides how much follows: 4 + 2 = 6 bytes for IPv4, 16 + 2 = 18
  // for IPv6, and the announced length + 2 for a name. All of it must be read here, or the rest
  // would pass for relayed data and make peer_closes return false.
  std::size_t rest = 2;  // port
  if (head[3] == kAtypIpv4) rest += 4;
  if (head[3] == kAtypIpv6) rest += 16;
  if (head[3] == kAtypDomain) {
    std::uint8_t size = 0;
    co_await asio::async_read(socket, asio::buffer(&size, 1), use_awaitable);
    rest += size;
  }
  std::vector<std::uint8_t> bound(rest);
  co_await asio::async_read(socket, asio::buffer(bound), use_awaitable);
  outcome.reply = head[1];
  if (head[1] != kSucceeded) {
    outcome.closed_by_bridge = co_await peer_closes(socket);
    co_return outcome;
  }
  // Moving the socket out keeps the connection open after this coroutine ends; on the refusal
  // paths it closes with the local variable.
  outcome.relay.emplace(std::move(socket));
  co_return outcome;
}

// Sends everything, then half-closes: the far side sees the end while replies keep coming.
awaitable<std::size_t> send_then_half_close(tcp::socket& socket, const std::vector<std::uint8_t>& data) {
  co_await asio::async_write(socket, asio::buffer(data), use_awaitable);
  // Comes after the complete write, so the end marker follows the last byte. The receiving
  // direction stays open.
  socket.shutdown(tcp::socket::shutdown_send);
  co_return data.size();
}

awaitable<std::vector<std::uint8_t>> receive_until_end(tcp::socket& socket) {
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (received.size() < kReceiveLimit) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(use_awaitable));
    // Bytes are stored before the error is examined, so whatever came with the final read is kept.
    // A clean end finishes the loop, and other errors are thrown.
    received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec == asio::error::eof) break;
    if (ec) throw boost::system::system_error(ec, "receiving through the bridge");
  }
  co_return received;
}

// A full round trip: send `data`, half-close, receive until the far side ends.
awaitable<std::vector<std::uint8_t>> round_trip(tcp::socket& socket, const std::vector<std::uint8_t>& data) {
  // Both directions run at the same time. Sending all 16 MiB before reading could stall against
  // the streaming echo: its replies would fill the buffers, it would stop reading, and the send
  // would never finish.
  auto [sent, received] = co_await (send_then_half_close(socket, data) && receive_until_end(socket));
  co_return received;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> pseudo_random_bytes(std::size_t size) {
  // A fixed seed gives the same bytes on each run, so a corrupted transfer can be reproduced.
  // Varied data also exposes swapped or repeated blocks that a constant fill would hide.
  std::mt19937_64 generator(20240615);
  std::vector<std::uint8_t> data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(generator());
  return data;
}

// ---- servers behind the proxy -----------------------------------------------------------------

enum class EchoMode {
  Streaming,      // writes back each chunk as it arrives
  ReplyAfterEnd,  // sends everything back only once the client has half-closed
};

// Serves one connection, then returns.
awaitable<void> serve_echo(tcp::acceptor& acceptor, EchoMode mode) {
  tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::vector<std::uint8_t> kept;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(use_awaitable));
    // The client's half-close arrives here as an end-of-file error. Other read errors end the loop
    // as well.
    if (ec) break;
    if (mode == EchoMode::Streaming) {
      co_await asio::async_write(socket, asio::buffer(buffer.data(), n), use_awaitable);
    } else {
      kept.insert(kept.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  // In Streaming mode nothing was kept, so this writes nothing and just the shutdown matters.
  co_await asio::async_write(socket, asio::buffer(kept), use_awaitable);
  socket.shutdown(tcp::socket::shutdown_send);
}

// The request as it came over the wire, kept raw so a test can compare the bytes themselves.
struct Socks4Request {
  std::vector<std::uint8_t> head;  // VN CD DSTPORT DSTIP
  std::string user_id;
  std::optional<std::string> host;  // present for SOCKS4a
};

// Reads one byte at a time because the length is unknown: a larger read could swallow the host
// name or stream data after the NUL. The loop allows 255 characters plus the terminator and then
// gives up.
awaitable<std::string> read_nul_terminated(tcp::socket& socket) {
  std::string text;
  for (std::size_t i = 0; i <= kMaxSocks4Field; ++i) {
    char c = 0;
    co_await asio::async_read(socket, asio::buffer(&c, 1), use_awaitable);
    if (c == '\0') co_return text;
    text.push_back(c);
  }
  throw std::runtime_error("SOCKS4 field not terminated");
}

// A scripted SOCKS4/4a server: records one request, answers with `answer`, and when it grants
// the request echoes the stream itself (so no real destination is ever contacted).
awaitable<Socks4Request> serve_scripted_socks4(tcp::acceptor& acceptor, std::uint8_t answer) {
  tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
  Socks4Request request;
  request.head.resize(8);
  co_await asio::async_read(socket, asio::buffer(request.head), use_awaitable);
  request.user_id = co_await read_nul_terminated(socket);
  // An address of the form 0.0.0.x with x not zero is the SOCKS4a sign that a host name follows
  // the user id. Reading a name without that sign would wait for bytes that do not come.
  const bool socks4a = request.head[4] == 0 && request.head[5] == 0 && request.head[6] == 0 && request.head[7] != 0;
  if (socks4a) request.host = co_await read_nul_terminated(socket);

  // After the zero byte and the answer come a port, 01 BB = 443, and the address 10.0.0.1. The
  // tests do not look at those last six bytes.
  const std::array<std::uint8_t, 8> reply = {0x00, answer, 0x01, 0xBB, 10, 0, 0, 1};
  co_await asio::async_write(socket, asio::buffer(reply), use_awaitable);
  // After any other answer the coroutine returns and its socket closes.
  if (answer == kSocks4Granted) {
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(use_awaitable));
      if (ec) break;
      co_await asio::async_write(socket, asio::buffer(buffer.data(), n), use_awaitable);
    }
    socket.shutdown(tcp::socket::shutdown_send);
  }
  co_return request;
}

// ---- fixtures ---------------------------------------------------------------------------------

class BridgeTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default logger is global to the process, so the earlier one is kept and put back in
    // TearDown. In between, log lines go to capture_ alone and do not reach the console.
    previous_logger_ = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", capture_));
  }

  void TearDown() override { spdlog::set_default_logger(previous_logger_); }

  // Runs one scenario on the test's io_context until it finishes (or the safety limit passes).
  template <typename T>
  T run(awaitable<T> scenario) {
    // Filled in by the completion handler, which runs inside run_for() below, so the references it
    // captures are still alive when it is called.
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io_, std::move(scenario), [&](std::exception_ptr e, T value) {
      error = e;
      // When an exception is set, the value is just a default one and is dropped.
      if (!e) result.emplace(std::move(value));
      done = true;
      // Without this, run_for() would go on serving other coroutines, such as the bridge's accept
      // loop, until the limit. They stay suspended on io_ and go on with the next run() or
      // settle().
      io_.stop();
    });
    // A stopped io_context returns from run_for() at once, so the stop from an earlier scenario
    // must be cleared. This is what lets one test call run() several times.
    io_.restart();
    io_.run_for(kScenarioLimit);
    // The handler captures this function's locals, so io_ must not be driven again after this
    // throw.
    if (!done) throw std::runtime_error("scenario did not finish: something hung");
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

  // Lets pending work (e.g. a bridge shutting down) run to completion.
  void settle() {
    io_.restart();
    // Runs what is ready now and does not wait for timers or network events.
    io_.poll();
  }

  std::vector<std::string> warnings() {
    std::vector<std::string> found;
    for (const auto& line : capture_->lines()) {
      // Errors count as well: the levels are ordered, so this takes warn and everything above it.
      if (line.level >= spdlog::level::warn) found.push_back(line.text);
    }
    return found;
  }

  // Searches lines of every recorded level, not just the warnings. Call it at the end of a test,
  // since it sees what has been logged so far.
  void expect_no_secrets_logged(const net::Socks4Bridge& bridge) {
    for (const auto& line : capture_->lines()) {
      EXPECT_EQ(line.text.find(bridge.password()), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find(bridge.username()), std::string::npos) << line.text;
    }
  }

  // Listening socket for a test server; kept open for the test's duration.
  tcp::acceptor listener() { return tcp::acceptor(io_, tcp::endpoint(kLoopback, 0)); }

  // Returns a port nothing listens on: bound but not listening, so connections are refused.
  std::uint16_t closed_port() {
    // The socket is a member so that the port stays taken for the whole test and nobody else can
    // start listening on it. One call per test: opening a socket that is already open throws.
    closed_.open(tcp::v4());
    closed_.bind(tcp::endpoint(kLoopback, 0));
    return closed_.local_endpoint().port();
  }

  // Must come before closed_, which is built on it. Members are destroyed in reverse order, so the
  // context also outlives that socket.
  asio::io_context io_;
  tcp::socket closed_{io_};
  std::shared_ptr<CaptureSink> capture_ = std::make_shared<CaptureSink>();
  std::shared_ptr<spdlog::logger> previous_logger_;
};

class Socks4BridgeTest : public BridgeTestBase {};

class Socks4BridgeDantedTest : public BridgeTestBase {
 protected:
  // One danted serves all tests of a suite, since starting it is slow. The fixtures derived from
  // this one inherit the hook, so each of their suites starts its own process and ends it before
  // the next suite begins.
  static void SetUpTestSuite() { danted_ = Danted::start(danted_error_); }
  static void TearDownTestSuite() { danted_.reset(); }

  void SetUp() override {
    BridgeTestBase::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body, which is why the tests use danted_
    // without checking it.
    ASSERT_NE(danted_, nullptr) << "could not start " << kDantedPath << ": " << danted_error_;
  }

  static std::unique_ptr<Danted> danted_;
  static std::string danted_error_;
};

std::unique_ptr<Danted> Socks4BridgeDantedTest::danted_;
std::string Socks4BridgeDantedTest::danted_error_;

// ---- tests ------------------------------------------------------------------------------------

TEST(Socks4BridgeCredentials, AreFreshRandomHexPerBridge) {
  // This context is never run, so the port and the secrets must be ready when the constructor
  // returns, and the proxy address is not contacted.
  asio::io_context io;
  net::Socks4Bridge first(io.get_executor(), "127.0.0.1", 1);
  net::Socks4Bridge second(io.get_executor(), "127.0.0.1", 1);
  for (const auto* bridge : {&first, &second}) {
    EXPECT_NE(bridge->port(), 0);
    // Two hex digits make a byte: 32 characters are 16 bytes for the name, and 64 are 32 bytes for
    // the password.
    EXPECT_EQ(bridge->username().size(), 32u);
    EXPECT_EQ(bridge->password().size(), 64u);
    for (const auto& secret : {bridge->username(), bridge->password()}) {
      EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
    }
  }
  EXPECT_NE(first.port(), second.port());
  EXPECT_NE(first.username(), second.username());
  EXPECT_NE(first.password(), second.password());
}

struct TransferCase {
  const char* name;
  EchoMode mode;
  const char* proxy_host;  // how the bridge is told where danted is
};

// Without this, gtest would print the parameter as raw bytes.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class Socks4BridgeTransferTest : public Socks4BridgeDantedTest, public ::testing::WithParamInterface<TransferCase> {};

// 16 MiB through bridge and danted: every byte back intact, the client's half-close reaches the
// server, and the reply still flows after it.
TEST_P(Socks4BridgeTransferTest, CarriesLargeTransferBothWaysAcrossHalfClose) {
  const TransferCase& c = GetParam();
  auto echo = listener();
  const std::uint16_t echo_port = echo.local_endpoint().port();
  // This just queues the server, which starts when run() drives io_. The acceptor is already
  // listening, so an early connection waits in its queue. The coroutine holds a reference to
  // `echo`, which therefore has to outlive the run.
  asio::co_spawn(io_, serve_echo(echo, c.mode), asio::detached);
  net::Socks4Bridge bridge(io_.get_executor(), c.proxy_host, danted_->port());
  const auto sent = pseudo_random_bytes(kLargeTransferSize);

  // The captures live in the lambda object and not in the coroutine, so the lambda needs a name
  // that lasts until run() returns. Calling a temporary lambda and keeping its coroutine would
  // leave dangling references.
  auto scenario = [&]() -> awaitable<std::vector<std::uint8_t>> {
    ClientOutcome outcome =
        co_await socks5_connect(bridge.port(), authorised_request(bridge, ipv4_target("127.0.0.1", echo_port)));
    if (outcome.reply != kSucceeded || !outcome.relay) throw std::runtime_error("relay not established");
    co_return co_await round_trip(*outcome.relay, sent);
  };
  const auto received = run(scenario());

  EXPECT_EQ(received.size(), sent.size());
  // Compared as a bool, since EXPECT_EQ would try to print the vectors' contents on a mismatch.
  EXPECT_TRUE(received == sent) << "data corrupted on the way";
  // The streamed part is evaluated just when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(warnings().empty()) << warnings().front();
  expect_no_secrets_logged(bridge);
}

// Streaming loads both directions at once. The other mode sends nothing until the half-close has
// passed through bridge and danted, so a lost half-close would hang it. It also names the proxy as
// "localhost", which makes the bridge resolve a name.
INSTANTIATE_TEST_SUITE_P(Modes, Socks4BridgeTransferTest,
                         ::testing::Values(TransferCase{"streaming_echo", EchoMode::Streaming, "127.0.0.1"},
                                           TransferCase{"reply_after_half_close", EchoMode::ReplyAfterEnd,
                                                        "localhost"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DestinationCase {
  const char* name;
  std::uint8_t command;
  std::uint8_t address_type;
  const char* address;  // resolved against the echo server's port
  std::uint8_t expected_reply;
  const char* logged_target;  // nullptr: no warning expected
};

void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.name; }

class Socks4BridgeDestinationTest : public Socks4BridgeDantedTest,
                                    public ::testing::WithParamInterface<DestinationCase> {};

// What each kind of SOCKS5 request turns into through a real SOCKS4-only danted.
TEST_P(Socks4BridgeDestinationTest, AnswersEachRequestKind) {
  const DestinationCase& c = GetParam();
  auto echo = listener();
  const std::uint16_t echo_port = echo.local_endpoint().port();
  // In the refused cases nobody connects, and this coroutine simply stays suspended.
  asio::co_spawn(io_, serve_echo(echo, EchoMode::Streaming), asio::detached);
  net::Socks4Bridge bridge(io_.get_executor(), "127.0.0.1", danted_->port());

  Target target = c.address_type == kAtypIpv4   ? ipv4_target(c.address, echo_port)
                  : c.address_type == kAtypIpv6 ? ipv6_target(c.address, echo_port)
                                                : host_target(c.address, echo_port);
  ClientRequest request = authorised_request(bridge, target);
  request.command = c.command;

  // Plain values taken out of ClientOutcome; the relay socket closes when the scenario ends.
  struct Seen {
    std::optional<std::uint8_t> reply;
    bool closed_by_bridge = false;
    std::vector<std::uint8_t> echoed;
  };
  auto scenario = [&]() -> awaitable<Seen> {
    ClientOutcome outcome = co_await socks5_connect(bridge.port(), request);
    Seen seen{outcome.reply, outcome.closed_by_bridge, {}};
    // Receiving "ping" back proves the reply was more than a claim: the bytes went through danted
    // to the echo server and returned.
    if (outcome.relay) seen.echoed = co_await round_trip(*outcome.relay, bytes_of("ping"));
    co_return seen;
  };
  const Seen seen = run(scenario());

  ASSERT_TRUE(seen.reply.has_value());
  EXPECT_EQ(*seen.reply, c.expected_reply) << "danted log:\n" << danted_->log();
  if (c.expected_reply == kSucceeded) {
    EXPECT_EQ(seen.echoed, bytes_of("ping"));
    EXPECT_TRUE(warnings().empty()) << warnings().front();
  } else {
    EXPECT_TRUE(seen.closed_by_bridge);
    const auto logged = warnings();
    // One failed request must give one warning, neither silence nor a repeat from several layers.
    ASSERT_EQ(logged.size(), 1u);
    // An IPv6 address is logged in brackets, as in [::1]:port, which keeps its colons apart from
    // the port's.
    const std::string target_text = std::string(c.logged_target) + ":" + std::to_string(echo_port);
    EXPECT_NE(logged[0].find("SOCKS4 relay to " + target_text + " failed"), std::string::npos) << logged[0];
  }
  expect_no_secrets_logged(bridge);
}

// The address given as a name succeeds although this danted cannot take names, which shows the
// bridge turned the text into an IPv4 request. SOCKS4 has four address bytes, so an IPv6 target is
// refused by address type, and BIND by command.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Socks4BridgeDestinationTest,
    ::testing::Values(DestinationCase{"ipv4", kConnect, kAtypIpv4, "127.0.0.1", kSucceeded, nullptr},
                      DestinationCase{"ipv4_literal_as_name", kConnect, kAtypDomain, "127.0.0.1", kSucceeded, nullptr},
                      // Dante 1.4 has no SOCKS4a: it takes 0.0.0.1 literally and rejects the request.
                      DestinationCase{"name_via_proxy_without_4a", kConnect, kAtypDomain, "localhost",
                                      kConnectionRefused, "localhost"},
                      DestinationCase{"ipv6", kConnect, kAtypIpv6, "::1", kAddressTypeNotSupported, "[::1]"},
                      DestinationCase{"bind_command", kBind, kAtypIpv4, "127.0.0.1", kCommandNotSupported,
                                      "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Destroying the bridge ends live relays (the client sees the connection end) and stops
// accepting, without logging failures.
TEST_F(Socks4BridgeDantedTest, DestructionClosesLiveRelays) {
  auto echo = listener();
  const std::uint16_t echo_port = echo.local_endpoint().port();
  asio::co_spawn(io_, serve_echo(echo, EchoMode::Streaming), asio::detached);
  // Held by pointer so that it can be destroyed while the relay and the test go on.
  auto bridge = std::make_unique<net::Socks4Bridge>(io_.get_executor(), "127.0.0.1", danted_->port());
  const std::uint16_t bridge_port = bridge->port();

  auto open_relay = [&]() -> awaitable<std::optional<tcp::socket>> {
    ClientOutcome outcome =
        co_await socks5_connect(bridge_port, authorised_request(*bridge, ipv4_target("127.0.0.1", echo_port)));
    if (!outcome.relay) throw std::runtime_error("relay not established");
    // The bytes go the full way and back before the bridge is destroyed. A success reply alone
    // would not show that data was flowing at that point.
    const auto ping = bytes_of("ping");
    co_await asio::async_write(*outcome.relay, asio::buffer(ping), use_awaitable);
    std::array<std::uint8_t, 4> pong{};
    co_await asio::async_read(*outcome.relay, asio::buffer(pong), use_awaitable);
    if (!std::equal(pong.begin(), pong.end(), ping.begin())) throw std::runtime_error("echo mismatch");
    // The socket is moved out so that it survives the scenario; if it closed here, the later check
    // would see the client's own close and not the bridge's.
    co_return std::move(outcome.relay);
  };
  std::optional<tcp::socket> relay = run(open_relay());
  // io_ is not running at this point, so handlers of the cancelled operations get their turn in
  // the next run() and in settle().
  bridge.reset();

  struct AfterStop {
    bool relay_ended = false;
    bool new_connection_refused = false;
  };
  auto after_stop = [&]() -> awaitable<AfterStop> {
    AfterStop seen;
    seen.relay_ended = co_await peer_closes(*relay);
    tcp::socket probe(co_await asio::this_coro::executor);
    // as_tuple returns the error as a value. The refusal is the expected result here and must not
    // leave the coroutine as an exception.
    auto [ec] = co_await probe.async_connect(tcp::endpoint(kLoopback, bridge_port), asio::as_tuple(use_awaitable));
    seen.new_connection_refused = ec == asio::error::connection_refused;
    co_return seen;
  };
  const AfterStop seen = run(after_stop());
  EXPECT_TRUE(seen.relay_ended);
  EXPECT_TRUE(seen.new_connection_refused);
  // Comes before the check on warnings, so that a failure logged while the relays wind down would
  // be caught.
  settle();
  EXPECT_TRUE(warnings().empty()) << warnings().front();
}

struct Socks4aCase {
  const char* name;
  std::uint8_t answer;  // what the SOCKS4 server replies
  bool by_name;         // destination given as a host name (SOCKS4a) or as an IPv4 address
  std::uint8_t expected_reply;
};

void PrintTo(const Socks4aCase& c, std::ostream* os) { *os << c.name; }

class Socks4BridgeWireTest : public BridgeTestBase, public ::testing::WithParamInterface<Socks4aCase> {};

// Exactly what reaches the SOCKS4 server, and how its answers map to SOCKS5 replies. The
// destination is a Telegram-like address; the scripted server never contacts it.
TEST_P(Socks4BridgeWireTest, SendsSocks4OrSocks4aAndMapsTheAnswer) {
  const Socks4aCase& c = GetParam();
  auto proxy = listener();
  net::Socks4Bridge bridge(io_.get_executor(), "127.0.0.1", proxy.local_endpoint().port());
  // Both forms use port 443, so the expected port bytes are the same and just the address part
  // differs.
  const Target target = c.by_name ? host_target("localhost", 443) : ipv4_target("149.154.167.51", 443);

  struct Seen {
    Socks4Request request;
    std::optional<std::uint8_t> reply;
    bool closed_by_bridge = false;
    std::vector<std::uint8_t> echoed;
  };
  auto client = [&]() -> awaitable<Seen> {
    ClientOutcome outcome = co_await socks5_connect(bridge.port(), authorised_request(bridge, target));
    Seen seen{{}, outcome.reply, outcome.closed_by_bridge, {}};
    if (outcome.relay) seen.echoed = co_await round_trip(*outcome.relay, bytes_of("hello"));
    co_return seen;
  };
  auto scenario = [&]() -> awaitable<Seen> {
    // Proxy and client must run side by side, since each waits for the other's bytes. The combined
    // wait ends when both have returned, and an exception in one cancels the other.
    auto [request, seen] = co_await (serve_scripted_socks4(proxy, c.answer) && client());
    seen.request = std::move(request);
    co_return seen;
  };
  const Seen seen = run(scenario());

  const std::vector<std::uint8_t> expected_head =
      c.by_name ? std::vector<std::uint8_t>{0x04, 0x01, 0x01, 0xBB, 0, 0, 0, 1}
                : std::vector<std::uint8_t>{0x04, 0x01, 0x01, 0xBB, 149, 154, 167, 51};
  EXPECT_EQ(seen.request.head, expected_head);
  EXPECT_EQ(seen.request.user_id, "");
  // Checked in both directions: a plain IPv4 request must not carry a name either.
  EXPECT_EQ(seen.request.host, c.by_name ? std::optional<std::string>("localhost") : std::nullopt);
  ASSERT_TRUE(seen.reply.has_value());
  EXPECT_EQ(*seen.reply, c.expected_reply);
  if (c.expected_reply == kSucceeded) {
    EXPECT_EQ(seen.echoed, bytes_of("hello"));
    EXPECT_TRUE(warnings().empty()) << warnings().front();
  } else {
    EXPECT_TRUE(seen.closed_by_bridge);
    EXPECT_EQ(warnings().size(), 1u);
  }
}

// The two refusals map to different SOCKS5 replies: 0x5B becomes connection refused and 0x5D
// becomes not allowed. Each is tried with a different kind of target, so both request forms meet a
// refusal.
INSTANTIATE_TEST_SUITE_P(Answers, Socks4BridgeWireTest,
                         ::testing::Values(Socks4aCase{"ipv4_granted", kSocks4Granted, false, kSucceeded},
                                           Socks4aCase{"name_granted_socks4a", kSocks4Granted, true, kSucceeded},
                                           Socks4aCase{"rejected", kSocks4Rejected, false, kConnectionRefused},
                                           Socks4aCase{"ident_mismatch", kSocks4IdentMismatch, true, kNotAllowed}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AuthCase {
  const char* name;
  std::vector<std::uint8_t> methods;
  bool right_username;
  bool right_password;
  std::uint8_t expected_method;
  // Left empty when the bridge accepts no method, because the credentials are then not sent.
  std::optional<std::uint8_t> expected_auth_status;
  const char* logged_reason;
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kNoUserPassText = "client offered no username/password authentication";
constexpr const char* kWrongCredentialsText = "client gave a wrong username or password";

class Socks4BridgeAuthTest : public BridgeTestBase, public ::testing::WithParamInterface<AuthCase> {};

// Only a client with this bridge's credentials gets past authentication; others are answered
// and disconnected, with one warning that gives neither secret away.
TEST_P(Socks4BridgeAuthTest, RefusesClientsWithoutTheCredentials) {
  const AuthCase& c = GetParam();
  // Authentication should fail before the proxy matters. Using a port that refuses connections
  // means that a bridge dialling too early reaches no real server.
  net::Socks4Bridge bridge(io_.get_executor(), "127.0.0.1", closed_port());
  ClientRequest request = authorised_request(bridge, ipv4_target("127.0.0.1", 9));
  request.methods = c.methods;
  // Same length as the real name, so a check of the length alone would not notice the difference.
  if (!c.right_username) request.username = std::string(bridge.username().size(), 'a');
  // Differs in the last character alone, so the comparison has to cover the whole text. "x" is not
  // a hex digit and can never equal the real one.
  if (!c.right_password) request.password = bridge.password().substr(0, bridge.password().size() - 1) + "x";

  const ClientOutcome outcome = run(socks5_connect(bridge.port(), request));
  EXPECT_EQ(outcome.method, c.expected_method);
  EXPECT_EQ(outcome.auth_status, c.expected_auth_status);
  // No reply code at all may be seen, not even a failure: the client must be turned away before it
  // names a destination.
  EXPECT_FALSE(outcome.reply.has_value()) << "request phase must not be reached";
  EXPECT_TRUE(outcome.closed_by_bridge);
  const auto logged = warnings();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(std::string("client handshake failed: ") + c.logged_reason), std::string::npos) << logged[0];
  expect_no_secrets_logged(bridge);
}

// The wrong-password client also offers no authentication, and the bridge must still choose the
// password method. With no methods offered the answer is the same 0xFF as for an unsuitable one.
INSTANTIATE_TEST_SUITE_P(
    Refusals, Socks4BridgeAuthTest,
    ::testing::Values(
        AuthCase{"no_auth_only", {kNoAuth}, true, true, kNoAcceptableMethod, std::nullopt, kNoUserPassText},
        AuthCase{"no_methods", {}, true, true, kNoAcceptableMethod, std::nullopt, kNoUserPassText},
        AuthCase{"wrong_password", {kNoAuth, kUserPass}, true, false, kUserPass, 0x01, kWrongCredentialsText},
        AuthCase{"wrong_username", {kUserPass}, false, true, kUserPass, 0x01, kWrongCredentialsText}),
    [](const auto& info) { return std::string(info.param.name); });

// A SOCKS4 proxy that refuses connections: the client gets a failure reply and the connection
// ends, the failure is logged once.
TEST_F(Socks4BridgeTest, UnreachableProxyGivesCleanFailureReply) {
  const std::uint16_t proxy_port = closed_port();
  net::Socks4Bridge bridge(io_.get_executor(), "127.0.0.1", proxy_port);

  const ClientOutcome outcome =
      run(socks5_connect(bridge.port(), authorised_request(bridge, ipv4_target("149.154.167.51", 443))));
  // Authentication succeeds first, so the failure belongs to the request. The bridge must still
  // send a complete reply before it hangs up, or socks5_connect would throw while reading it.
  EXPECT_EQ(outcome.auth_status, std::optional<std::uint8_t>(0x00));
  EXPECT_EQ(outcome.reply, std::optional<std::uint8_t>(kGeneralFailure));
  EXPECT_TRUE(outcome.closed_by_bridge);
  const auto logged = warnings();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("SOCKS4 relay to 149.154.167.51:443 failed"), std::string::npos) << logged[0];
  // The warning names the proxy as well as the destination, which tells the reader which of the
  // two hops was refused.
  EXPECT_NE(logged[0].find("127.0.0.1:" + std::to_string(proxy_port)), std::string::npos) << logged[0];
  expect_no_secrets_logged(bridge);
}

}  // namespace
