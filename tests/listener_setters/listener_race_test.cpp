// Events of many slots raised from many threads while the host replaces
// their listeners through the engine handle: no call reaches a listener
// after the setter that replaced it returned, and every listener is
// released by then.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/engine_def/conversation.h"
#include "engine/src/status/status_manager.h"
#include "tests/listener_setters/listener_support.h"

namespace vlim {
namespace {

// One listener object: whether its replacement has returned, and its
// release.
struct Probe {
  explicit Probe(std::atomic<int>& released) : released(released) {}
  // Runs when the last shared_ptr goes, so the count rises only after both the listener and the
  // test have let go of the probe.
  ~Probe() { ++released; }
  std::atomic<int>& released;
  // Set by the replacing thread once the setter has returned; a call that finds it true came too
  // late.
  std::atomic<bool> retired{false};
};

struct Tally {
  std::atomic<int> released{0};
  std::atomic<int> late_calls{0};
  std::atomic<long> calls{0};
};

// Runs inside a listener, on the thread that raised the event. The total shows that listeners ran
// at all, without which zero late calls would prove nothing.
void hit(const std::shared_ptr<Probe>& p, Tally& t) {
  if (p->retired.load()) ++t.late_calls;
  ++t.calls;
}

// Hides the listener's signature so that different slots fit in one table: `set` goes through the
// engine handle, `raise` calls the slot in the status manager directly.
struct RacedSlot {
  // Stores a listener that calls `hit` (or none).
  std::function<Result<void>(const EngineSync&, std::shared_ptr<Probe>, Tally&)> set;
  std::function<void(StatusManager&)> raise;
};

// Args can't be deduced from the parameters, so the caller names them; an empty list fits a
// listener without parameters. The closure owns the probe, which thus lives as long as the stored
// listener, but holds the tally by reference.
template <class... Args>
auto probe_listener(std::shared_ptr<Probe> p, Tally& t) {
  return [p = std::move(p), &t](Args...) { hit(p, t); };
}

TEST(ListenerRace, ReplacementsUnderEventsFromManyThreads) {
  Tally tally;  // the listeners' and their probes': it outlives the engine
  test::ListenerEngine engine;
  const std::vector<RacedSlot> slots = {
      {[](const EngineSync& s, std::shared_ptr<Probe> p, Tally& t) {
         return s.set_cmp_send_listener(probe_listener<std::int32_t>(std::move(p), t));
       },
       [](StatusManager& m) { (void)m.cmp_send_listener().call(1); }},
      {[](const EngineSync& s, std::shared_ptr<Probe> p, Tally& t) {
         return s.set_rtc_heartbeat_send_listener(
             probe_listener<std::string, std::int64_t>(std::move(p), t));
       },
       [](StatusManager& m) { (void)m.rtc_heartbeat_send_listener().call("room", 7); }},
      {[](const EngineSync& s, std::shared_ptr<Probe> p, Tally& t) {
         return s.set_rtc_room_event_listener(
             probe_listener<std::vector<std::uint8_t>>(std::move(p), t));
       },
       [](StatusManager& m) {
         (void)m.rtc_room_event_listener().call({1, 2});
       }},
      {[](const EngineSync& s, std::shared_ptr<Probe> p, Tally& t) {
         return s.set_chatroom_kv_sync_listener(probe_listener<std::string>(std::move(p), t));
       },
       [](StatusManager& m) { (void)m.chatroom_kv_sync_listener().call("room"); }},
      {[](const EngineSync& s, std::shared_ptr<Probe> p, Tally& t) {
         return s.set_offline_message_sync_completed_listener(probe_listener<>(std::move(p), t));
       },
       [](StatusManager& m) { (void)m.offline_message_sync_completed_listener().call(); }},
      {[](const EngineSync& s, std::shared_ptr<Probe> p, Tally& t) {
         return s.set_rtc_kv_signaling_listener(
             probe_listener<std::vector<RtcKvInfo>>(std::move(p), t));
       },
       [](StatusManager& m) { (void)m.rtc_kv_signaling_listener().call({}); }},
      {[](const EngineSync& s, std::shared_ptr<Probe> p, Tally& t) {
         return s.set_chatroom_status_listener(
             probe_listener<std::string, ChatroomStatus>(std::move(p), t));
       },
       [](StatusManager& m) {
         (void)m.chatroom_status_listener().call("room", ChatroomStatus::joining());
       }},
      {[](const EngineSync& s, std::shared_ptr<Probe> p, Tally& t) {
         return s.set_sync_conversation_read_status_listener(
             probe_listener<ConversationType, std::string, std::string, std::int64_t>(std::move(p),
                                                                                      t));
       },
       [](StatusManager& m) {
         (void)m.conversation_read_status_listener().call(ConversationType::Private, "peer", "", 5);
       }},
      {[](const EngineSync& s, std::shared_ptr<Probe> p, Tally& t) {
         return s.set_chatroom_kv_changed_listener(
             probe_listener<std::string, std::vector<ChatroomKvInfo>>(std::move(p), t));
       },
       [](StatusManager& m) { (void)m.chatroom_kv_changed_listener().call("room", {}); }},
      {[](const EngineSync& s, std::shared_ptr<Probe> p, Tally& t) {
         return s.set_read_receipt_request_listener(
             probe_listener<ConversationIdentifier, std::string>(std::move(p), t));
       },
       [](StatusManager& m) {
         (void)m.read_receipt_request_listener().call(ConversationIdentifier{}, "uid");
       }},
  };

  constexpr int kReporters = 8;
  constexpr int kReplacements = 1'000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> reporters;
  // Thread r starts at slot r and steps through all ten, so the threads begin spread out but can
  // still meet in the same slot. They start before any listener is stored, so early events may
  // find a slot empty.
  for (int r = 0; r < kReporters; ++r) {
    reporters.emplace_back([&, r] {
      auto& status = engine.engine->status_manager();
      for (std::size_t i = static_cast<std::size_t>(r); !stop.load(); ++i) {
        slots[i % slots.size()].raise(status);
      }
    });
  }

  // The test's own reference to the probe in each slot, needed to mark it retired after the engine
  // has dropped the listener.
  std::vector<std::shared_ptr<Probe>> current(slots.size());
  std::vector<std::weak_ptr<Probe>> retired;
  int made = 0;
  for (int i = 0; i < kReplacements; ++i) {
    const std::size_t k = static_cast<std::size_t>(i) % slots.size();
    auto next = std::make_shared<Probe>(tally.released);
    ++made;
    // `next` is copied into the table here and then moved into the setter, which leaves two
    // owners: the table and the listener.
    auto previous = std::exchange(current[k], next);
    ASSERT_TRUE(slots[k].set(engine.sync, std::move(next), tally));
    // Null in the first ten rounds, when each slot gets its first listener.
    if (previous) {
      // Must follow the setter: set earlier, it would count a call that was still allowed to
      // finish as late.
      previous->retired = true;
      retired.push_back(previous);
      // Drops the test's last reference, so an expired weak_ptr proves that no copy of the
      // listener is left.
      previous.reset();
      // The setter released the listener it replaced before it returned.
      EXPECT_TRUE(retired.back().expired());
    }
  }
  stop = true;
  for (auto& t : reporters) t.join();
  EXPECT_EQ(tally.late_calls, 0);
  EXPECT_GT(tally.calls, 0);
  // 1000 made minus the 10 still in their slots gives 990.
  EXPECT_EQ(tally.released, made - static_cast<int>(slots.size()));
  // Otherwise the table would keep the last ten probes alive and the count would stay at 990.
  for (auto& c : current) c.reset();
  // The test gives up its own engine pointer first, so that it does not keep the engine and its
  // listeners alive past the shutdown.
  engine.engine.reset();
  ASSERT_TRUE(engine.sync.shutdown());
  // The engine released the listeners it still held, each once.
  EXPECT_EQ(tally.released, made);
}

}  // namespace
}  // namespace vlim
