// Result conversions of the queued calls: each engine result becomes the C
// values of its callback, which live for the call and are released after
// it.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_def/chatroom_info.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/kv_info.h"
#include "engine/src/engine_def/quiet_hours.h"
#include "engine/src/engine_def/read_receipt_v2.h"
#include "engine/src/ffi/ffi_c_bridge.h"
#include "engine/src/ffi/ffi_c_context.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim::ffi {

namespace {

// Stateless adapter that lets one type serve messages, conversations, chat rooms and key errors;
// overload resolution on to_c picks the conversion from the value and record types.
struct FillRecord {
  template <class Engine, class Record>
  void operator()(Engine&& value, Record& record) const {
    to_c(std::forward<Engine>(value), record);
  }
};
struct ReleaseRecord {
  template <class Record>
  void operator()(Record& record) const {
    release_c(record);
  }
};

// Readers are filled field by field here. The text from to_cstring belongs to the record until
// ReleaseReader frees it, so a new text field needs a matching free there.
struct FillReader {
  void operator()(ReadReceiptV2ReaderInfo&& reader, VlimReadReceiptV2ReaderInfo& record) const {
    record.user_id = to_cstring(reader.user_id);
    record.read_time = reader.read_time;
  }
};
// Freeing a null pointer does nothing, so a record whose fill stopped before the user id was set
// can be released as well.
struct ReleaseReader {
  void operator()(VlimReadReceiptV2ReaderInfo& record) const {
    std::free(record.user_id);
    record.user_id = nullptr;
  }
};

}  // namespace

UniqueFunction<void(Result<RecallNotificationMessage>)> ContextPtr::recall_message_callback(
    VlimRecallMessageCallback callback) const {
  // record_callback expects an optional value, while this result holds a notice whenever it
  // succeeds. The closure below bridges the two by wrapping the notice, so the branch for code 0
  // with a null record is not reached from here.
  auto to_host = record_callback<VlimRecallNotificationMessage, RecallNotificationMessage>(
      callback, FillRecord{}, ReleaseRecord{});
  return [to_host = std::move(to_host)](Result<RecallNotificationMessage> result) mutable {
    if (!result) return to_host(std::unexpected(result.error()));
    to_host(std::optional<RecallNotificationMessage>(std::move(*result)));
  };
}

UniqueFunction<void(Result<std::vector<MessageBox>>)> ContextPtr::get_multiple_message_callback(
    VlimMessageListCallback callback) const {
  return array_callback<VlimMessageBox, MessageBox>(callback, FillRecord{}, ReleaseRecord{});
}

UniqueFunction<void(Result<std::vector<Conversation>>)>
ContextPtr::get_local_conversations_callback(VlimConversationListCallback callback) const {
  return array_callback<VlimConversation, Conversation>(callback, FillRecord{}, ReleaseRecord{});
}

UniqueFunction<void(Result<ReadReceiptV2Readers>)>
ContextPtr::get_read_receipt_v2_reader_list_callback(
    VlimReadReceiptV2ReadersCallback callback) const {
  // Unlike array_callback, there is no early return for an empty list, because the total still has
  // to reach the host. With no readers CArray allocates nothing, so the host gets the total, a
  // null pointer and 0.
  return [context = context_, callback](Result<ReadReceiptV2Readers> result) {
    if (callback == nullptr) return;
    if (!result) return callback(context, to_c_error(result.error()), 0, nullptr, 0);
    context_detail::guarded(context, callback, [&] {
      context_detail::CArray<VlimReadReceiptV2ReaderInfo, ReleaseReader> readers(
          result->readers.size(), ReleaseReader{});
      // A named object is needed because fill_from takes the fill by non-const reference, which a
      // temporary cannot bind to.
      FillReader fill;
      readers.fill_from(result->readers, fill);
      callback(context, 0, result->total_count, readers.data(), readers.count());
    });
  };
}

UniqueFunction<void(Result<std::optional<QuietHours>>)> ContextPtr::no_disturbing_info_callback(
    VlimNoDisturbingCallback callback) const {
  return [context = context_, callback](Result<std::optional<QuietHours>> result) {
    if (callback == nullptr) return;
    if (!result) return callback(context, to_c_error(result.error()), nullptr, 0, 0);
    // Code 0 with a null start time means that no quiet hours are set; a failure also passes null
    // but carries a nonzero code, so the host has to look at the code first.
    if (!*result) return callback(context, 0, nullptr, 0, 0);
    context_detail::guarded(context, callback, [&] {
      // Owns the converted text until the lambda ends, just after the host call; the pointer
      // passed on is not valid beyond that.
      const CString start = to_owned_cstring((*result)->start_time);
      callback(context, 0, start.get(), static_cast<std::int32_t>((*result)->minutes),
               (*result)->level);
    });
  };
}

UniqueFunction<void(Result<ChatroomInfo>)> ContextPtr::get_chatroom_info_callback(
    VlimChatroomInfoCallback callback) const {
  auto to_host =
      record_callback<VlimChatroomInfo, ChatroomInfo>(callback, FillRecord{}, ReleaseRecord{});
  // Same bridge as for the recall notice: errors pass through unchanged, and a room info is
  // wrapped in a filled optional.
  return [to_host = std::move(to_host)](Result<ChatroomInfo> result) mutable {
    if (!result) return to_host(std::unexpected(result.error()));
    to_host(std::optional<ChatroomInfo>(std::move(*result)));
  };
}

UniqueFunction<void(ChatroomKvOutcome)> ContextPtr::handle_chatroom_kvs_operation_result(
    VlimChatroomKeyErrorListCallback callback) const {
  return [context = context_, callback](ChatroomKvOutcome outcome) {
    if (callback == nullptr) return;
    const std::int32_t code = to_c_error(outcome.code);
    // The list is sent only with a failure code. An outcome with code 0 and two failed keys
    // arrives as 0, null, 0, and a failure that names no keys arrives as its code, null, 0.
    if (code == 0 || outcome.failed.empty()) return callback(context, code, nullptr, 0);
    context_detail::guarded(context, callback, [&] {
      // Declared before the host call so that its destructor releases the key records afterwards,
      // also when a conversion throws partway. In that case guarded replaces the engine's code
      // with its own.
      context_detail::CArray<VlimChatroomKeyErrorInfo, ReleaseRecord> failed(outcome.failed.size(),
                                                                             ReleaseRecord{});
      FillRecord fill;
      failed.fill_from(outcome.failed, fill);
      callback(context, code, failed.data(), failed.count());
    });
  };
}

UniqueFunction<void(Result<std::vector<ChatroomKvInfo>>)>
ContextPtr::handle_chatroom_kvs_query_result(VlimChatroomKvListCallback callback) const {
  return array_callback<VlimChatroomKvInfo, ChatroomKvInfo>(callback, FillRecord{},
                                                            ReleaseRecord{});
}

}  // namespace vlim::ffi
