#pragma once
// Text inside HTML, SVG or XML, as element content or a double-quoted
// attribute value: a name from a model cannot open a tag or close the
// attribute. Plain text comes out byte for byte.

#include <string>

namespace ruvo::io {

// '&', '<', '>' and '"' as character references.
std::string HtmlText(const std::string& s);

}  // namespace ruvo::io
