#pragma once
// A reply callable handed to the host with a question (searchable words of a
// message, a compressed short video): it delivers one text to the waiting
// engine task, from any thread, once. A reply that arrives after the engine
// stopped waiting, or a second reply, is discarded with an error record.

#include <mutex>
#include <string>
#include <string_view>

#include "engine/src/platform/one_shot.h"

namespace vlim {

class TextReply {
 public:
  // `late_record` is the developer record written (at error level, under
  // `target`) when a reply finds no one waiting.
  TextReply(OneShotSender<std::string> sender, std::string_view target,
            std::string_view late_record);
  TextReply(TextReply&& other) noexcept;
  TextReply& operator=(TextReply&&) = delete;

  void operator()(std::string text);

 private:
  std::mutex mutex_;
  OneShotSender<std::string> sender_;
  std::string_view target_;
  std::string_view late_record_;
};

}  // namespace vlim
