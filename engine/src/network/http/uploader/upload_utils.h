#pragma once
// Small pure helpers of media uploads: store URLs, object keys, transfer ids
// and the step record every upload writes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vlim {

namespace logging {
class Logger;
}

class WallClock;

// Developer-log target of the upload service.
inline constexpr std::string_view kFileServiceLogTarget =
    "vlim::network::http::uploader::file_service";

// `url` unchanged when it starts with "http://" or "https://" (any letter
// case), else "https://" + `url`.
[[nodiscard]] std::string handle_url(std::string_view url);

// The store host with `bucket` as the first label of its host name:
// "https://b.oss.example" from "b" and "oss.example" or "https://oss.example";
// a host's own "http://" is kept.
[[nodiscard]] std::string handle_url_with_bucket(std::string_view bucket, std::string_view host);

// A bucket name that may go into a URL: 1 to 63 bytes of letters, digits,
// ".", "_" and "-".
[[nodiscard]] bool bucket_name_ok(std::string_view bucket) noexcept;

// The object key of an upload: the standard padded Base64 of app key, user id
// and the clock's milliseconds (a clock before 1970 counts as 0), followed by
// `name` with every character but ASCII letters, digits and "." replaced by
// one "X" (each invalid UTF-8 sequence counts as one character).
[[nodiscard]] std::string build_upload_file_name(std::string_view app_key, std::string_view user_id,
                                                 std::string_view name, const WallClock& clock);
[[nodiscard]] std::string build_upload_file_name(std::string_view app_key, std::string_view user_id,
                                                 std::string_view name);

// The transfer id of a stored message's media: "vl_message[<id>]".
[[nodiscard]] std::string get_unique_id_from_message_id(std::int64_t message_id);

// The debug record of one upload step: tag "P-file_uploading-S", content
// {"message_id":<id>,"info":<info>}, no trace id.
void uploading_log(logging::Logger& logger, std::string_view info, std::int64_t message_id);

}  // namespace vlim
