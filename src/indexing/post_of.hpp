#pragma once
// A TDLib message as the index keeps it: the same text the share-link matcher reads for it
// today, so that the links tgate extracts from an indexed message equal those it extracts
// from Telegram's answer for the same message.

#include "indexing/store.hpp"

#include <boost/json/object.hpp>

namespace indexing {

// text: what gives the same title as the text or caption (search::message_text) does, often
// just "名称：title 描述："; links: the share links
// of search::search_text (the whole message, link targets of text-URL entities and
// buttons included), one a line; searchable: the text or caption, then the targets of its
// text-URL entities and of its inline keyboard's URL buttons, one a line.
Post post_of(const boost::json::object& message);

}  // namespace indexing
