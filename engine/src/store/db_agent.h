#pragma once
// The engine's entry to the user database: the database of the user whose
// login the server accepted, opened on the connect answer and closed on
// disconnect or when another user connects.
//
// So far it holds what the connect answer needs: the open, the close and the
// user id of the open database. Statements reach the database through the
// handle's own operations.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"

namespace vlim {

class EngineContext;

class DbAgent {
 public:
  DbAgent();
  ~DbAgent();
  DbAgent(const DbAgent&) = delete;
  DbAgent& operator=(const DbAgent&) = delete;

  // Opens the database of `user_id` in `app_folder`/`user_id` (keyed when the
  // configuration asks for encryption). Nothing happens when that user's
  // database is open already; another user's is replaced.
  boost::asio::awaitable<Result<void>> try_open(std::shared_ptr<EngineContext> engine,
                                                std::string app_folder, std::string user_id);
  // Closes the open database, waiting for statements in progress.
  boost::asio::awaitable<void> close();
  // The user of the open database, or none.
  boost::asio::awaitable<std::optional<std::string>> get_user_id();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vlim
