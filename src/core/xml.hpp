#pragma once
// Reading XML (pugixml stays inside xml.cpp). Element tags come namespace-qualified, the way
// "{uri}local" spells them, so the prefixes a file happens to use do not matter. Document type
// declarations are skipped: no entity of a DTD is ever expanded.
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvat::xml {

struct XmlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Element {
  std::string tag;   // "{uri}local", or "local" outside any namespace
  std::string text;  // the character data before the first child element (entities decoded)
};

// Parses `document` and calls `visit` for every element in document order, each before its
// children, the root included. Throws XmlError for malformed XML or an undeclared prefix.
void walk(std::string_view document, const std::function<void(const Element&)>& visit);

}  // namespace morvat::xml
