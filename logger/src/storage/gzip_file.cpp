/*
 * Compresses text straight into a file descriptor with zlib. open() leaves a live deflate stream
 * beside an open descriptor; write() and finish() hand their input to deflate_all(), which drains
 * the stream through the shared output buffer into write_out(). stream_live_ guards the order of
 * calls: write() and finish() return an error before a successful open() and after finish(), while
 * another open() drops unfinished work and starts over.
 */
#include "logger/src/storage/gzip_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vlim::logging {

namespace {

constexpr int kLevel = 6;
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kMemLevel = 8;

std::string errno_text(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

GzipFile::~GzipFile() {
  release();
}

void GzipFile::release() noexcept {
  if (stream_live_) deflateEnd(&stream_);
  stream_live_ = false;
  fd_.reset();
}

std::expected<void, std::string> GzipFile::open(const std::filesystem::path& path) {
  release();
  path_ = path.string();
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd_) return std::unexpected(errno_text("cannot create", path_));
  stream_ = z_stream{};
  const int rc =
      deflateInit2(&stream_, kLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    // stream_live_ is still false here, so this closes the descriptor without calling deflateEnd()
    // on a stream that never started.
    release();
    return std::unexpected("cannot start gzip for " + path_ + ": zlib error " + std::to_string(rc));
  }
  stream_live_ = true;
  return {};
}

std::expected<void, std::string> GzipFile::write_out(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_.get(), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("cannot write", path_));
    }
    // write() may take fewer bytes than asked: of 8192 bytes with n = 5000, the next pass sends
    // the remaining 3192.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> GzipFile::deflate_all(int flush) {
  for (;;) {
    stream_.next_out = out_.data();
    stream_.avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(&stream_, flush);
    if (rc == Z_STREAM_ERROR) return std::unexpected("gzip failed for " + path_);
    const std::size_t produced = out_.size() - stream_.avail_out;
    if (auto written = write_out(out_.data(), produced); !written) return written;
    // Room left in the buffer means deflate has used up its input. A buffer filled exactly may
    // hide more output, so another pass runs; if nothing is left, that pass returns Z_BUF_ERROR
    // with no output and the loop ends. Finishing goes on until Z_STREAM_END.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : stream_.avail_out != 0) return {};
  }
}

std::expected<void, std::string> GzipFile::write(std::string_view text) {
  if (!stream_live_) return std::unexpected("gzip file not open: " + path_);
  while (!text.empty()) {
    // avail_in is 32 bits wide.
    const std::size_t piece = std::min<std::size_t>(text.size(), UINT_MAX);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream_.avail_in = static_cast<uInt>(piece);
    if (auto done = deflate_all(Z_NO_FLUSH); !done) return done;
    text.remove_prefix(piece);
  }
  return {};
}

std::expected<void, std::string> GzipFile::finish() {
  if (!stream_live_) return std::unexpected("gzip file not open: " + path_);
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  auto done = deflate_all(Z_FINISH);
  deflateEnd(&stream_);
  stream_live_ = false;
  // A failed close can be the first report of a failed write.
  if (!fd_.close() && done) done = std::unexpected(errno_text("cannot close", path_));
  return done;
}

}  // namespace vlim::logging
