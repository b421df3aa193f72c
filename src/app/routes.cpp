#include "app/routes.hpp"

#include "media/media_endpoints.hpp"
#include "search/search_endpoint.hpp"
#include "signin/login_endpoint.hpp"

namespace app {

std::vector<Route> make_routes(const Args& args) {
  const bool pic_none = args.picNone;
  return {
      {"/video", media::video_stream},
      {"/down", [pic_none](const Request& request) { return media::down(request, pic_none); }},
      {"/", search::get},
      {"/login", signin::login},
  };
}

}  // namespace app
