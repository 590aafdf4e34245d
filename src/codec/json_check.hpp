#pragma once
// A check that a large text is JSON without building it: the chat file is answered to the page as it lies on
// disk, so a load only needs to know the text will read. Any thread, with a parser of its own.

#include <string>

#include <simdjson.h>

namespace kiru::codec {

// True when `text`, with simdjson's padding in its capacity after it, is one JSON array or object (nested no
// deeper than max_nesting): the common case, answered without copying a single string. False means "not
// proven": the caller asks the general reader.
bool quick_check_json(simdjson::ondemand::parser& parser, const std::string& text);

}  // namespace kiru::codec
