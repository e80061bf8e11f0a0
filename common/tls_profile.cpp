#include "common/tls_profile.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "common/http_text.h"

namespace vlim::common {

namespace {

struct Entry {
  std::once_flag once;
  std::shared_ptr<const TlsProfile> profile;
};

struct Registry {
  std::mutex mu;
  TlsRootPaths paths;
  // Keyed by "1" or "0" (HarmonyOS or not) followed by the extra roots.
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries;
};

Registry& registry() {
  static Registry* r = new Registry;  // used until the process ends
  return *r;
}

std::shared_ptr<const TlsProfile> build(bool harmony, std::string_view extra_roots_pem,
                                        const TlsRootPaths& paths, TlsProfileFailure on_failure) {
  std::string extras(extra_roots_pem);
  if (harmony) extras += tls_roots::harmony_os_roots(paths.harmony_file, paths.harmony_folder);
  if (extras.empty()) return std::make_shared<const TlsProfile>(harmony, std::string());
  const std::string& bundle =
      paths.default_bundle.empty() ? tls_roots::curl_default_ca_path() : paths.default_bundle;
  auto blob = tls_roots::ca_blob(bundle, extras);
  if (!blob) {
    if (on_failure != nullptr) on_failure(harmony, blob.error());
    return std::make_shared<const TlsProfile>(harmony, std::string());
  }
  return std::make_shared<const TlsProfile>(harmony, std::move(*blob));
}

}  // namespace

void set_tls_root_paths(TlsRootPaths paths) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.paths = std::move(paths);
}

std::shared_ptr<const TlsProfile> tls_profile(bool harmony, std::string_view extra_roots_pem,
                                              TlsProfileFailure on_failure) {
  auto& r = registry();
  std::string key(harmony ? "1" : "0");
  key += extra_roots_pem;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(r.mu);
    auto& slot = r.entries[std::move(key)];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  std::call_once(entry->once, [&] {
    TlsRootPaths paths;
    {
      std::lock_guard lock(r.mu);
      paths = r.paths;
    }
    entry->profile = build(harmony, extra_roots_pem, paths, on_failure);
  });
  return entry->profile;
}

std::string tls_profile_failure_text(bool harmony, std::string_view error) {
  std::string text(harmony ? "build harmony http client false, failed, error = "
                           : "build http client  false, failed,  error = ");
  text += error;
  return text;
}

void set_transfer_rules(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy's own "200 Connection established" is no answer of the server.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

bool scheme_is(CURLU* url, std::string_view wanted) {
  char* scheme = nullptr;
  if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  const bool same = http_text::names_equal(scheme, wanted);
  curl_free(scheme);
  return same;
}

}  // namespace

std::optional<std::string> downgrading_redirect(CURL* easy, long status,
                                                std::string_view location) {
  // libcurl follows every 3xx that names a location, its value trimmed.
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) {
    location.remove_suffix(1);
  }
  if (status < 300 || status > 399 || location.empty()) return std::nullopt;
  const char* current = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr) {
    return std::nullopt;
  }
  const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
      !scheme_is(url.get(), "https")) {
    return std::nullopt;
  }
  // Resolved against the current URL as libcurl resolves it when it follows;
  // a location that does not resolve fails there on its own.
  const std::string target(location);
  if (curl_url_set(url.get(), CURLUPART_URL, target.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      !scheme_is(url.get(), "http")) {
    return std::nullopt;
  }
  char* resolved = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) {
    return http_text::redact_url(target);
  }
  std::string shown = http_text::redact_url(resolved);
  curl_free(resolved);
  return shown;
}

std::string downgrade_text(std::string_view target) {
  std::string text = "redirect from https to ";
  text += target;
  text += " refused";
  return text;
}

void set_trusted_roots(CURL* easy, const TlsProfile& profile) {
  const std::string* blob = profile.ca_blob();
  if (blob == nullptr) return;
  // libcurl compares this blob when it matches connections, so a connection
  // verified under other roots is never reused here.
  curl_blob ca{const_cast<char*>(blob->data()), blob->size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
}

}  // namespace vlim::common
