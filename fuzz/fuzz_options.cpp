// The command line: any arguments give the options record or an OptionsExit (help with
// status 0, usage and error with status 2), never a crash; a session text given with
// --auth never shows in an error; a proxy value that parses comes back as ProxyError or a
// proxy.
#include "app/options.hpp"
#include "fuzz_check.hpp"
#include "telegram/proxy_setting.hpp"

#include <string>
#include <utility>
#include <vector>

namespace {

// The values of --auth (or an abbreviation of it) written "--auth=value", by argument. A
// separate value is left out, and so is an "--auth=" right after an option written without
// its value: Boost takes the next argument as that option's value, whatever it looks like.
std::vector<std::pair<std::size_t, std::string>> auth_values(const std::vector<std::string>& arguments) {
  std::vector<std::pair<std::size_t, std::string>> values;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") break;  // what follows is no option
    const auto equals = argument.find('=');
    if (!argument.starts_with("--a") || equals == std::string::npos) continue;
    if (i > 0 && arguments[i - 1].starts_with("-") && arguments[i - 1].find('=') == std::string::npos) continue;
    if (std::string_view("auth").starts_with(std::string_view(argument).substr(2, equals - 2)))
      values.emplace_back(i, argument.substr(equals + 1));
  }
  return values;
}

// Whether finding `secret` (the value in argument `at`) in an error means it leaked: it
// holds a byte that no fixed message text (usage line, Boost's texts: printable ASCII and
// line ends) and no other argument holds, so the error can have it only from that value.
bool could_leak(const std::vector<std::string>& arguments, std::size_t at, const std::string& secret) {
  for (char c : secret) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 0x20 && byte < 0x7f) || c == '\n') continue;
    bool elsewhere = false;
    for (std::size_t i = 0; i < arguments.size() && !elsewhere; ++i)
      elsewhere = i != at && arguments[i].find(c) != std::string::npos;
    if (!elsewhere) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments;
  if (size > 0)
    for (const auto piece : fuzz::nul_separated(fuzz::text_of(data, size))) arguments.emplace_back(piece);

  // Values written "--name=value" come back exactly as written.
  if (arguments.size() >= 2) {
    const auto again = app::parse_args({"--auth=" + arguments[0], "--proxy=" + arguments[1]});
    FUZZ_CHECK(again.auth == arguments[0] && again.proxy == arguments[1]);
  }

  app::Args args;
  try {
    args = app::parse_args(arguments);
  } catch (const app::OptionsExit& exit) {
    if (exit.status == 0) {
      FUZZ_CHECK(exit.out.starts_with("usage: tgate") && exit.err.empty());
    } else {
      FUZZ_CHECK(exit.status == 2);
      FUZZ_CHECK(exit.out.empty() && exit.err.starts_with("usage: tgate"));
      for (const auto& [at, secret] : auth_values(arguments))
        if (could_leak(arguments, at, secret)) FUZZ_CHECK(exit.err.find(secret) == std::string::npos);
    }
    return 0;
  }

  FUZZ_CHECK(app::listen_port(args) == (args.port == 0 ? app::default_port : args.port));
  try {
    const auto proxy = telegram::parse_proxy(args.proxy);
    FUZZ_CHECK(proxy.has_value() == !args.proxy.empty());
  } catch (const telegram::ProxyError&) {
  }
  return 0;
}
