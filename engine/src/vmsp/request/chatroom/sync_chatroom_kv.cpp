#include "engine/src/vmsp/request/chatroom/sync_chatroom_kv.h"

#include <span>
#include <string_view>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/chatroom/chatroom.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/protobuf/chatroom_bodies.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"

namespace vlim {

namespace {

using Kvs = std::vector<TableChatroomKv>;

Kvs rows_of(const std::string& room_id, std::vector<ChatroomKvSyncEntry> entries) {
  Kvs rows;
  rows.reserve(entries.size());
  for (auto& e : entries) {
    rows.push_back(TableChatroomKv{.target_id = room_id,
                                   .key = std::move(e.key),
                                   .value = std::move(e.value),
                                   .version = e.version,
                                   .operator_ = std::move(e.operator_id)});
  }
  return rows;
}

// Removals carry only their key: the statements about them name room and key.
Kvs rows_of(const std::string& room_id, std::vector<std::string> keys) {
  Kvs rows;
  rows.reserve(keys.size());
  for (auto& key : keys)
    rows.push_back(TableChatroomKv{.target_id = room_id, .key = std::move(key)});
  return rows;
}

std::vector<ChatroomKvInfo> infos_of(const Kvs& rows) {
  std::vector<ChatroomKvInfo> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(ChatroomKvInfo{row.key, row.value, false, false});
  return out;
}

}  // namespace

ChatroomSyncKvRequest::ChatroomSyncKvRequest(std::string room_id, std::int64_t version,
                                             bool notify_synced)
    : room_id_(std::move(room_id)),
      notify_synced_(notify_synced),
      // The one field is required and always set: the encoding cannot fail.
      body_(pb_encode(make_get_chatroom_kv_body(version)).value_or(PbBytes{})) {}

asio::awaitable<void> ChatroomSyncKvRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>> body) {
  if (!engine || status != EngineError::Success) co_return;
  ChatroomContext& rooms = engine->chatroom_context();
  const ChatroomContext::Room joined{ChatroomContext::RoomIs::Joined, stay()};
  if (!co_await rooms.is(room_id_, joined)) co_return;
  if (!body) co_return;
  auto answer = pb_decode<pb::PbChatroomGetKvResponse>(std::span<const std::uint8_t>(*body));
  if (!answer) co_return;
  ChatroomKvSyncPlan plan = plan_chatroom_kv_sync(*answer);

  // The link runs answers side by side: the writes, versions and reports of
  // two answers must not interleave. The removal of a room's entries takes
  // the lock as well, so the room tested here is not removed before the
  // write: a room left since its answer came (whose removal follows the
  // quit) gets nothing written back.
  auto guard = co_await engine->chatroom_kv_sync_lock.lock();
  if (!co_await rooms.is(room_id_, joined)) co_return;
  // Written only in the database of the login that asked, while it lasts:
  // once it has ended nothing of the answer is written, told or armed. The
  // entries and the room's version go in one transaction; entries that
  // cannot be stored leave the version where it was and are told to no
  // listener, and the delayed synchronisation asks for them again.
  DbOps db = engine->db_agent().of(login());
  std::vector<ChatroomKvInfo> changed;
  std::vector<ChatroomKvInfo> deleted;
  Result<void> synced;
  if (plan.replace_all) {
    Kvs rows = rows_of(room_id_, std::move(plan.upserts));
    changed = infos_of(rows);
    synced = co_await db.chatroom_sync_all_kvs(room_id_, std::move(rows), plan.version);
  } else {
    // A filter that fails writes nothing: no entry and no version.
    auto changes =
        co_await db.chatroom_filter_duplicate_kvs(rows_of(room_id_, std::move(plan.upserts)));
    if (!changes) {
      synced = std::unexpected(changes.error());
    } else if (auto removals = co_await db.chatroom_filter_deleted_kvs(
                   rows_of(room_id_, std::move(plan.removals)));
               !removals) {
      synced = std::unexpected(removals.error());
    } else {
      changed = infos_of(*changes);
      deleted = infos_of(*removals);
      synced = co_await db.chatroom_sync_changed_kvs(std::move(*changes), std::move(*removals),
                                                     room_id_, plan.version);
    }
  }
  if (!synced && synced.error() == EngineError::ConnectionClosed) co_return;
  if (synced) {
    // A room no longer joined in this stay after the write (left, dropped or
    // suspended) hears nothing more of this answer; a quit's removal,
    // waiting for this lock, takes what was written.
    if (!co_await rooms.is(room_id_, joined)) co_return;
    co_await handle_sync_result(engine, std::move(changed), std::move(deleted));
  }

  // Armed only while the room is still joined in this stay: a room left or
  // dropped meanwhile gets no further synchronisation. A first one that
  // could not be stored is done again as the first.
  co_await chatroom::sync_kv_delay(std::move(engine), login(), room_id_, joined,
                                   notify_synced_ && !synced.has_value());
}

asio::awaitable<void> ChatroomSyncKvRequest::handle_sync_result(
    std::shared_ptr<EngineContext> engine, std::vector<ChatroomKvInfo> changed,
    std::vector<ChatroomKvInfo> deleted) {
  StatusManager& listeners = engine->status_manager();
  if (notify_synced_) {
    (void)co_await engine->chatroom_context().set_is_kv_synced(
        room_id_, true, ChatroomContext::Room{ChatroomContext::RoomIs::Joined, stay()});
    {
      auto listener = co_await listeners.get_chatroom_kv_sync_listener_lock();
      if (*listener) (**listener)(room_id_);
    }
    auto stored = co_await engine->db_agent().of(login()).get_chatroom_all_kvs(room_id_);
    if (!stored || stored->empty()) co_return;
    auto listener = co_await listeners.get_chatroom_kv_changed_listener_lock();
    if (*listener) (**listener)(room_id_, infos_of(*stored));
    co_return;
  }
  if (!changed.empty()) {
    auto listener = co_await listeners.get_chatroom_kv_changed_listener_lock();
    if (*listener) (**listener)(room_id_, std::move(changed));
  }
  if (!deleted.empty()) {
    auto listener = co_await listeners.get_chatroom_kv_delete_listener_lock();
    if (*listener) (**listener)(room_id_, std::move(deleted));
  }
}

}  // namespace vlim
