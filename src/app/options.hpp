#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace app {

// The options record: one field per command-line option. Empty texts mean "absent".
struct Args {
  std::string auth;
  std::string proxy;
  std::int64_t port = 0;
  bool qr = false;
  bool picNone = false;
  // --version: print the version and exit (main does, nothing else starts).
  bool version = false;
};

// Thrown when the command line ends the process: the help text (status 0) or
// usage plus error (status 2). `out` goes to standard output, `err` to standard error.
struct OptionsExit {
  int status;
  std::string out;
  std::string err;
};

inline constexpr std::uint16_t default_port = 9999;

// Parses the command line (arguments after the program name). Long options may be
// shortened to any unambiguous prefix and written "--name value" or "--name=value".
Args parse_args(const std::vector<std::string>& arguments);

// The port the HTTP server listens on: 9999 when the option is absent or 0.
std::int64_t listen_port(const Args& args);

}  // namespace app
