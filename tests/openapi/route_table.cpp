// Prints tgate's route table as JSON ([{"path": ..., "access": ..., "sandboxed": ...}]), so
// that the OpenAPI document is checked against the table the server serves.
#include "app/routes.hpp"
#include "app/service.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <cctype>
#include <iostream>
#include <string>

namespace {

const char* access_name(http::Access access) {
  switch (access) {
    case http::Access::token:
      return "token";
    case http::Access::token_or_signed_link:
      return "token_or_signed_link";
    case http::Access::open:
      return "open";
  }
  // Reached only by a value outside the three enumerators, which is then printed as "token". With
  // no default case above, a compiler can warn when a new enumerator lacks a name.
  return "token";
}

}  // namespace

int main() {
  asio::io_context loop;
  // The loop is never run, so work queued on its executor does not execute here. It is declared
  // first because it must outlive the service that holds its executor.
  app::Service service(loop.get_executor(), guard::make_access("route-table"), 0, std::chrono::seconds(0), {}, false);
  boost::json::array table;
  for (const auto& route : app::make_routes(service)) {
    boost::json::array methods;
    for (const auto method : route.methods) {
      std::string name(boost::beast::http::to_string(method));
      // OpenAPI keys operations by lower-case method, so "GET" becomes "get". The unsigned char
      // cast matters because tolower is undefined for negative values other than EOF.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      methods.emplace_back(name);
    }
    table.push_back(boost::json::object{{"path", route.path},
                                        {"access", access_name(route.access)},
                                        {"sandboxed", route.sandboxed},
                                        {"methods", std::move(methods)}});
  }
  std::cout << boost::json::serialize(table) << "\n";
}
