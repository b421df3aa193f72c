#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace search {

// A list of names as the request log line writes it: ['a', 'b']. A name holding a single
// quote and no double quote goes between double quotes; backslashes, the enclosing quote
// and characters that cannot be printed are written as backslash escapes.
std::string name_list_text(const std::vector<std::string>& names);

}  // namespace search
