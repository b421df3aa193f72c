#include "http/request_id.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace http {

bool acceptable_request_id(std::string_view id) {
  const auto unreserved = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  };
  return !id.empty() && id.size() <= max_request_id_length && std::all_of(id.begin(), id.end(), unreserved);
}

std::string request_id(std::string_view given) {
  if (acceptable_request_id(given)) return std::string(given);
  // Ids only need to differ from one another, not to be unguessable: one seeded generator.
  static std::mt19937_64 generator{std::random_device{}()};
  const auto high = generator();
  const auto low = generator();
  return fmt::format("{:016x}{:016x}", high, low);
}

}  // namespace http
