#pragma once
// A reply callable handed to the host with a question (searchable words of a
// message, a compressed short video): it delivers one text to the waiting
// engine task, from any thread, once. A reply that arrives after the engine
// stopped waiting, or a second reply, is discarded with an error record (or
// the reply's own late action).

#include <mutex>
#include <string>
#include <string_view>

#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

class TextReply {
 public:
  // `late_record` is the developer record written (at error level, under
  // `target`) when a reply finds no one waiting.
  TextReply(OneShotSender<std::string> sender, std::string_view target,
            std::string_view late_record);
  // `on_late` runs, once, when the first reply finds no one waiting. It is
  // released after the first reply, or with the reply when none comes, so
  // what it holds is never kept longer than the reply is needed.
  TextReply(OneShotSender<std::string> sender, UniqueFunction<void()> on_late);
  TextReply(TextReply&& other) noexcept;
  TextReply& operator=(TextReply&&) = delete;

  void operator()(std::string text);

 private:
  std::mutex mutex_;
  OneShotSender<std::string> sender_;
  UniqueFunction<void()> on_late_;
  std::string_view target_;
  std::string_view late_record_;
};

}  // namespace vlim
