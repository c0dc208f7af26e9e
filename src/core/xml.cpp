#include "core/xml.hpp"

#include <pugixml.hpp>

#include <cstring>
#include <utility>
#include <vector>

namespace morvat::xml {

namespace {

struct Binding {
  std::string prefix;  // "" for the default namespace
  std::string uri;
};

std::string_view resolve(const std::vector<Binding>& scope, std::string_view prefix) {
  for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
    if (it->prefix == prefix) return it->uri;
  }
  if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
  if (!prefix.empty()) throw XmlError("unbound prefix: " + std::string(prefix));
  return {};
}

}  // namespace

void walk(std::string_view document, const std::function<void(const Element&)>& visit) {
  pugi::xml_document doc;
  // White-space-only text is kept (a run of blanks is text); the DTD is skipped.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
  const pugi::xml_parse_result parsed = doc.load_buffer(document.data(), document.size(), options, pugi::encoding_utf8);
  if (!parsed) throw XmlError(std::string("malformed XML: ") + parsed.description());
  const pugi::xml_node root = doc.document_element();
  if (!root) throw XmlError("malformed XML: no element");

  // Depth first without recursion, so a deeply nested document cannot exhaust the stack. Each
  // frame remembers how many namespace bindings were in force before its element.
  struct Frame {
    pugi::xml_node node;
    std::size_t bindings;
  };
  std::vector<Binding> scope;
  std::vector<Frame> stack{{root, 0}};
  Element element;
  while (!stack.empty()) {
    const Frame frame = stack.back();
    stack.pop_back();
    scope.resize(frame.bindings);
    for (const pugi::xml_attribute& a : frame.node.attributes()) {
      const char* name = a.name();
      if (std::strcmp(name, "xmlns") == 0) {
        scope.push_back({"", a.value()});
      } else if (std::strncmp(name, "xmlns:", 6) == 0) {
        scope.push_back({name + 6, a.value()});
      }
    }
    const std::string_view qualified = frame.node.name();
    const std::size_t colon = qualified.find(':');
    const std::string_view prefix = colon == std::string_view::npos ? std::string_view{} : qualified.substr(0, colon);
    const std::string_view local = colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
    const std::string_view uri = resolve(scope, prefix);
    element.tag = uri.empty() ? std::string(local) : "{" + std::string(uri) + "}" + std::string(local);
    element.text.clear();
    for (pugi::xml_node child = frame.node.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element) break;
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) element.text += child.value();
    }
    visit(element);
    // Children in reverse, so the first child is visited next.
    const std::size_t here = scope.size();
    for (pugi::xml_node child = frame.node.last_child(); child; child = child.previous_sibling()) {
      if (child.type() == pugi::node_element) stack.push_back({child, here});
    }
  }
}

}  // namespace morvat::xml
