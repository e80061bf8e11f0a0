#pragma once
// What a send leaves with its login until its preparation begins: should
// the logout end it before then, the logout stores it FAILED as the host
// gave it (DbAgent::store_unprepared), so that cutting the send short never
// drops what the user typed or picked; the send then tells its caller.

#include <string>
#include <vector>

#include "engine/src/platform/one_shot.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

struct UnpreparedSend {
  // As the host gave it, with what the send's prologue filled in (sender,
  // client uid, send time); a local id of 1 or more names the stored
  // message sent again.
  MessageBox message;
  // The users a directed group message goes to.
  std::vector<std::string> directed_users;
  // The message as stored: FAILED, with its row's id (0 when it has none).
  // Dropped unsent when nothing could be written for it.
  OneShotSender<MessageBox> written;
};

}  // namespace vlim
