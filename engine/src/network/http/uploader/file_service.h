#pragma once
// The upload service's handle on one object store for one upload: the store
// back-end chosen by the store's name (from the navigation data) and the file
// size, and the three upload steps handed to it unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/src/network/http/uploader/impls/aliyun.h"
#include "engine/src/network/http/uploader/impls/awss3.h"
#include "engine/src/network/http/uploader/impls/minio.h"
#include "engine/src/network/http/uploader/impls/minio_split.h"
#include "engine/src/network/http/uploader/impls/qiniu.h"
#include "engine/src/network/http/uploader/impls/qiniu_split.h"
#include "engine/src/network/http/uploader/upload_trait.h"

namespace vlim {

class FileService {
 public:
  // In this order. QiNiuSplitImpl is never chosen by name (a "qiniu" store
  // always takes the form upload) but is dispatched like the others.
  using Backend =
      std::variant<QiNiuImpl, ALiYunImpl, AwsS3Impl, MinioImpl, MinioSplitImpl, QiNiuSplitImpl>;

  // "qiniu", "aliyun", "s3", or "minio" (its multipart upload for a file of
  // more than one part), compared byte for byte; none for any other name.
  [[nodiscard]] static std::optional<FileService> new_(std::string_view vendor,
                                                       std::uint64_t file_size);

  explicit FileService(Backend backend) : backend_(std::move(backend)) {}

  [[nodiscard]] const Backend& backend() const noexcept { return backend_; }
  // Where the upload goes, once the token step has succeeded.
  [[nodiscard]] const std::string& url() const noexcept;

  // Each step awaits the held back-end's with the same arguments and gives
  // its result unchanged. The arguments, and this service, must outlive the
  // returned awaitable.
  [[nodiscard]] asio::awaitable<Result<void>> get_info_before_http_request(
      const UploadContext& ctx, const UploadOption& option);
  [[nodiscard]] asio::awaitable<Result<HttpAnswer>> upload_file(ProgressFn progress,
                                                                HttpClient client,
                                                                const UploadContext& ctx,
                                                                const UploadOption& option,
                                                                common::UniqueFd file) const;
  [[nodiscard]] asio::awaitable<Result<std::string>> get_url_after_upload(
      const UploadContext& ctx, const UploadOption& option, std::string_view answer) const;

 private:
  Backend backend_;
};

static_assert(UploaderBaseTrait<FileService>);

}  // namespace vlim
