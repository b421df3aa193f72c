// Prints tgate's route table as JSON ([{"path": ..., "access": ..., "sandboxed": ...}]), so
// that the OpenAPI document is checked against the table the server serves.
#include "app/routes.hpp"
#include "app/service.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <iostream>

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
  return "token";
}

}  // namespace

int main() {
  asio::io_context loop;
  app::Service service(loop.get_executor(), guard::make_access("route-table"), 0, std::chrono::seconds(0), {}, false);
  boost::json::array table;
  for (const auto& route : app::make_routes(service))
    table.push_back(boost::json::object{
        {"path", route.path}, {"access", access_name(route.access)}, {"sandboxed", route.sandboxed}});
  std::cout << boost::json::serialize(table) << "\n";
}
