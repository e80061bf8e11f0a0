#pragma once
// The engine's running downloads, by unique id: each entry is the control
// channel of one download task, through which a pause or a cancel reaches it.
// One engine transfer at a time per unique id, since two would write the same
// partial, part and record files.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/network/http/uploader/file_service/download_operation.h"
#include "engine/src/platform/one_shot.h"

namespace vlim {

class DownloadRegistry {
 public:
  using ControlSender = OneShotSender<DownloadHandlerOperation>;
  // Names one registration, so that a task removes its own entry and never
  // one that a later download of the same id made.
  using Ticket = std::uint64_t;

  DownloadRegistry() = default;
  DownloadRegistry(const DownloadRegistry&) = delete;
  DownloadRegistry& operator=(const DownloadRegistry&) = delete;

  // Registers `sender` under `unique_id` unless the id is registered: the
  // check and the insertion are one step, so of two simultaneous starts the
  // second gets DownloadRequestExist.
  [[nodiscard]] Result<Ticket> try_register(std::string unique_id, ControlSender sender);
  // Registers `sender` in place of any entry under `unique_id`; the replaced
  // sender is dropped, which closes its download's channel.
  Ticket replace(std::string unique_id, ControlSender sender);
  // Removes the entry of registration `ticket`, if it is still there.
  void remove(std::string_view unique_id, Ticket ticket);
  [[nodiscard]] bool contains(std::string_view unique_id) const;
  // Removes the entry and hands `op` to its download: DownloadTaskNotExist
  // when there is none or its download no longer listens.
  [[nodiscard]] Result<void> operate(std::string_view unique_id, DownloadHandlerOperation op);
  // The registered ids, in order.
  [[nodiscard]] std::vector<std::string> ids() const;
  // Removes every entry and hands their senders over, for the caller to use
  // once the lock is released.
  [[nodiscard]] std::vector<ControlSender> take_all();

 private:
  struct Entry {
    Ticket ticket;
    ControlSender sender;
  };

  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  Ticket next_ticket_ = 1;
};

}  // namespace vlim
