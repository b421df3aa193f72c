/*
 * Checks how command-line words become an app::Args record, along with two parsers of whole
 * numbers. parse_args either returns the record or throws OptionsExit with a status and the text
 * for each output stream: 0 with text in out for help, 2 with text in err for a line it rejects.
 * Tables of rows cover accepted and rejected lines, and loops cover help, version and the hiding
 * of the session text. listen_port then turns a parsed record into the port to use.
 */
#include "app/options.hpp"
#include "util/parse_digits.hpp"
#include "util/parse_int.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using app::Args;
using app::OptionsExit;
using app::parse_args;

// The fields after argv are the values expected, so an option the row does not give must keep its
// default: no text, port 0, flags off.
struct AcceptedCase {
  const char* name;
  std::vector<std::string> argv;
  std::string auth;
  std::string proxy;
  std::int64_t port;
  bool qr;
  bool pic_none;
};

class OptionsAccepted : public testing::TestWithParam<AcceptedCase> {};

TEST_P(OptionsAccepted, FillsTheRecord) {
  const auto& c = GetParam();
  // A rejected line throws OptionsExit, which nothing here catches, so GoogleTest reports the row
  // as failed.
  Args args = parse_args(c.argv);
  EXPECT_EQ(args.auth, c.auth);
  EXPECT_EQ(args.proxy, c.proxy);
  EXPECT_EQ(args.port, c.port);
  EXPECT_EQ(args.qr, c.qr);
  EXPECT_EQ(args.picNone, c.pic_none);
}

// A name may be cut to a prefix that fits one option: --po is --port, --pr is --proxy and --pi is
// --picNone. -5 is taken as the port's value even as a separate word, since no range is enforced
// at this stage. In repeated_values_last_counts the port goes 1, 2, 3 and ends at 3, auth goes
// from a to b through --au, and the later --pr= clears the proxy http:h:1.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, OptionsAccepted,
    testing::Values(AcceptedCase{"nothing", {}, "", "", 0, false, false},
                    AcceptedCase{"separate_values",
                                 {"--auth", "abc", "--proxy", "socks5:h:1", "--port", "8080"},
                                 "abc",
                                 "socks5:h:1",
                                 8080,
                                 false,
                                 false},
                    AcceptedCase{"equals_values",
                                 {"--auth=abc", "--proxy=http:h:3128", "--port=81"},
                                 "abc",
                                 "http:h:3128",
                                 81,
                                 false,
                                 false},
                    AcceptedCase{"flags", {"--qr", "--picNone"}, "", "", 0, true, true},
                    AcceptedCase{"unique_prefixes",
                                 {"--au", "x", "--pr", "socks4:h:1", "--po", "7", "--q", "--pi"},
                                 "x",
                                 "socks4:h:1",
                                 7,
                                 true,
                                 true},
                    AcceptedCase{"prefix_with_equals", {"--por=9"}, "", "", 9, false, false},
                    AcceptedCase{"port_with_blanks_and_plus", {"--port", " +8080 "}, "", "", 8080, false, false},
                    AcceptedCase{"negative_port_with_equals", {"--port=-5"}, "", "", -5, false, false},
                    AcceptedCase{"negative_port_separate", {"--port", "-5"}, "", "", -5, false, false},
                    AcceptedCase{"dash_value_after_equals", {"--auth=-x", "--proxy=--y"}, "-x", "--y", 0, false, false},
                    AcceptedCase{"empty_values_count_as_absent", {"--auth=", "--proxy", ""}, "", "", 0, false, false},
                    AcceptedCase{"value_with_equals_sign", {"--auth=a=b=="}, "a=b==", "", 0, false, false},
                    // A repeated option is no error: the last value counts (a wrapper script
                    // appends its override), for flags too.
                    AcceptedCase{"repeated_values_last_counts",
                                 {"--port", "1", "--auth=a", "--port=2", "--proxy", "http:h:1", "--au", "b",
                                  "--pr=", "--port", "3"},
                                 "b",
                                 "",
                                 3,
                                 false,
                                 false},
                    AcceptedCase{
                        "repeated_flags", {"--qr", "--picNone", "--q", "--qr", "--pic"}, "", "", 0, true, true},
                    AcceptedCase{"values_with_percent_signs",
                                 {"--auth=%value%\x01p", "--proxy", "http:%option%:1"},
                                 "%value%\x01p",
                                 "http:%option%:1",
                                 0,
                                 false,
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// error_fragment is the part of the message that points at the culprit, such as the option's name
// or the value as typed.
struct RejectedCase {
  const char* name;
  std::vector<std::string> argv;
  const char* error_fragment;
};

class OptionsRejected : public testing::TestWithParam<RejectedCase> {};

TEST_P(OptionsRejected, ExitsWithStatusTwoAndUsage) {
  const auto& c = GetParam();
  try {
    parse_args(c.argv);
    FAIL() << "accepted";
  } catch (const OptionsExit& exit) {
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.out.empty());
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // err begins with the usage.
    EXPECT_EQ(exit.err.rfind("usage: tgate", 0), 0u) << exit.err;
    EXPECT_NE(exit.err.find("error:"), std::string::npos) << exit.err;
    EXPECT_NE(exit.err.find(c.error_fragment), std::string::npos) << exit.err;
  }
}

// --p fits --proxy, --port and --picNone, so it is ambiguous. A bad port is an error even if a
// later one would replace it: --port x --port 1 fails on x. The missing-value errors name the
// option in full, so --pro is reported as --proxy.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, OptionsRejected,
    testing::Values(
        RejectedCase{"unknown_option", {"--verbose"}, "verbose"},
        RejectedCase{"ambiguous_prefix", {"--p", "1"}, "ambiguous"}, RejectedCase{"missing_value", {"--auth"}, "auth"},
        RejectedCase{"port_not_integer", {"--port", "80a"}, "80a"}, RejectedCase{"port_empty", {"--port="}, "port"},
        RejectedCase{"bad_port_before_a_good_one", {"--port", "x", "--port", "1"}, "'x'"},
        RejectedCase{"flag_with_value", {"--qr=1"}, "qr"}, RejectedCase{"positional_argument", {"extra"}, ""},
        RejectedCase{"case_differs", {"--PORT", "1"}, "PORT"},
        // Boost's own placeholders in an argument are quoted as written, not expanded.
        RejectedCase{"placeholder_in_unknown_option", {"--x%canonical_option%"}, "'--x%canonical_option%'"},
        RejectedCase{"placeholder_in_short_option", {"-x%original_token%"}, "'-x%original_token%'"},
        // An option where a value belongs means the value is missing.
        RejectedCase{"option_as_port", {"--port", "--qr"}, "argument --port: expected one argument"},
        RejectedCase{"option_as_auth", {"--auth", "--port=5"}, "argument --auth: expected one argument"},
        RejectedCase{"short_option_as_proxy", {"--pro", "-h"}, "argument --proxy: expected one argument"},
        RejectedCase{"end_of_options_as_port", {"--port", "--"}, "argument --port: expected one argument"}),
    [](const auto& info) { return std::string(info.param.name); });

// The session text is a credential: a command line that fails for another reason must not
// repeat it.
TEST(OptionsRejected, NeverRepeatsTheSessionText) {
  const std::string session = "tgate1:c2Vzc2lvbg==";
  // The lines fail at different points around the session. After --port it sits in the very word
  // found where a value was due, and after --proxy --auth it is a separate word behind the fault.
  // An error that quoted the word it stumbled on, or the rest of the line, would give it away.
  const std::vector<std::vector<std::string>> command_lines = {
      {"--auth=" + session, "--verbose"},
      {"--auth=" + session, "extra"},
      {"--port", "x", "--auth=" + session},
      {"--port", "--auth=" + session},
      {"--proxy", "--auth", session},
      {"--au=" + session, "--qr=1"},
      // "--=" names no option; it is not "--", which would make the rest positional.
      {"--=", "--auth=" + session},
  };
  for (const auto& argv : command_lines) {
    try {
      parse_args(argv);
      FAIL() << argv.front() << " accepted";
    } catch (const OptionsExit& exit) {
      EXPECT_EQ(exit.status, 2);
      EXPECT_EQ(exit.err.find(session), std::string::npos) << exit.err;
    }
  }
}

TEST(OptionsHelp, PrintsDescriptionAndEveryHelpTextAndExitsZero) {
  // --he is a prefix of --help. All three leave by the same exception as an error does, so status
  // 0 and an empty err are what mark them as help.
  for (const char* flag : {"-h", "--help", "--he"}) {
    try {
      parse_args({flag});
      FAIL() << flag << " accepted";
    } catch (const OptionsExit& exit) {
      EXPECT_EQ(exit.status, 0);
      EXPECT_TRUE(exit.err.empty());
      // Looked up one by one, so the order and layout of the help text are free to change but
      // these wordings are not.
      for (const char* text : {"Telegram Client Manager", "Authorization string for the session",
                               "Proxy in the format: type:host:port. Type can be 'socks4', 'socks5', or 'http'.",
                               "start port default 9999", "Enable QR code login", "Disable pic server", "--version"})
        EXPECT_NE(exit.out.find(text), std::string::npos) << text;
    }
  }
}

// Unlike help, the version does not throw: parse_args returns and leaves it to the caller to act
// on the flag, even with other options on the line.
TEST(OptionsVersion, IsAFlagWhereverItStands) {
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"--version"}, {"--vers"}, {"--port", "8080", "--version"}, {"--version", "--qr"}})
    EXPECT_TRUE(parse_args(argv).version) << argv.front();
  EXPECT_FALSE(parse_args({"--qr"}).version);
}

// A port left out is 0 in the record, so listen_port cannot tell it from --port 0 and gives 9999
// for both.
TEST(ListenPort, ZeroOrAbsentMeansDefault) {
  EXPECT_EQ(app::listen_port(parse_args({})), 9999);
  EXPECT_EQ(app::listen_port(parse_args({"--port", "0"})), 9999);
  EXPECT_EQ(app::listen_port(parse_args({"--port", "8000"})), 8000);
}

// nullopt means the text is not a whole number; a number out of range is moved to the nearest
// limit instead. 9223372036854775808 is one more than INT64_MAX and gives INT64_MAX. Leading zeros
// do not mean octal, so 007 is 7, and at most one sign is taken.
TEST(ParseInt, AcceptsDecimalWithBlanksAndSignAndSaturates) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"42", 42},
      {" 42\t", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {" -99999999999999999999999 ", INT64_MIN},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"1 2", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"--1", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::parse_int(c.text), c.value) << '"' << c.text << '"';
}

// The API's integers: digits only, nothing around them.
TEST(ParseDigits, TakesDigitsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // Stricter than parse_int: +5, -5 and a 5 with a blank or newline beside it are refused, so no
  // result is negative. Too many digits still saturate: 99999999999999999999 is past INT64_MAX and
  // gives INT64_MAX.
  const Case cases[] = {
      {"42", 42},
      {"007", 7},
      {"99999999999999999999", INT64_MAX},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5\n", std::nullopt},
      {"", std::nullopt},
      {"0x5", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::parse_digits(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
