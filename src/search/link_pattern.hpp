#pragma once

#include <pcre2.h>  // PCRE2_CODE_UNIT_WIDTH=8 comes with tgate_core

#include <string>
#include <string_view>
#include <vector>

namespace search {

// A family of share links: the hosts that serve it and the regex of the path
// that follows the host. Hosts are plain host names.
struct LinkFamily {
  std::vector<std::string> hosts;
  std::string path;
};

// The configured link families, in the order they are tried at a position.
const std::vector<LinkFamily>& link_families();

// Regex text of one share link: "http", optional "s", "://", a host and its path,
// families in table order. Meant for PCRE2 with UTF, UCP and CASELESS.
std::string link_regex(const std::vector<LinkFamily>& families);

// The link regex of link_families(), compiled once (UTF, UCP, CASELESS, JIT) and
// anchored: it matches only a link that begins exactly at the start offset.
const pcre2_code* pattern();

// All share links in `search_text`, left to right, non-overlapping, each as it
// appears in the text (its own case).
std::vector<std::string_view> find_links(std::string_view search_text);

}  // namespace search
