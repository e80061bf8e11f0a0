/*
 * Picks the store back-end for one upload from the vendor name and the file size, then passes the
 * upload steps to it through the variant. The token step writes into the held back-end and the
 * upload step reads what it stored, so both must run on the same object, token step first.
 */
#include "engine/src/network/http/uploader/file_service.h"

namespace vlim {

std::optional<FileService> FileService::new_(std::string_view vendor, std::uint64_t file_size) {
  if (vendor == "qiniu") return FileService(QiNiuImpl{});
  if (vendor == "aliyun") return FileService(ALiYunImpl{});
  if (vendor == "s3") return FileService(AwsS3Impl{});
  if (vendor == "minio") {
    // A file that fits in one part is always sent whole.
    if (file_size > kUploadChunkSize) return FileService(MinioSplitImpl{});
    // Reached also at exactly kUploadChunkSize, because the comparison above is strict.
    return FileService(MinioImpl{});
  }
  return std::nullopt;
}

const std::string& FileService::url() const noexcept {
  // The spelled-out return type keeps this a reference; a plain lambda would return a copy, and
  // url() would then refer to a dead temporary.
  return std::visit([](const auto& backend) -> const std::string& { return backend.url; },
                    backend_);
}

// The back-ends' steps are coroutines that start when awaited, so handing
// their awaitables on adds no frame of its own.

asio::awaitable<Result<void>> FileService::get_info_before_http_request(
    const UploadContext& ctx, const UploadOption& option) {
  return std::visit(
      [&](auto& backend) { return backend.get_info_before_http_request(ctx, option); }, backend_);
}

asio::awaitable<Result<HttpAnswer>> FileService::upload_file(ProgressFn progress, HttpClient client,
                                                             const UploadContext& ctx,
                                                             const UploadOption& option,
                                                             common::UniqueFd file) const {
  return std::visit(
      [&](const auto& backend) {
        // This function is not a coroutine, so its by-value parameters end when it returns, before
        // the upload starts; the moves carry them into the back-end's own parameters.
        return backend.upload_file(std::move(progress), std::move(client), ctx, option,
                                   std::move(file));
      },
      backend_);
}

asio::awaitable<Result<std::string>> FileService::get_url_after_upload(
    const UploadContext& ctx, const UploadOption& option, std::string_view answer) const {
  return std::visit(
      [&](const auto& backend) { return backend.get_url_after_upload(ctx, option, answer); },
      backend_);
}

}  // namespace vlim
