#pragma once
// What the chat-room key/value tests share: the server's side of "pullKV",
// "setKVS" and "delKVS" (each request recorded, each answered as the test
// scripts), the host's three key/value listeners recorded, and blocking
// access to a room's stored entries and version.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/src/storage/sqldb/models.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"
#include "tests/chatroom/chatroom_support.h"

namespace vlim::test {

// One key/value query the server received.
struct SeenKv {
  std::string topic;
  std::string room;
  Bytes body;
  bool well_formed = false;  // the body decodes with every required field
  std::chrono::steady_clock::time_point at;
};

// The server's side of the key/value topics. Its state is shared with the
// scripts, which the server may still run while a test ends.
class KvPeer {
 public:
  using Script = std::function<Answer(const SeenKv&)>;

  KvPeer() = default;
  void install(VmspTestServer& server) {
    for (const char* topic : {"pullKV", "setKVS", "delKVS"}) server.on_query(topic, script());
  }
  // The answer of every later request; an empty answer body unless set.
  void answer(Script script) {
    std::lock_guard lock(state_->mutex);
    state_->answer = std::move(script);
  }
  bool wait_requests(std::size_t count, Millis within = kWait) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, within, [&] { return state_->seen.size() >= count; });
  }
  [[nodiscard]] std::vector<SeenKv> requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
  }
  // The version a "pullKV" asked from.
  static std::int64_t version_of(const SeenKv& seen) {
    return read_body_of<pb::PbChatroomGetKvRequest>(seen.body).version();
  }
  template <class M>
  static M read_body_of(const Bytes& body) {
    M message;
    (void)message.ParsePartialFromArray(body.data(), static_cast<int>(body.size()));
    return message;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SeenKv> seen;
    Script answer;
  };

  AnswerScript script() {
    return [state = state_](const ReceivedFrame& frame) {
      SeenKv seen{frame.topic, frame.target_id, frame.body, false, frame.received_at};
      seen.well_formed = frame.topic == "pullKV"
                             ? pb_decode<pb::PbChatroomGetKvRequest>(frame.body).has_value()
                             : pb_decode<pb::PbChatroomSetKvRequest>(frame.body).has_value();
      Script answer;
      {
        std::lock_guard lock(state->mutex);
        state->seen.push_back(seen);
        answer = state->answer;
      }
      state->changed.notify_all();
      // A real server refuses a body it cannot read.
      if (!seen.well_formed) return Answer{.status = 34305};
      if (answer) return answer(seen);
      return Answer{};
    };
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What the host's key/value listeners heard, in order.
struct KvReport {
  enum class Kind : std::uint8_t { Synced, Changed, Deleted };
  Kind kind;
  std::string room;
  std::vector<ChatroomKvInfo> entries;
};

class KvReports {
 public:
  void add(KvReport report) {
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(std::move(report));
    }
    changed_.notify_all();
  }
  bool wait(std::size_t count, Millis within = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return reports_.size() >= count; });
  }
  [[nodiscard]] std::vector<KvReport> all() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<KvReport> reports_;
};

inline pb::PbChatroomKvInfo wire_kv(std::string key, std::string value, std::int64_t version,
                                    std::optional<std::int32_t> flag = std::nullopt) {
  pb::PbChatroomKvInfo e;
  e.set_key(std::move(key));
  e.set_value(std::move(value));
  e.set_version(version);
  if (flag) e.set_flag(*flag);
  return e;
}

// A synchronisation answer; `is_all` 1 is a complete set.
inline pb::PbChatroomGetKvResponse kv_answer(std::vector<pb::PbChatroomKvInfo> entries,
                                             std::int64_t version,
                                             std::optional<std::int32_t> is_all = std::nullopt) {
  pb::PbChatroomGetKvResponse a;
  for (auto& e : entries) *a.add_kv_vec() = std::move(e);
  a.set_version(version);
  if (is_all) a.set_is_all(*is_all);
  return a;
}

inline TableChatroomKv kv_row(std::string room, std::string key, std::string value,
                              std::int64_t version, std::string op = "") {
  return TableChatroomKv{.target_id = std::move(room),
                         .key = std::move(key),
                         .value = std::move(value),
                         .version = version,
                         .operator_ = std::move(op)};
}

// The key/value server side and listeners over a chat-room fixture: the
// plain one, or one that also answers joins and quits.
template <class Base = ChatroomFixture>
class KvFixtureOf : public Base {
 public:
  explicit KvFixtureOf(Timeouts timeouts = test_timeouts()) : Base(timeouts) {
    kv.install(this->fx.server);
    auto& status = this->fx.engine->status_manager();
    this->run(status.set_chatroom_kv_sync_listener([r = reports](std::string room) {
      r->add({KvReport::Kind::Synced, std::move(room), {}});
    }));
    this->run(status.set_chatroom_kv_changed_listener(
        [r = reports](std::string room, std::vector<ChatroomKvInfo> entries) {
          r->add({KvReport::Kind::Changed, std::move(room), std::move(entries)});
        }));
    this->run(status.set_chatroom_kv_delete_listener(
        [r = reports](std::string room, std::vector<ChatroomKvInfo> entries) {
          r->add({KvReport::Kind::Deleted, std::move(room), std::move(entries)});
        }));
  }

  // The room's stored entries, ordered by key, and its stored version.
  std::vector<TableChatroomKv> stored_kvs(const std::string& room) {
    auto rows = this->await(this->fx.engine->db_agent().for_host_call().get_chatroom_all_kvs(room));
    EXPECT_TRUE(rows);
    if (!rows) return {};
    std::sort(rows->begin(), rows->end(),
              [](const auto& a, const auto& b) { return a.key < b.key; });
    return *rows;
  }
  std::int64_t stored_version(const std::string& room) {
    auto v = this->await(
        this->fx.engine->db_agent().for_host_call().chatroom_get_kv_version_by_id(room));
    EXPECT_TRUE(v);
    return v.value_or(-1);
  }
  // Replaces the room's stored entries and version.
  void seed(const std::string& room, std::vector<TableChatroomKv> rows, std::int64_t version) {
    ASSERT_TRUE(this->await(this->fx.engine->db_agent().for_host_call().chatroom_sync_all_kvs(
        room, std::move(rows), version)));
  }

  KvPeer kv;
  std::shared_ptr<KvReports> reports = std::make_shared<KvReports>();
};

using KvFixture = KvFixtureOf<>;

}  // namespace vlim::test
