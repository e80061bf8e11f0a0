// Reading the stores' XML answers, writing the completion document, the
// upload id rule and the bucket of a Qiniu token.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/base64.h"
#include "engine/src/network/http/uploader/impls/qiniu_split.h"
#include "engine/src/network/http/uploader/multipart_upload.h"
#include "engine/src/network/http/uploader/store_xml.h"

namespace vlim {
namespace {

// The name must match exactly one direct child of a single, complete root element. A missing,
// repeated or deeper match gives nullopt, as do the root itself, an unclosed root and a second
// root. Text comes back unescaped, so "a&amp;b" reads as "a&b", but a reference to an entity
// declared in the DOCTYPE stays the literal "&e;" and is not expanded.
TEST(StoreXml, ReadsTheOneNamedChildOfTheRoot) {
  struct Case {
    std::string xml;
    // An empty string means the child is there without text, as in <UploadId/>; nullopt means
    // there is no single child to read.
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"<R><Bucket>b</Bucket><Key>k</Key><UploadId>u1</UploadId></R>", "u1"},
      {R"(<?xml version="1.0" encoding="UTF-8"?>)"
       "\n<InitiateMultipartUploadResult>\n  <UploadId>a&amp;b</UploadId>\n"
       "</InitiateMultipartUploadResult>",
       "a&b"},
      {"<R><UploadId/></R>", ""},
      {"<R><Key>k</Key></R>", std::nullopt},
      {"<R><UploadId>a</UploadId><UploadId>b</UploadId></R>", std::nullopt},
      {"<R><X><UploadId>deep</UploadId></X></R>", std::nullopt},
      {"<UploadId>root</UploadId>", std::nullopt},
      {"<R><UploadId>u</UploadId>", std::nullopt},
      {"<R><UploadId>u</UploadId></R><S><UploadId>v</UploadId></S>", std::nullopt},
      {"not xml", std::nullopt},
      {"", std::nullopt},
      {R"(<!DOCTYPE R [<!ENTITY e SYSTEM "file:///etc/passwd">]><R><UploadId>&e;</UploadId></R>)",
       "&e;"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_root_child(c.xml, "UploadId"), c.id) << c.xml;
  // A second name shows that the lookup follows its argument and is not tied to UploadId.
  EXPECT_EQ(read_root_child("<CompleteMultipartUploadResult><Location>b/k</Location>"
                            "</CompleteMultipartUploadResult>",
                            "Location"),
            "b/k");
}

TEST(StoreXml, CompletionDocumentListsPartsAsGivenAndEscapes) {
  EXPECT_EQ(complete_multipart_xml({{"\"a\"", 1}, {"\"b\"", 2}}),
            R"(<CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
            "<Part><ETag>&quot;a&quot;</ETag><PartNumber>1</PartNumber></Part>"
            "<Part><ETag>&quot;b&quot;</ETag><PartNumber>2</PartNumber></Part>"
            "</CompleteMultipartUpload>");
  // Without parts the root is still written as an opening and a closing tag, not as a self-closing
  // one.
  EXPECT_EQ(complete_multipart_xml({}),
            R"(<CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
            "</CompleteMultipartUpload>");
  // The four special characters that the quoted ETags above leave out. A lone part numbered 7 also
  // shows that the number is the part's own, not its position in the list.
  EXPECT_EQ(complete_multipart_xml({{"<&'>", 7}}),
            R"(<CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
            "<Part><ETag>&lt;&amp;&apos;&gt;</ETag><PartNumber>7</PartNumber></Part>"
            "</CompleteMultipartUpload>");
}

// The id goes into the query unencoded, so "&" would start another parameter and "#" would end the
// query. An id that is already percent-encoded passes.
TEST(StoreXml, UploadIdsThatMayStandInAQuery) {
  for (const char* ok : {"u1", "VXBsb2Fk+/=", "a.b_c~d-e%2F"}) EXPECT_TRUE(upload_id_ok(ok)) << ok;
  for (const char* bad : {"", "a&partNumber=9", "a b", "a#b", "a?b", "a\nb"}) {
    EXPECT_FALSE(upload_id_ok(bad)) << bad;
  }
}

std::string token_with(const std::string& policy_json, bool url_safe = false, bool pad = true) {
  std::string policy = common::base64::encode(policy_json);
  if (url_safe) {
    // Swaps the two characters in which the URL-safe alphabet differs; the length and the padding
    // stay as they were.
    for (auto& c : policy) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  // Cuts after the last character that is not "=": "ab==" becomes "ab". Without padding the erase
  // starts at the end and removes nothing.
  if (!pad) policy.erase(policy.find_last_not_of('=') + 1);
  return "ak:sig:" + policy;
}

// The bucket is the part of the scope before its colon, so "media:photos/a.jpg" gives "media", and
// a scope without a colon is taken whole. A scope that is empty or not a string still succeeds
// with an empty bucket, while a policy without a deadline, or one that is not an object, is an
// error. The token must have exactly three fields.
TEST(QiniuToken, BucketComesFromThePolicyScope) {
  const std::string full = R"({"scope":"media:photos/a.jpg","deadline":1})";
  struct Case {
    std::string token;
    Result<std::string> bucket;
  };
  const Case cases[] = {
      {token_with(full), "media"},
      {token_with(R"({"scope":"media","deadline":1})"), "media"},
      {token_with(R"({"scope":5,"deadline":1})"), ""},
      {token_with(R"({"scope":"","deadline":1})"), ""},
      // "?>" encodes with "/" and "+" in the standard alphabet.
      {token_with(R"({"scope":"b?>","deadline":1})", true, false), "b?>"},
      {token_with(full, false, false), "media"},
      {"ak:" + token_with(full).substr(3), "media"},
      {"ak:sig", std::unexpected(EngineError::JsonParserFailed)},
      {token_with(full) + ":x", std::unexpected(EngineError::JsonParserFailed)},
      {"", std::unexpected(EngineError::JsonParserFailed)},
      {token_with("not json"), std::unexpected(EngineError::JsonParserFailed)},
      {token_with(R"({"scope":"media"})"), std::unexpected(EngineError::JsonParserFailed)},
      {token_with(R"(["scope","deadline"])"), std::unexpected(EngineError::JsonParserFailed)},
      {"ak:sig:e30*", std::unexpected(EngineError::JsonParserFailed)},
      {"ak:sig:e30=x", std::unexpected(EngineError::JsonParserFailed)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bucket(c.token), c.bucket) << c.token;
}

}  // namespace
}  // namespace vlim
