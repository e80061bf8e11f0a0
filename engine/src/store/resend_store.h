#pragma once
// The connected user's "resend_msg.kv": command messages whose sending failed,
// kept to be sent again. Open only while a user is connected.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/store/kv_slot.h"

namespace vlim {

class ResendStore {
 public:
  ResendStore() = default;
  ResendStore(const ResendStore&) = delete;
  ResendStore& operator=(const ResendStore&) = delete;

  // Opens "resend_msg.kv" in the user's folder, replacing any file open before.
  asio::awaitable<Result<void>> try_open(const std::filesystem::path& user_folder);
  asio::awaitable<void> close();
  asio::awaitable<bool> is_open();

 private:
  KvSlot kv_;
};

}  // namespace vlim
