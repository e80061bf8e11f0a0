#pragma once
// Reads HTTP/1.1 requests from bytes with Boost.Beast's parser, for the HTTP
// test server. It is kept apart from the server's networking so that the two
// heavy template families compile in separate files.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/http_test_server.h"

namespace vlim::test {

class HttpRequestReader {
 public:
  enum class Status : std::uint8_t {
    NeedMore,  // give it more bytes
    Done,      // a whole request: take() it
    Closed,    // the peer closed between two requests
    Broken,    // the peer closed within a request
    Bad,       // no request a server accepts; error() says why
  };

  HttpRequestReader();
  ~HttpRequestReader();
  HttpRequestReader(const HttpRequestReader&) = delete;
  HttpRequestReader& operator=(const HttpRequestReader&) = delete;

  // Takes bytes from the front of `bytes`; `used` tells how many (after Done
  // the rest belongs to the next request).
  Status feed(std::string_view bytes, std::size_t& used);
  // The peer closed its side.
  Status end();
  // The request read (after Done), and whether the client keeps the
  // connection open; the reader then starts on the next request.
  HttpRequestRecord take(int connection, bool& keep_alive);
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  std::string error_;
};

}  // namespace vlim::test
