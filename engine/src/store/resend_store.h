#pragma once
// The connected user's "resend_msg.kv": command messages whose sending failed,
// kept to be sent again. Open only while a user is connected; every record
// operation on a closed store fails with KvStoreNotOpened (and an error
// record). Each operation holds the store's lock for its one file access
// only, so nothing ever waits on a send while holding it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/store/kv_slot.h"

namespace vlim {

class UserLogin;

class ResendStore {
 public:
  ResendStore() = default;
  ResendStore(const ResendStore&) = delete;
  ResendStore& operator=(const ResendStore&) = delete;

  // Opens "resend_msg.kv" in the user's folder, replacing any file open
  // before, as the file of `login` (none: a file of no login).
  asio::awaitable<Result<void>> try_open(const std::filesystem::path& user_folder,
                                         std::shared_ptr<UserLogin> login = nullptr);
  asio::awaitable<void> close();
  // Closes the file only while it is the file of `login`: a later login's
  // stays open.
  asio::awaitable<void> close_of(std::shared_ptr<UserLogin> login);
  asio::awaitable<bool> is_open();

  // Every key of the file, in no defined order.
  asio::awaitable<Result<std::vector<std::string>>> keys();
  // Stores `text` under `key` and rewrites the file, only while it is the
  // file of `login` (a failed send of a login writes to no other's file);
  // KvStoreNotOpened, without a record, when it is not.
  asio::awaitable<Result<void>> set_text(std::shared_ptr<UserLogin> login, std::string key,
                                         std::string text);

  // The text stored under `key` (empty when the key is absent or holds no
  // text) with the opening of the file it was read from: every open and
  // every close starts a new opening, so a file closed or replaced since
  // (another user's, say) is told apart from the one the record came from.
  struct Record {
    std::string text;
    std::uint64_t opening = 0;
  };
  asio::awaitable<Result<Record>> get_record(std::string key);
  // Removes `key` (a key already gone is no error) from the file of
  // `opening` while that file is the one open. Once it was replaced, nothing
  // changes and no error is given: the record stays in its own file, to be
  // sent again from there. With no file open: KvStoreNotOpened.
  asio::awaitable<Result<void>> remove_from(std::string key, std::uint64_t opening);

 private:
  KvSlot kv_;
  // Counted under kv_'s lock.
  std::uint64_t openings_ = 0;
  // The login the open file belongs to; under kv_'s lock.
  std::shared_ptr<UserLogin> login_;
};

}  // namespace vlim
