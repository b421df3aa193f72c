#include "app/options.hpp"

#include "util/parse_int.hpp"

#include <boost/program_options.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <regex>
#include <string_view>

namespace app {
namespace {

namespace po = boost::program_options;

constexpr const char* program_name = "tgate";
constexpr const char* usage_line =
    "usage: tgate [-h] [--version] [--auth AUTH] [--proxy PROXY] [--port PORT] [--qr] [--picNone]";

// Help texts of the options, in the order shown.
struct OptionHelp {
  const char* names;
  const char* text;
};
constexpr OptionHelp option_help[] = {
    {"-h, --help", "show this help message and exit"},
    {"--version", "show the version and exit"},
    {"--auth AUTH", "Authorization string for the session"},
    {"--proxy PROXY", "Proxy in the format: type:host:port. Type can be 'socks4', 'socks5', or 'http'."},
    {"--port PORT", "start port default 9999"},
    {"--qr", "Enable QR code login"},
    {"--picNone", "Disable pic server"},
};

std::string help_text() {
  std::string text = fmt::format("{}\n\nTelegram Client Manager\n\noptions:\n", usage_line);
  for (const auto& option : option_help) text += fmt::format("  {:<16} {}\n", option.names, option.text);
  return text;
}

// Boost writes its error texts by replacing "%name%" placeholders, also inside the
// arguments it quotes, and loops for ever when an argument holds the placeholder being
// replaced ("--x%canonical_option%"). So Boost never sees a "%": each is written as
// \x01 p (and a \x01 as \x01 \x01), and the texts that come back are read back.
constexpr char escape_mark = '\x01';

std::string hide_percent(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%')
      out += {escape_mark, 'p'};
    else if (c == escape_mark)
      out += {escape_mark, escape_mark};
    else
      out += c;
  }
  return out;
}

std::string restore_percent(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == escape_mark && i + 1 < text.size() && (text[i + 1] == 'p' || text[i + 1] == escape_mark)) {
      out += text[i + 1] == 'p' ? '%' : escape_mark;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

[[noreturn]] void fail(const std::string& message) {
  throw OptionsExit{2, "", fmt::format("{}\n{}: error: {}\n", usage_line, program_name, message)};
}

// The option a "--name" token names, abbreviations included, as the parser matches it;
// nothing when it names none or several (the parser reports those).
const po::option_description* long_option_named(const po::options_description& description, std::string_view token) {
  try {
    return description.find_nothrow(std::string(token.substr(2)), /*approx=*/true);
  } catch (const po::error&) {
    return nullptr;  // ambiguous
  }
}

bool is_negative_number(std::string_view token) {
  static const std::regex pattern(R"(-\d+|-\d*\.\d+)");
  return std::regex_match(token.begin(), token.end(), pattern);
}

// Boost takes the token after "--port" as its value even when it is another option, so
// "--port --auth=SESSION" would fail on "--auth=SESSION" as a port and print it. A value
// that looks like an option (not a negative number) counts as missing instead.
void check_values_are_not_options(const po::options_description& description,
                                  const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    const std::string_view token = arguments[i];
    if (token == "--") return;
    if (!token.starts_with("--") || token.size() == 2 || token.find('=') != std::string_view::npos) continue;
    const auto* option = long_option_named(description, token);
    const bool takes_value = option && option->semantic()->max_tokens() > 0;
    const std::string_view next = arguments[i + 1];
    if (takes_value && next.starts_with('-') && !is_negative_number(next))
      fail(fmt::format("argument --{}: expected one argument", option->long_name()));
    if (takes_value) ++i;
  }
}

}  // namespace

Args parse_args(const std::vector<std::string>& arguments) {
  // Values are read as text; the port is converted by hand so that it may carry
  // surrounding whitespace and a sign.
  po::options_description description;
  description.add_options()                //
      ("help,h", po::bool_switch())        //
      ("version", po::bool_switch())       //
      ("auth", po::value<std::string>())   //
      ("proxy", po::value<std::string>())  //
      ("port", po::value<std::string>())   //
      ("qr", po::bool_switch())            //
      ("picNone", po::bool_switch());

  const int style = po::command_line_style::allow_long | po::command_line_style::long_allow_adjacent |
                    po::command_line_style::long_allow_next | po::command_line_style::allow_short |
                    po::command_line_style::short_allow_next | po::command_line_style::allow_dash_for_short |
                    po::command_line_style::allow_guessing;

  check_values_are_not_options(description, arguments);

  // Boost refuses "--name=" with nothing after the sign; it means an empty value. ("--="
  // names no option: split, it would read as "--", the end of the options.)
  std::vector<std::string> tokens;
  for (const auto& argument : arguments) {
    if (argument.size() > 3 && argument.starts_with("--") && argument.ends_with('=') &&
        argument.find('=') == argument.size() - 1) {
      tokens.push_back(hide_percent(argument.substr(0, argument.size() - 1)));
      tokens.emplace_back();
    } else {
      tokens.push_back(hide_percent(argument));
    }
  }

  std::vector<po::option> parsed;
  try {
    parsed = po::command_line_parser(tokens).options(description).style(style).run().options;
  } catch (const po::error& error) {
    fail(restore_percent(error.what()));
  }
  const auto unrecognized = po::collect_unrecognized(parsed, po::include_positional);
  if (!unrecognized.empty())
    fail(restore_percent("unrecognized arguments: " + fmt::format("{}", fmt::join(unrecognized, " "))));

  // Read in order, the way conventional parsers do: an option given again overrides the
  // earlier value (a wrapper script may append an override), and -h acts where it stands.
  Args args;
  for (const auto& option : parsed) {
    const std::string value = option.value.empty() ? std::string() : restore_percent(option.value.front());
    const auto& name = option.string_key;
    if (name == "help") throw OptionsExit{0, help_text(), ""};
    if (name == "version") args.version = true;
    if (name == "auth") args.auth = value;
    if (name == "proxy") args.proxy = value;
    if (name == "qr") args.qr = true;
    if (name == "picNone") args.picNone = true;
    if (name == "port") {
      auto port = util::parse_int(value);
      if (!port) fail(fmt::format("argument --port: invalid int value: '{}'", value));
      args.port = *port;
    }
  }
  return args;
}

std::int64_t listen_port(const Args& args) { return args.port == 0 ? default_port : args.port; }

}  // namespace app
