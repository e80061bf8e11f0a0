#pragma once
// Helpers of the message API tests: messages made through the engine's
// content registry, what one send's callbacks heard, and statements run on
// the engine's runtime.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/network/http/uploader/media_upload_task.h"
#include "engine/src/platform/thread_role.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/vmsp_test_server.h"

namespace vlim::test {

// Runs `task` on the engine's runtime and waits for its value.
template <class T>
T on_runtime(EngineContext& engine, boost::asio::awaitable<T> task) {
  auto runtime = engine.runtime();
  if (!runtime) throw std::runtime_error("the engine has no runtime");
  auto future = boost::asio::co_spawn(*runtime, std::move(task), boost::asio::use_future);
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    throw std::runtime_error("a runtime task did not end");
  }
  return future.get();
}

// Ends the link from the server's side and answers no Connect after it: the
// engine stays without a link while the user's store stays open.
inline void lose_link(VmspTestServer& server, const EngineSync& engine) {
  server.on_connect(ConnectAnswer{.silent = true});
  server.close();
  EXPECT_TRUE(testing::wait_until([&] {
    auto status = engine.get_connection_status();
    return status && status->kind() != ConnectionStatus::Kind::Connected;
  }));
}

inline MessageContent content_of(const EngineContext& engine, std::string_view name,
                                 std::string_view json) {
  auto made = engine.message_context.get_support_message_content(name, json);
  if (!made || !*made) throw std::runtime_error("content not made: " + std::string(name));
  return std::move(**made);
}

inline MessageBox text(const EngineContext& engine, const std::string& body,
                       ConversationType type = ConversationType::Private,
                       std::string target = "peer") {
  return MessageBox::new_(type, std::move(target), "",
                          content_of(engine, "VL:TxtMsg", R"({"content":")" + body + R"("})"));
}

inline MessageBox typing_status(const EngineContext& engine) {
  return MessageBox::new_(ConversationType::Private, "peer", "",
                          content_of(engine, "VL:TypSts", R"({"typingContentType":"VL:TxtMsg"})"));
}

// A file message whose local file exists under `folder`.
inline MessageBox file_message(const EngineContext& engine, const std::filesystem::path& folder) {
  const auto path = folder / "report.pdf";
  std::ofstream(path) << "%PDF-1.4 test file";
  return MessageBox::new_(
      ConversationType::Private, "peer", "",
      content_of(engine, "VL:FileMsg",
                 R"({"name":"report.pdf","localPath":")" + path.string() + R"("})"));
}

inline std::optional<MessageBox> stored_by_id(EngineContext& engine, std::int64_t id) {
  auto got = on_runtime(engine, engine.db_agent().for_host_call().get_message_by_id(id));
  if (!got) return std::nullopt;
  return *got;
}

inline std::optional<MessageBox> stored_by_uid(EngineContext& engine, std::string uid) {
  auto got =
      on_runtime(engine, engine.db_agent().for_host_call().get_message_by_uid(std::move(uid)));
  if (!got) return std::nullopt;
  return *got;
}

// `message` stored as it is (a received or sent copy with its server uid);
// the stored copy, with its local id.
inline MessageBox store(EngineContext& engine, MessageBox message) {
  auto stored = on_runtime(engine, engine.db_agent().for_host_call().insert_messages(
                                       {std::move(message)}, false, false));
  if (!stored || stored->empty()) throw std::runtime_error("the message was not stored");
  return stored->front();
}

// A text of `type`/`target` with server uid `uid`, sent by `sender` in
// `direction`.
inline MessageBox uid_message(const EngineContext& engine, ConversationType type,
                              std::string target, std::string uid, MessageDirection direction,
                              std::string sender = "test-user") {
  auto m = text(engine, "stored", type, std::move(target));
  m.message_uid = std::move(uid);
  m.direction = direction;
  m.sender_id = std::move(sender);
  m.sent_status = direction == MessageDirection::Send ? SentStatus::SENT : SentStatus::RECEIVED;
  m.sent_time = 1'700'000'000'000;
  return m;
}

// What the callbacks of one send heard, in order, with their threads.
// Made with std::make_shared: its callbacks keep it alive.
class SendEvents : public std::enable_shared_from_this<SendEvents> {
 public:
  struct Event {
    std::string what;  // "saved", "progress" or "result"
    EngineError code = EngineError::Success;
    MessageBox message;
    std::uint8_t percent = 0;
    ThreadRole role = ThreadRole::None;
  };

  UniqueFunction<void(EngineError, MessageBox)> result() {
    return [self = shared_from_this()](EngineError code, MessageBox m) {
      self->add({"result", code, std::move(m)});
    };
  }
  UniqueFunction<void(MessageBox)> saved() {
    return [self = shared_from_this()](MessageBox m) {
      self->add({"saved", EngineError::Success, std::move(m)});
    };
  }
  MediaUploadProgress progress() {
    return [self = shared_from_this()](MessageBox m, std::uint8_t percent) {
      self->add({"progress", EngineError::Success, std::move(m), percent});
    };
  }

  // Waits (with a deadline) for the result.
  bool wait_result(std::chrono::seconds within = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] {
      for (const auto& e : events_) {
        if (e.what == "result") return true;
      }
      return false;
    });
  }
  std::vector<Event> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> of(std::string_view what) {
    std::vector<Event> out;
    for (auto& e : all()) {
      if (e.what == what) out.push_back(std::move(e));
    }
    return out;
  }

 private:
  void add(Event e) {
    e.role = current_thread_role();
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace vlim::test
