/*
 * Hands out shared TLS profiles from one process-wide registry. tls_profile finds or adds the
 * key's entry under the registry mutex, then builds outside it, so reading root files holds up
 * only callers of the same key. Paths are copied when a build starts, so set_tls_root_paths has no
 * effect on keys already built.
 */
#include "engine/src/network/http/tls_profile.h"

#include <map>
#include <mutex>
#include <utility>

#include "common/dev_log.h"
#include "engine/src/network/http/http_client.h"

namespace vlim {

namespace {

namespace dev_log = common::dev_log;
namespace tls_roots = common::tls_roots;

// The profile is written only inside call_once, so it can be read without the mutex once call_once
// returns.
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
                                        const TlsRootPaths& paths) {
  std::string extras(extra_roots_pem);
  if (harmony) extras += tls_roots::harmony_os_roots(paths.harmony_file, paths.harmony_folder);
  // With nothing to add, no bundle is read and ca_blob() gives null.
  if (extras.empty()) return std::make_shared<const TlsProfile>(harmony, std::string());
  const std::string& bundle =
      paths.default_bundle.empty() ? tls_roots::curl_default_ca_path() : paths.default_bundle;
  auto blob = tls_roots::ca_blob(bundle, extras);
  if (!blob) {
    // Verification is never switched off, so the flag these records name is
    // always false.
    if (harmony) {
      dev_log::error(kHttpClientLogTarget, "build harmony http client false, failed, error = {}",
                     blob.error());
    } else {
      dev_log::error(kHttpClientLogTarget, "build http client  false, failed,  error = {}",
                     blob.error());
    }
    // This fallback is kept like a good build: later callers with the same key get it without
    // another try.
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

std::shared_ptr<const TlsProfile> tls_profile(bool harmony, std::string_view extra_roots_pem) {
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
  // If the build throws, the flag stays unset and the next caller runs it again.
  std::call_once(entry->once, [&] {
    TlsRootPaths paths;
    {
      // The mutex is not recursive; this lock works because the one above ended with its block.
      std::lock_guard lock(r.mu);
      paths = r.paths;
    }
    entry->profile = build(harmony, extra_roots_pem, paths);
  });
  return entry->profile;
}

}  // namespace vlim
