/*
 * Carries one host answer to the task waiting on the one-shot receiver: the first call takes the
 * sender out for good, and a failed send leads to the late action or the error record.
 */
#include "engine/src/status/text_reply.h"

#include "common/dev_log.h"

namespace vlim {

TextReply::TextReply(OneShotSender<std::string> sender, std::string_view target,
                     std::string_view late_record)
    : sender_(std::move(sender)), target_(target), late_record_(late_record) {}

TextReply::TextReply(OneShotSender<std::string> sender, UniqueFunction<void()> on_late)
    : sender_(std::move(sender)), on_late_(std::move(on_late)) {}

TextReply::TextReply(TextReply&& other) noexcept
    : target_(other.target_), late_record_(other.late_record_) {
  std::lock_guard lock(other.mutex_);
  sender_ = std::move(other.sender_);
  on_late_ = std::move(other.on_late_);
}

void TextReply::operator()(std::string text) {
  OneShotSender<std::string> sender;
  UniqueFunction<void()> on_late;
  {
    // Only the take-out is locked, so of two simultaneous calls one gets the live sender, and
    // on_late may call this reply again without deadlock.
    std::lock_guard lock(mutex_);
    sender = std::move(sender_);
    on_late = std::move(on_late_);
  }
  if (sender.send(std::move(text))) return;
  if (on_late) {
    on_late();
  } else if (!late_record_.empty()) {
    common::dev_log::write(common::dev_log::Level::Error, target_, late_record_);
  }
}

}  // namespace vlim
