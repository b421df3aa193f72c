#include "app/options.hpp"

#include "app/parse_int.hpp"

#include <boost/program_options.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace app {
namespace {

namespace po = boost::program_options;

constexpr const char* program_name = "tgate";
constexpr const char* usage_line = "usage: tgate [-h] [--auth AUTH] [--proxy PROXY] [--port PORT] [--qr] [--picNone]";

// Help texts of the options, in the order shown.
struct OptionHelp {
  const char* names;
  const char* text;
};
constexpr OptionHelp option_help[] = {
    {"-h, --help", "show this help message and exit"},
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

[[noreturn]] void fail(const std::string& message) {
  throw OptionsExit{2, "", fmt::format("{}\n{}: error: {}\n", usage_line, program_name, message)};
}

}  // namespace

Args parse_args(const std::vector<std::string>& arguments) {
  // Values are read as text; the port is converted by hand so that it may carry
  // surrounding whitespace and a sign.
  po::options_description description;
  description.add_options()
      ("help,h", po::bool_switch())
      ("auth", po::value<std::string>())
      ("proxy", po::value<std::string>())
      ("port", po::value<std::string>())
      ("qr", po::bool_switch())
      ("picNone", po::bool_switch());

  const int style = po::command_line_style::allow_long | po::command_line_style::long_allow_adjacent |
                    po::command_line_style::long_allow_next | po::command_line_style::allow_short |
                    po::command_line_style::short_allow_next | po::command_line_style::allow_dash_for_short |
                    po::command_line_style::allow_guessing;

  // Boost refuses "--name=" with nothing after the sign; it means an empty value.
  std::vector<std::string> tokens;
  for (const auto& argument : arguments) {
    if (argument.starts_with("--") && argument.ends_with('=') && argument.find('=') == argument.size() - 1) {
      tokens.push_back(argument.substr(0, argument.size() - 1));
      tokens.emplace_back();
    } else {
      tokens.push_back(argument);
    }
  }

  po::variables_map values;
  try {
    auto parsed = po::command_line_parser(tokens).options(description).style(style).run();
    auto unrecognized = po::collect_unrecognized(parsed.options, po::include_positional);
    if (!unrecognized.empty()) fail("unrecognized arguments: " + fmt::format("{}", fmt::join(unrecognized, " ")));
    po::store(parsed, values);
  } catch (const po::error& error) {
    fail(error.what());
  }
  if (values["help"].as<bool>()) throw OptionsExit{0, help_text(), ""};

  Args args;
  if (values.count("auth")) args.auth = values["auth"].as<std::string>();
  if (values.count("proxy")) args.proxy = values["proxy"].as<std::string>();
  if (values.count("port")) {
    const auto& text = values["port"].as<std::string>();
    auto port = parse_int(text);
    if (!port) fail(fmt::format("argument --port: invalid int value: '{}'", text));
    args.port = *port;
  }
  args.qr = values["qr"].as<bool>();
  args.picNone = values["picNone"].as<bool>();
  return args;
}

std::int64_t listen_port(const Args& args) { return args.port == 0 ? default_port : args.port; }

}  // namespace app
