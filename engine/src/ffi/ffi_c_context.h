#pragma once
// Result delivery of the queued functions: the host context with one closure
// maker per callback shape. A closure takes the engine's result on the
// thread that delivers it (the engine's callback pool, the job thread for
// the local operations, CB_POOL for re-posted results), turns the code into
// a C code, converts the values into C values that live for the call only,
// calls the host, and releases everything it converted after the call. A
// null callback only releases. A conversion that throws delivers 99999 with
// empty values instead, so the callback still runs exactly once.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/ffi/ffi_c_bridge.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "engine/src/platform/unique_function.h"
#include "vlim.h"

namespace vlim {
class RecallNotificationMessage;
struct MessageBox;
struct Conversation;
struct ReadReceiptV2Readers;
struct QuietHours;
struct ChatroomInfo;
struct ChatroomKvInfo;
struct ChatroomKvOutcome;
}  // namespace vlim

namespace vlim::ffi {

// The host's media upload handler as the engine's upload task takes it, and
// as the engine's media download takes it: the message, the progress
// closure and the one-shot result.
using CMediaUploadHandler = std::shared_ptr<const std::function<void(
    MessageBox, std::function<void(std::uint8_t)>, OnceCallback<Result<std::string>>)>>;
using CMediaDownloadHandler = UniqueFunction<void(MessageBox, UniqueFunction<void(std::uint8_t)>,
                                                  OnceCallback<Result<std::string>>)>;

namespace context_detail {

// Calls `deliver()`; when it throws (but memory ran out), gives the host the
// failure with empty values instead.
template <class Deliver, class... Rest>
void guarded(void* context, void (*callback)(void*, std::int32_t, Rest...), Deliver&& deliver) {
  try {
    std::forward<Deliver>(deliver)();
  } catch (const std::bad_alloc&) {
    std::terminate();
  } catch (...) {
    frame_detail::log_escaped("a result delivery", std::current_exception());
    if (callback != nullptr) callback(context, VlimEngineError_NotSupportedYet, Rest{}...);
  }
}

// `count` C records from calloc, each filled from one engine value by
// `fill(engine, record)` and released by `release(record)` with the array.
// A record is zeroed before it is filled, so `release` may meet a record
// that was filled only in part.
template <class CRecord, class Release>
class CArray {
 public:
  CArray(std::size_t count, Release release) : count_(count), release_(std::move(release)) {
    if (count_ == 0) return;
    data_ = static_cast<CRecord*>(std::calloc(count_, sizeof(CRecord)));
    if (data_ == nullptr) std::abort();
  }
  ~CArray() {
    for (std::size_t i = 0; i < filled_; ++i) release_(data_[i]);
    std::free(data_);
  }
  CArray(const CArray&) = delete;
  CArray& operator=(const CArray&) = delete;

  template <class Engine, class Fill>
  void fill_from(std::vector<Engine>& values, Fill& fill) {
    for (auto& value : values) {
      ++filled_;
      fill(std::move(value), data_[filled_ - 1]);
    }
  }
  [[nodiscard]] const CRecord* data() const noexcept { return data_; }
  [[nodiscard]] std::int32_t count() const noexcept { return static_cast<std::int32_t>(count_); }

 private:
  std::size_t count_;
  Release release_;
  CRecord* data_ = nullptr;
  std::size_t filled_ = 0;
};

}  // namespace context_detail

class ContextPtr {
 public:
  explicit ContextPtr(void* context) noexcept : context_(context) {}
  [[nodiscard]] void* get() const noexcept { return context_; }

  // (context, code).
  [[nodiscard]] UniqueFunction<void(EngineError)> code_callback(VlimCodeCallback callback) const {
    return [context = context_, callback](EngineError error) {
      if (callback != nullptr) callback(context, to_c_error(error));
    };
  }

  // (context, code, number or flag); 0 on failure. `T` is the engine's value,
  // converted to the callback's C type as it is.
  template <class T, class C>
  [[nodiscard]] UniqueFunction<void(Result<T>)> value_callback(void (*callback)(void*, std::int32_t,
                                                                                C)) const {
    return [context = context_, callback](Result<T> result) {
      if (callback == nullptr) return;
      if (!result) return callback(context, to_c_error(result.error()), C{});
      callback(context, 0, static_cast<C>(*result));
    };
  }

  // (context, code, text): a user id, a path, a draft; null on failure.
  [[nodiscard]] UniqueFunction<void(Result<std::string>)> connect_callback(
      VlimConnectCallback callback) const {
    return text_callback(callback);
  }
  [[nodiscard]] UniqueFunction<void(Result<std::string>)> download_callback(
      VlimTextCallback callback) const {
    return text_callback(callback);
  }

  // (context, code, key, value); both null on failure.
  [[nodiscard]] UniqueFunction<void(Result<std::pair<std::string, std::string>>)>
  key_value_callback(VlimKeyValueCallback callback) const {
    return [context = context_, callback](Result<std::pair<std::string, std::string>> result) {
      if (callback == nullptr) return;
      if (!result) return callback(context, to_c_error(result.error()), nullptr, nullptr);
      context_detail::guarded(context, callback, [&] {
        const CString key = to_owned_cstring(result->first);
        const CString value = to_owned_cstring(result->second);
        callback(context, 0, key.get(), value.get());
      });
    };
  }

  // (context, code, bytes, length): the block is handed over to the host,
  // which releases it (vlim_free_bytes or free); null and 0 for an empty
  // answer or a failure. Without a callback nothing is handed over.
  [[nodiscard]] UniqueFunction<void(Result<std::vector<std::uint8_t>>)> bytes_callback(
      VlimBytesCallback callback) const {
    return [context = context_, callback](Result<std::vector<std::uint8_t>> result) {
      if (callback == nullptr) return;
      if (!result) return callback(context, to_c_error(result.error()), nullptr, 0);
      if (result->empty()) return callback(context, 0, nullptr, 0);
      auto* block = static_cast<std::uint8_t*>(std::malloc(result->size()));
      if (block == nullptr) std::abort();
      std::copy(result->begin(), result->end(), block);
      callback(context, 0, block, static_cast<std::int32_t>(result->size()));
    };
  }

  // (context, code, record): one engine value converted by
  // `fill(value, record)` into a zeroed record, released by
  // `release(record)` after the call; null when there is none, and on
  // failure.
  template <class CRecord, class Engine, class Fill, class Release>
  [[nodiscard]] UniqueFunction<void(Result<std::optional<Engine>>)> record_callback(
      void (*callback)(void*, std::int32_t, const CRecord*), Fill fill, Release release) const {
    return [context = context_, callback, fill = std::move(fill),
            release = std::move(release)](Result<std::optional<Engine>> result) mutable {
      if (callback == nullptr) return;
      if (!result) return callback(context, to_c_error(result.error()), nullptr);
      if (!*result) return callback(context, 0, nullptr);
      context_detail::guarded(context, callback, [&] {
        std::vector<Engine> one;
        one.push_back(std::move(**result));
        context_detail::CArray<CRecord, Release> records(1, release);
        records.fill_from(one, fill);
        callback(context, 0, records.data());
      });
    };
  }

  // (context, code, records, count): exactly one record per engine value,
  // each converted by `fill` and released by `release` after the call,
  // then the array; null and 0 for an empty list, and on failure.
  template <class CRecord, class Engine, class Fill, class Release>
  [[nodiscard]] UniqueFunction<void(Result<std::vector<Engine>>)> array_callback(
      void (*callback)(void*, std::int32_t, const CRecord*, std::int32_t), Fill fill,
      Release release) const {
    return [context = context_, callback, fill = std::move(fill),
            release = std::move(release)](Result<std::vector<Engine>> result) mutable {
      if (callback == nullptr) return;
      if (!result) return callback(context, to_c_error(result.error()), nullptr, 0);
      if (result->empty()) return callback(context, 0, nullptr, 0);
      context_detail::guarded(context, callback, [&] {
        context_detail::CArray<CRecord, Release> records(result->size(), release);
        records.fill_from(*result, fill);
        callback(context, 0, records.data(), records.count());
      });
    };
  }

  // The results of the queued calls in the shapes the header declares
  // (their conversions live in ffi_c_context_results.cpp).
  // (context, 0, notice) or (context, code, null).
  [[nodiscard]] UniqueFunction<void(Result<RecallNotificationMessage>)> recall_message_callback(
      VlimRecallMessageCallback callback) const;
  // (context, 0, messages, count), null and 0 for none.
  [[nodiscard]] UniqueFunction<void(Result<std::vector<MessageBox>>)> get_multiple_message_callback(
      VlimMessageListCallback callback) const;
  [[nodiscard]] UniqueFunction<void(Result<std::vector<Conversation>>)>
  get_local_conversations_callback(VlimConversationListCallback callback) const;
  // (context, 0, total, readers, count); (context, code, 0, null, 0).
  [[nodiscard]] UniqueFunction<void(Result<ReadReceiptV2Readers>)>
  get_read_receipt_v2_reader_list_callback(VlimReadReceiptV2ReadersCallback callback) const;
  // (context, 0, start, minutes, level), (context, 0, null, 0, 0) when none
  // is set; the level number as it is.
  [[nodiscard]] UniqueFunction<void(Result<std::optional<QuietHours>>)> no_disturbing_info_callback(
      VlimNoDisturbingCallback callback) const;
  [[nodiscard]] UniqueFunction<void(Result<ChatroomInfo>)> get_chatroom_info_callback(
      VlimChatroomInfoCallback callback) const;
  // (context, 0, null, 0); on failure the refused keys with their codes.
  [[nodiscard]] UniqueFunction<void(ChatroomKvOutcome)> handle_chatroom_kvs_operation_result(
      VlimChatroomKeyErrorListCallback callback) const;
  // The host's handler (null drops both closures uncalled): the message as
  // a record of the call, and an upload handle that owns both closures
  // until the host's one result (ffi_c_host_services.cpp).
  [[nodiscard]] CMediaUploadHandler media_message_handler_callback(
      VlimMediaMessageHandler handler) const;
  // The same for a download: result 0 carries the downloaded file's local
  // path.
  [[nodiscard]] CMediaDownloadHandler media_download_handler_callback(
      VlimMediaMessageHandler handler) const;
  // (context, 0, entries, count), null and 0 for none.
  [[nodiscard]] UniqueFunction<void(Result<std::vector<ChatroomKvInfo>>)>
  handle_chatroom_kvs_query_result(VlimChatroomKvListCallback callback) const;

 private:
  template <class Callback>
  [[nodiscard]] UniqueFunction<void(Result<std::string>)> text_callback(Callback callback) const {
    return [context = context_, callback](Result<std::string> result) {
      if (callback == nullptr) return;
      if (!result) return callback(context, to_c_error(result.error()), nullptr);
      context_detail::guarded(context, callback, [&] {
        const CString text = to_owned_cstring(*result);
        callback(context, 0, text.get());
      });
    };
  }

  void* context_;
};

}  // namespace vlim::ffi
