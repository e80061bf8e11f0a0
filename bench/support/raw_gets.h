#pragma once
// The raw baseline of the download benchmarks: plain libcurl GETs over
// reused handles, each answer written to a file of its own with fwrite,
// checked whole and deleted, as a host that fetches files itself does.

#include <curl/curl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace vlim::bench {

// A reused easy handle and the file of its current GET.
class RawFetch {
 public:
  explicit RawFetch(std::uint64_t expected_size)
      : easy_(curl_easy_init()), expected_size_(expected_size) {
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &RawFetch::write_file);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  }
  ~RawFetch() {
    if (file_ != nullptr) std::fclose(file_);
    curl_easy_cleanup(easy_);
  }
  RawFetch(const RawFetch&) = delete;
  RawFetch& operator=(const RawFetch&) = delete;

  [[nodiscard]] CURL* easy() const noexcept { return easy_; }

  // The next GET: `url` into "raw-<i>.bin" in `dir`.
  void open(const std::filesystem::path& dir, std::size_t i, const std::string& url) {
    path_ = (dir / ("raw-" + std::to_string(i) + ".bin")).string();
    file_ = std::fopen(path_.c_str(), "wb");
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, file_);
  }
  // Whether the GET ended with the whole file, closed and deleted.
  bool end(CURLcode rc) {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    const bool closed = file_ != nullptr && std::fclose(file_) == 0;
    file_ = nullptr;
    std::error_code ec;
    const bool whole = std::filesystem::file_size(path_, ec) == expected_size_ && !ec;
    return rc == CURLE_OK && status == 200 && closed && whole && ::unlink(path_.c_str()) == 0;
  }

 private:
  static std::size_t write_file(char* data, std::size_t size, std::size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(file));
  }

  CURL* easy_;
  std::uint64_t expected_size_;
  std::FILE* file_ = nullptr;
  std::string path_;
};

// Every URL of `all` in turn over one handle; whether all came whole.
inline bool raw_one_at_a_time(RawFetch& fetch, const std::vector<std::string>& all,
                              const std::filesystem::path& dir) {
  bool ok = true;
  for (std::size_t i = 0; i < all.size(); ++i) {
    fetch.open(dir, i, all[i]);
    ok = fetch.end(curl_easy_perform(fetch.easy())) && ok;
  }
  return ok;
}

// Every URL of `all` through `multi`, as many at once as there are
// `fetches`, each ended GET starting the next on its handle.
inline bool raw_at_once(CURLM* multi, std::vector<std::unique_ptr<RawFetch>>& fetches,
                        const std::vector<std::string>& all, const std::filesystem::path& dir) {
  bool ok = true;
  std::size_t next = 0;
  std::size_t done = 0;
  const auto start = [&](RawFetch& f) {
    if (next >= all.size()) return;
    f.open(dir, next, all[next]);
    curl_multi_add_handle(multi, f.easy());
    ++next;
  };
  for (auto& f : fetches) start(*f);
  while (done < all.size() && ok) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      RawFetch* f = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &f);
      const CURLcode rc = msg->data.result;
      curl_multi_remove_handle(multi, f->easy());
      ok = f->end(rc) && ok;
      ++done;
      start(*f);
    }
    if (done < all.size()) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  return ok;
}

}  // namespace vlim::bench
