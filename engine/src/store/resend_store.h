#pragma once
// The connected user's "resend_msg.kv": command messages whose sending failed,
// kept to be sent again. Open only while a user is connected; every record
// operation on a closed store fails with KvStoreNotOpened (and an error
// record). Each operation holds the store's lock for its one file access
// only, so nothing ever waits on a send while holding it.

#include <filesystem>
#include <string>
#include <vector>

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

  // Every key of the file, in no defined order.
  asio::awaitable<Result<std::vector<std::string>>> keys();
  // The text stored under `key`; empty when the key is absent or holds no text.
  asio::awaitable<Result<std::string>> get_text(std::string key);
  // Stores `text` under `key` and rewrites the file.
  asio::awaitable<Result<void>> set_text(std::string key, std::string text);
  // Removes `key`; a key already gone is no error.
  asio::awaitable<Result<void>> remove(std::string key);

 private:
  KvSlot kv_;
};

}  // namespace vlim
