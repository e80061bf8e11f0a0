#pragma once
// The interface every store back-end offers, and the upload service too. One
// upload runs the three steps in order, each only after the previous one
// succeeded:
//   get_info_before_http_request  asks the messaging server for the store
//                                 credentials and keeps them with the URL;
//   upload_file                   sends the file, reporting progress, and
//                                 gives the store's (status, text);
//   get_url_after_upload          asks the messaging server for the download
//                                 URL of the stored object.
// A back-end belongs to one upload and is used by one task at a time. Every
// step may be abandoned at any await (the caller races it against a cancel):
// requests in flight are then abandoned, files and clients released, and no
// progress is reported afterwards.
//
// Progress: whole percents, rising from 1, then 100 once; never 0; nothing
// for an empty file; never two reports at once; every report before
// upload_file returns.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/unique_fd.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/network/http/http_client.h"
#include "engine/src/network/http/uploader/upload_context.h"
#include "engine/src/network/http/uploader/upload_option.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

using ProgressFn = UniqueFunction<void(std::uint8_t)>;

template <class T>
concept UploaderBaseTrait = requires(T& backend, const T& cbackend, const UploadContext& ctx,
                                     const UploadOption& option, ProgressFn progress,
                                     HttpClient client, common::UniqueFd file,
                                     std::string_view answer) {
  {
    backend.get_info_before_http_request(ctx, option)
    } -> std::same_as<asio::awaitable<Result<void>>>;
  {
    cbackend.upload_file(std::move(progress), std::move(client), ctx, option, std::move(file))
    } -> std::same_as<asio::awaitable<Result<HttpAnswer>>>;
  {
    cbackend.get_url_after_upload(ctx, option, answer)
    } -> std::same_as<asio::awaitable<Result<std::string>>>;
};

}  // namespace vlim
