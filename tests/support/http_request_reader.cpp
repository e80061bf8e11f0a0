/*
 * Feeds raw connection bytes to a Beast parser, one request at a time, and copies the finished
 * message into a plain record. feed() is called until it gives Done, end() judges a close by the
 * peer, and take() hands the request over and installs a fresh parser.
 */
#include "tests/support/http_request_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vlim::test {

namespace {

namespace http = boost::beast::http;

// Largest request body and head the server takes.
constexpr std::uint64_t kMaxBody = 64u * 1024 * 1024;
constexpr std::uint32_t kMaxHead = 64u * 1024;

}  // namespace

struct HttpRequestReader::Parser {
  Parser() {
    parser.body_limit(kMaxBody);
    parser.header_limit(kMaxHead);
  }
  http::request_parser<http::string_body> parser;
};

HttpRequestReader::HttpRequestReader() : parser_(std::make_unique<Parser>()) {}
HttpRequestReader::~HttpRequestReader() = default;

HttpRequestReader::Status HttpRequestReader::feed(std::string_view bytes, std::size_t& used) {
  used = 0;
  auto& p = parser_->parser;
  // Without eager parsing put() returns once the head is parsed, so a request with a body needs
  // further rounds here.
  while (used < bytes.size() && !p.is_done()) {
    boost::system::error_code ec;
    const std::size_t n = p.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) return Status::NeedMore;
    if (ec) {
      error_ = ec.message();
      return Status::Bad;
    }
    if (n == 0) break;
  }
  return p.is_done() ? Status::Done : Status::NeedMore;
}

HttpRequestReader::Status HttpRequestReader::end() {
  auto& p = parser_->parser;
  // A parser that has not begun a message means the peer closed between requests; otherwise
  // put_eof() reports an error when the message is incomplete.
  if (!p.got_some()) return Status::Closed;
  boost::system::error_code ec;
  p.put_eof(ec);
  return !ec && p.is_done() ? Status::Done : Status::Broken;
}

HttpRequestRecord HttpRequestReader::take(int connection, bool& keep_alive) {
  const auto& request = parser_->parser.get();
  HttpRequestRecord record;
  record.connection = connection;
  record.method = std::string(request.method_string());
  record.target = std::string(request.target());
  for (const auto& field : request) {
    record.header_lines.push_back(std::string(field.name_string()) + ": " +
                                  std::string(field.value()));
  }
  record.body = request.body();
  keep_alive = request.keep_alive();
  // A Beast parser reads a single message, and `request` refers into the old one, so everything
  // needed is copied out before this line.
  parser_ = std::make_unique<Parser>();
  return record;
}

}  // namespace vlim::test
