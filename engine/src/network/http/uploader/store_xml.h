#pragma once
// The XML of multipart uploads: reading the store's answers and writing the
// completion document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlim {

// The result of one uploaded part.
struct PartUploadResult {
  std::string etag;  // exactly as the store sent it, quotes included
  std::uint32_t part_number = 0;
  bool operator==(const PartUploadResult&) const = default;
};

// The text of the one child element `name` of the document's root (whatever
// the root is called); none when the text is not well-formed XML or the root
// has no such child or more than one. Other children are ignored; no entity
// is loaded from outside the text.
[[nodiscard]] std::optional<std::string> read_root_child(std::string_view xml,
                                                         std::string_view name);

// <CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
// with one <Part><ETag>…</ETag><PartNumber>n</PartNumber></Part> per part, in
// list order; no declaration, no whitespace; & < > ' " escaped as entities.
[[nodiscard]] std::string complete_multipart_xml(const std::vector<PartUploadResult>& parts);

}  // namespace vlim
