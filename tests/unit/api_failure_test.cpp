// What the /api/v1/ routes answer for each failure: its code, status and Retry-After.
#include "api/failure.hpp"

#include "async/request_context.hpp"
#include "telegram/error.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

using api::Code;
using api::Stage;

struct FailureCase {
  const char* name;
  std::function<void()> fail;  // throws the failure
  Stage stage;
  Code code;
  unsigned status;
  std::string retry_after;  // the header; empty: none
};

class CurrentFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(CurrentFailureTest, AnswersWithTheCodeAndStatus) {
  const auto& c = GetParam();
  api::Failure failure{Code::bad_request, ""};
  try {
    c.fail();
  } catch (...) {
    failure = api::current_failure(c.stage, "the test");
  }
  EXPECT_EQ(failure.code, c.code);
  const auto reply = api::problem(failure);
  EXPECT_EQ(reply.message.result_int(), c.status);
  EXPECT_EQ(std::string(reply.message[boost::beast::http::field::retry_after]), c.retry_after);
  EXPECT_EQ(std::string(reply.message[boost::beast::http::field::content_type]), "application/problem+json");
  const auto body = boost::json::parse(reply.message.body()).as_object();
  EXPECT_EQ(body.at("status").as_int64(), c.status);
  EXPECT_EQ(body.at("code").as_string(), api::code_name(c.code));
  // With type about:blank, the title is the status phrase.
  EXPECT_EQ(body.at("title").as_string(), std::string(boost::beast::http::obsolete_reason(reply.message.result())));
}

[[noreturn]] void td(int code, const char* message) { throw telegram::TdError(code, message); }

INSTANTIATE_TEST_SUITE_P(
    Failures, CurrentFailureTest,
    testing::Values(
        // A refused name while resolving is the name's fault; the same refusal later is Telegram's.
        FailureCase{"unknown_name", [] { td(400, "USERNAME_NOT_OCCUPIED"); }, Stage::resolving, Code::channel_not_found,
                    404, ""},
        FailureCase{"refused_after_resolving", [] { td(400, "CHANNEL_PRIVATE"); }, Stage::after_resolving,
                    Code::telegram_error, 502, ""},
        FailureCase{"not_found_while_resolving", [] { td(404, "Not Found"); }, Stage::resolving,
                    Code::channel_not_found, 404, ""},
        FailureCase{"flood_wait", [] { td(429, "Too Many Requests: retry after 120"); }, Stage::after_resolving,
                    Code::flood_wait, 503, "120"},
        FailureCase{"signed_out", [] { td(401, "Unauthorized"); }, Stage::after_resolving, Code::not_signed_in, 503,
                    "5"},
        FailureCase{"aborted", [] { td(500, "Request aborted"); }, Stage::after_resolving, Code::telegram_error, 502,
                    ""},
        FailureCase{"timeout", [] { throw telegram::TelegramTimeout("no answer"); }, Stage::after_resolving,
                    Code::telegram_timeout, 504, ""},
        FailureCase{"invite_link", [] { throw telegram::NotAChannel("an invite"); }, Stage::resolving,
                    Code::not_a_channel, 404, ""},
        FailureCase{"no_such_chat", [] { throw telegram::ChannelNotFound("none"); }, Stage::resolving,
                    Code::channel_not_found, 404, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CurrentFailure, LeavesOtherFailuresToTheCaller) {
  EXPECT_THROW(
      {
        try {
          throw std::logic_error("a fault of tgate's");
        } catch (...) {
          api::current_failure(Stage::after_resolving, "the test");
        }
      },
      std::logic_error);
}

TEST(Problem, CarriesTextThatIsNotUtf8AsValidJson) {
  const auto reply = api::problem({Code::channel_not_found, "no chat \xff\xfe here"});
  const auto body = boost::json::parse(reply.message.body()).as_object();
  EXPECT_EQ(body.at("detail").as_string(), "no chat \xEF\xBF\xBD\xEF\xBF\xBD here");
}

// A problem names the request it answers (its X-Request-Id) as its instance.
TEST(Problem, NamesTheRequestItAnswers) {
  const std::string id = "req-42";
  {
    const async::RequestScope scope(&id);
    const auto body = boost::json::parse(api::problem({Code::no_media, "none"}).message.body()).as_object();
    EXPECT_EQ(body.at("instance").as_string(), "req-42");
  }
  const auto body = boost::json::parse(api::problem({Code::no_media, "none"}).message.body()).as_object();
  EXPECT_FALSE(body.contains("instance"));
}

}  // namespace
