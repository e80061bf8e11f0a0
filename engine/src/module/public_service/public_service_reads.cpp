/*
 * Reads public-service accounts from the local database and converts each row with
 * `PublicServiceInfo::from`. Both coroutines take the engine as a shared pointer by value, which
 * keeps it alive while they are suspended on the query, and hand a database error on unchanged.
 */
#include "engine/src/module/public_service/public_service_reads.h"

#include <utility>

#include "common/dev_log.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/param_checker/param_checker.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/error_record.h"

namespace vlim::public_service {

namespace {
constexpr std::string_view kPublicServiceTarget = "vlim::module::public_service";
}  // namespace

boost::asio::awaitable<Result<std::vector<PublicServiceInfo>>> get_local_all_public_services(
    std::shared_ptr<EngineContext> engine) {
  auto rows = co_await engine->db_agent().for_host_call().get_all_public_services();
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<PublicServiceInfo> out;
  out.reserve(rows->size());
  // A row whose settings cannot be parsed still yields an entry, so the result has one record per
  // row, in the order of the query.
  for (auto& row : *rows) out.push_back(PublicServiceInfo::from(std::move(row)));
  co_return out;
}

boost::asio::awaitable<Result<std::optional<PublicServiceInfo>>> get_local_public_service(
    std::shared_ptr<EngineContext> engine, std::string target_id) {
  // Same bounds as in `check_common_params`, applied before the database is touched: 64 bytes
  // pass, 65 do not.
  if (target_id.empty() || target_id.size() > param_checker::kMaxTargetIdLen) {
    common::dev_log::error(kPublicServiceTarget, "invalid 'target_id' length: {}",
                           target_id.size());
    co_return std::unexpected(
        record_error(kPublicServiceTarget, EngineError::InvalidArgumentTargetId));
  }
  auto row = co_await engine->db_agent().for_host_call().get_public_service(std::move(target_id));
  if (!row) co_return std::unexpected(row.error());
  // No matching row is a success holding an empty optional, distinct from the failed query above.
  if (!*row) co_return std::optional<PublicServiceInfo>{};
  co_return PublicServiceInfo::from(std::move(**row));
}

}  // namespace vlim::public_service
