#include "engine/src/status/text_reply.h"

#include "common/dev_log.h"

namespace vlim {

TextReply::TextReply(OneShotSender<std::string> sender, std::string_view target,
                     std::string_view late_record)
    : sender_(std::move(sender)), target_(target), late_record_(late_record) {}

TextReply::TextReply(TextReply&& other) noexcept
    : target_(other.target_), late_record_(other.late_record_) {
  std::lock_guard lock(other.mutex_);
  sender_ = std::move(other.sender_);
}

void TextReply::operator()(std::string text) {
  OneShotSender<std::string> sender;
  {
    std::lock_guard lock(mutex_);
    sender = std::move(sender_);
  }
  if (!sender.send(std::move(text)))
    common::dev_log::write(common::dev_log::Level::Error, target_, late_record_);
}

}  // namespace vlim
