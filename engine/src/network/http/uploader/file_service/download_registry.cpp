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
  if (!taken->sender.send(op)) return std::unexpected(EngineError::DownloadTaskNotExist);
  return {};
}

}  // namespace vlim
