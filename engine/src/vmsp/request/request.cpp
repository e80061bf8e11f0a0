/*
 * Keeps a request tied to the first login bound to it and tells whether that login ended.
 */
#include "engine/src/vmsp/request/request.h"

#include "engine/src/store/user_login.h"

namespace vlim {

Request::~Request() = default;

void Request::bind_login(std::shared_ptr<UserLogin> login) {
  if (!login_) login_ = std::move(login);
}

bool Request::of_ended_login() const {
  return login_ && login_->has_ended();
}

}  // namespace vlim
