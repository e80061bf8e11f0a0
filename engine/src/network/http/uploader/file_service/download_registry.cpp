/*
 * Keeps the control senders of running downloads in one map under a mutex. A registration gets a
 * fresh ticket, which remove needs to take that entry out again; operate and take_all also take
 * entries out, so a later remove with the old ticket changes nothing. Senders leave the map before
 * they are used or dropped, so that whatever a send or a closing channel sets off runs without the
 * lock.
 */
#include "engine/src/network/http/uploader/file_service/download_registry.h"

#include <optional>
#include <utility>

namespace vlim {

Result<DownloadRegistry::Ticket> DownloadRegistry::try_register(std::string unique_id,
                                                                ControlSender sender) {
  std::lock_guard lock(mu_);
  if (entries_.contains(unique_id)) return std::unexpected(EngineError::DownloadRequestExist);
  const Ticket ticket = next_ticket_++;
  entries_.emplace(std::move(unique_id), Entry{ticket, std::move(sender)});
  return ticket;
}

DownloadRegistry::Ticket DownloadRegistry::replace(std::string unique_id, ControlSender sender) {
  std::optional<Entry> replaced;  // dropped outside the lock
  // Declared after `replaced` and so destroyed before it: the mutex is free by the time the old
  // sender goes.
  std::lock_guard lock(mu_);
  const Ticket ticket = next_ticket_++;
  if (auto it = entries_.find(unique_id); it != entries_.end()) {
    replaced.emplace(std::move(it->second));
    it->second = Entry{ticket, std::move(sender)};
  } else {
    entries_.emplace(std::move(unique_id), Entry{ticket, std::move(sender)});
  }
  return ticket;
}

void DownloadRegistry::remove(std::string_view unique_id, Ticket ticket) {
  std::optional<Entry> removed;
  std::lock_guard lock(mu_);
  // If ticket 1 was replaced by ticket 2 under the same id, remove(id, 1) from the older task
  // leaves the newer entry alone.
  if (auto it = entries_.find(unique_id); it != entries_.end() && it->second.ticket == ticket) {
    removed.emplace(std::move(it->second));
    entries_.erase(it);
  }
}

bool DownloadRegistry::contains(std::string_view unique_id) const {
  std::lock_guard lock(mu_);
  return entries_.find(unique_id) != entries_.end();
}

Result<void> DownloadRegistry::operate(std::string_view unique_id, DownloadHandlerOperation op) {
  std::optional<Entry> taken;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(unique_id);
    if (it == entries_.end()) return std::unexpected(EngineError::DownloadTaskNotExist);
    taken.emplace(std::move(it->second));
    entries_.erase(it);
  }
  // The entry is already gone even when the send fails, so another operate on this id gets
  // DownloadTaskNotExist unless the id is registered again.
  if (!taken->sender.send(op)) return std::unexpected(EngineError::DownloadTaskNotExist);
  return {};
}

std::vector<std::string> DownloadRegistry::ids() const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(id);
  return out;
}

std::vector<DownloadRegistry::ControlSender> DownloadRegistry::take_all() {
  std::map<std::string, Entry, std::less<>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(entries_);
  }
  // From here on `taken` is local to this call, so the senders are moved out without the lock.
  std::vector<ControlSender> out;
  out.reserve(taken.size());
  for (auto& [id, entry] : taken) out.push_back(std::move(entry.sender));
  return out;
}

}  // namespace vlim
