// Reading requests from raw bytes as a connection delivers them, and the rate limit of
// the refusal lines.
#include "http/request_reader.hpp"
#include "http/target.hpp"
#include "util/rate_limit.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using http::status;

// Feeds `bytes` in pieces of `step` bytes (0: all at once), as reads from a socket would
// deliver them, then ends the input when `close` is set. Gives every request read.
std::vector<http::Incoming> read_all(const std::string& bytes, std::size_t step, bool close = false) {
  // Outlives each reader, because bytes that follow one request in the same piece belong to the
  // next and must still be here when a new reader starts.
  boost::beast::flat_buffer buffer;
  std::vector<http::Incoming> read;
  // Held in an optional so that emplace() can replace it in place: each request gets a fresh
  // reader.
  auto reader = std::make_optional<http::RequestReader>();
  auto take = [&] {
    // One piece may complete several requests, so this goes on until the reader gives nothing,
    // which means it needs more bytes.
    while (auto incoming = reader->feed(buffer)) {
      // Noted before the move below, after which the incoming request should no longer be
      // consulted.
      const bool refused = incoming->refusal.has_value();
      read.push_back(std::move(*incoming));
      reader.emplace();
      // A refusal ends the connection's input: what follows it in the buffer is not read as
      // another request.
      if (refused) return false;
    }
    return true;
  };
  for (std::size_t at = 0; at < bytes.size();) {
    // The last piece may be shorter than the step: 10 bytes in steps of 7 arrive as 7 and then 3.
    const std::size_t n = step == 0 ? bytes.size() : std::min(step, bytes.size() - at);
    auto space = buffer.prepare(n);
    std::memcpy(space.data(), bytes.data() + at, n);
    // Only committed bytes become readable, so this has to follow the copy and come before the
    // reader is fed.
    buffer.commit(n);
    at += n;
    if (!take()) return read;
  }
  // Asks the reader still waiting for the rest of a request. It is not reached after a refusal,
  // which has already returned.
  if (close)
    if (auto incoming = reader->end_of_input()) read.push_back(std::move(*incoming));
  return read;
}

// Each field passed in must bring its own line ending; the last one added here is the blank line
// that closes the head.
std::string get(const std::string& target, const std::string& fields = "Host: x\r\n") {
  return "GET " + target + " HTTP/1.1\r\n" + fields + "\r\n";
}

// Raw bytes that must give exactly one request or one refusal. The target is compared only when no
// refusal is expected.
struct ReaderCase {
  const char* name;
  std::string bytes;
  std::optional<status> refusal;  // nothing: read as a request
  std::string target = "/login";  // the target a request is served with
  bool close = false;
};

class RequestReaderTest : public testing::TestWithParam<ReaderCase> {};

TEST_P(RequestReaderTest, GivesTheRequestOrItsRefusalWhateverTheReadsDeliver) {
  const auto& c = GetParam();
  // The outcome must not depend on where reads happen to split the bytes: all at once, byte by
  // byte, in sevens that cut through names and line endings, and in larger blocks.
  for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE("step " + std::to_string(step));
    const auto read = read_all(c.bytes, step, c.close);
    // Stops this test at once on a mismatch, since read[0] is used below and would not exist if
    // nothing was read.
    ASSERT_EQ(read.size(), 1u);
    if (c.refusal) {
      ASSERT_TRUE(read[0].refusal.has_value());
      EXPECT_EQ(read[0].refusal->code, *c.refusal) << read[0].refusal->reason;
    } else {
      ASSERT_FALSE(read[0].refusal.has_value()) << read[0].refusal->reason;
      EXPECT_EQ(read[0].request.message.target(), c.target);
    }
  }
}

const std::string big(std::size_t n) { return std::string(n, 'a'); }

// A POST head with these fields; its body, when any, is left to come.
std::string post(const std::string& fields) { return "POST /login HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"; }

// The field bound counts names, separators and line endings, but not the closing blank line: 9
// bytes for "Host: x", 5 for "X-A: ", 65520 for the value and 2 for its line ending make 65536,
// which passes. One more byte is refused.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestReaderTest,
    testing::Values(
        ReaderCase{"plain", get("/login"), std::nullopt},
        ReaderCase{"absolute form", get("http://example.org:80/login?a=1"), std::nullopt, "/login?a=1"},
        ReaderCase{"absolute form without a path", get("https://example.org?a=1"), std::nullopt, "/?a=1"},
        ReaderCase{"absolute form, scheme in capitals", get("HTTP://h"), std::nullopt, "/"},
        ReaderCase{"other scheme stays", get("ftp://h/login"), std::nullopt, "ftp://h/login"},
        ReaderCase{"HTTP/1.0 needs no Host", "GET /login HTTP/1.0\r\n\r\n", std::nullopt},
        ReaderCase{"HTTP/1.1 without Host", get("/login", ""), status::bad_request},
        ReaderCase{"two Host fields", get("/login", "Host: a\r\nHost: b\r\n"), status::bad_request},
        ReaderCase{"garbage", "\x01\x02 nonsense\r\n\r\n", status::bad_request},
        ReaderCase{"field value of 65,534 bytes", get("/login", "Host: x\r\nX-A: " + big(65534) + "\r\n"),
                   status::request_header_fields_too_large},
        ReaderCase{"field value of 200,000 bytes", get("/login", "Host: x\r\nX-A: " + big(200000) + "\r\n"),
                   status::request_header_fields_too_large},
        ReaderCase{"field name of 65,534 bytes", get("/login", "Host: x\r\n" + big(65534) + ": b\r\n"),
                   status::request_header_fields_too_large},
        ReaderCase{"field name of 200,000 bytes", get("/login", "Host: x\r\n" + big(200000) + ": b\r\n"),
                   status::request_header_fields_too_large},
        ReaderCase{"fields at their bound", get("/login", "Host: x\r\nX-A: " + big(65520) + "\r\n"), std::nullopt},
        ReaderCase{"fields one byte over", get("/login", "Host: x\r\nX-A: " + big(65521) + "\r\n"),
                   status::request_header_fields_too_large},
        ReaderCase{"target over its bound", get("/?" + big(65536)), status::uri_too_long},
        ReaderCase{"request line over the whole head's bound", get("/?" + big(200000)), status::uri_too_long},
        ReaderCase{"body over its bound", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n" + big(65537),
                   status::payload_too_large},
        ReaderCase{"body cut short by the close", "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc",
                   status::bad_request, "/login", true},
        ReaderCase{"body in chunks",
                   "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                   std::nullopt},
        // A body whose end cannot be known would be read as the next request: refused as
        // soon as the head is there, before a body that may never come.
        ReaderCase{"last coding not chunked", post("Transfer-Encoding: gzip\r\n"), status::bad_request},
        ReaderCase{"chunked then identity", post("Transfer-Encoding: chunked, identity\r\n"), status::bad_request},
        ReaderCase{"chunked in another word", post("Transfer-Encoding: xchunked\r\n"), status::bad_request},
        ReaderCase{"unknown coding and a length", post("Transfer-Encoding: foo\r\nContent-Length: 900\r\n"),
                   status::bad_request},
        ReaderCase{"chunked twice", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
                   status::bad_request},
        ReaderCase{"chunked twice in one field", post("Transfer-Encoding: chunked, chunked\r\n"), status::bad_request},
        ReaderCase{"in HTTP/1.0", "POST /login HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", status::bad_request},
        ReaderCase{"a coding before chunked", post("Transfer-Encoding: gzip, chunked\r\n"), status::not_implemented},
        ReaderCase{"chunked in capitals", post("Transfer-Encoding: CHUNKED\r\n") + "0\r\n\r\n", std::nullopt}),
    [](const auto& info) {
      std::string name = info.param.name;
      // Test names may hold only letters, digits and underscores, so "HTTP/1.1 without Host"
      // becomes "HTTP_1_1_without_Host". Two cases whose names differ only in punctuation would
      // collide. The cast is needed because std::isalnum is undefined for negative char values.
      for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST(RequestReader, ReadsPipelinedRequestsOneAfterAnother) {
  // The first request is 28 bytes long, so in pieces of 5 the sixth carries its last 3 bytes and
  // the first 2 of the next request. Losing those leftovers would spoil the second one.
  const auto read =
      read_all(get("/a") + get("/b?x=1") + "GET /c HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", 5);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].request.message.target(), "/a");
  EXPECT_EQ(read[1].request.message.target(), "/b?x=1");
  EXPECT_EQ(read[2].request.message.body(), "hi");
}

// A close between requests is normal and gives nothing, unlike a close in the middle of a body,
// which the table above expects to be refused as a bad request.
TEST(RequestReader, NothingBegunIsNoRequestAtTheClose) {
  http::RequestReader reader;
  EXPECT_FALSE(reader.end_of_input().has_value());
}

// No result means the target is to be left as it stands. Scheme, user and host are cut off up to
// the path, even when the host has colons in brackets, and a missing path becomes "/".
TEST(OriginForm, OnlyHttpAbsoluteTargetsAreRewritten) {
  EXPECT_EQ(http::origin_form("http://h/video?id=1"), "/video?id=1");
  EXPECT_EQ(http::origin_form("https://user@[::1]:8/p"), "/p");
  EXPECT_EQ(http::origin_form("http://h"), "/");
  EXPECT_EQ(http::origin_form("/video?x=http://h/"), std::nullopt);
  EXPECT_EQ(http::origin_form("*"), std::nullopt);
  EXPECT_EQ(http::origin_form("http:/h"), std::nullopt);
}

TEST(RateLimit, AllowsSoManyPerWindowAndCountsTheRest) {
  using namespace std::chrono_literals;
  // Times are counted from a fixed point and handed to the limit, so the test never has to sleep.
  const util::RateLimit::clock::time_point t0{};
  util::RateLimit limit(2, 5s);
  struct Step {
    std::chrono::milliseconds at;
    bool allowed;
    std::uint64_t dropped_before;
    bool first_drop;
  };
  // The steps share one limit and depend on their order. Two are allowed, then those at 2, 3 and
  // 4999 ms are dropped. At 5000 ms, exactly one window after the start, a new window opens and
  // reports those 3; the drop at 5002 ms is reported at 20000 ms.
  const Step steps[] = {
      {0ms, true, 0, false},    {1ms, true, 0, false},     {2ms, false, 0, true},
      {3ms, false, 0, false},   {4999ms, false, 0, false}, {5000ms, true, 3, false},
      {5001ms, true, 0, false}, {5002ms, false, 0, true},  {20000ms, true, 1, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    const auto verdict = limit.take(t0 + step.at);
    EXPECT_EQ(verdict.allowed, step.allowed);
    EXPECT_EQ(verdict.dropped_before, step.dropped_before);
    EXPECT_EQ(verdict.first_drop, step.first_drop);
  }
}

}  // namespace
