#include "engine/src/network/http/uploader/store_xml.h"

#include <pugixml.hpp>

namespace vlim {

namespace {

void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
}

}  // namespace

std::optional<std::string> read_root_child(std::string_view xml, std::string_view name) {
  pugi::xml_document doc;
  // Character and the predefined entities only: pugixml reads no DTD and
  // loads nothing from outside the text.
  const auto parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return std::nullopt;
  // Well-formed means one root element and no text beside it; pugixml itself
  // takes any number of top-level elements.
  pugi::xml_node root;
  for (const pugi::xml_node top : doc.children()) {
    if (top.type() == pugi::node_pcdata || top.type() == pugi::node_cdata) return std::nullopt;
    if (top.type() != pugi::node_element) continue;
    if (root) return std::nullopt;
    root = top;
  }
  if (!root) return std::nullopt;
  pugi::xml_node found;
  for (const pugi::xml_node child : root.children()) {
    if (child.type() != pugi::node_element || name != child.name()) continue;
    if (found) return std::nullopt;
    found = child;
  }
  if (!found) return std::nullopt;
  return std::string(found.text().get());
}

std::string complete_multipart_xml(const std::vector<PartUploadResult>& parts) {
  std::string out = R"(<CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)";
  for (const auto& part : parts) {
    out += "<Part><ETag>";
    append_escaped(out, part.etag);
    out += "</ETag><PartNumber>";
    out += std::to_string(part.part_number);
    out += "</PartNumber></Part>";
  }
  out += "</CompleteMultipartUpload>";
  return out;
}

}  // namespace vlim
