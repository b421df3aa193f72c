#include "app/routes.hpp"

#include "media/down.hpp"
#include "media/video_stream.hpp"
#include "search/get.hpp"
#include "signin/login.hpp"

namespace app {

std::vector<http::Route> make_routes(const Args& args) {
  const bool pic_none = args.picNone;
  return {
      {"/video", media::video_stream},
      {"/down", [pic_none](const http::Request& request) { return media::down(request, pic_none); }},
      {"/", search::get},
      {"/login", signin::login},
  };
}

}  // namespace app
