#pragma once
// The user database's tables and the two embedded migration sets that build
// them: the current set, which creates and extends today's schema, and the
// legacy set, which upgrades a database left by the older library generation.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sql/migration.h"

namespace vlim {

// Table names as every statement writes them.
inline constexpr std::string_view kTableConversation = "vlt_conversation";
inline constexpr std::string_view kTableMessage = "vlt_message";
inline constexpr std::string_view kTableUser = "vlt_user";
inline constexpr std::string_view kTableNotifyLevel = "vlt_notify_level";
inline constexpr std::string_view kTableSetting = "vlt_setting";
inline constexpr std::string_view kTableSettingVersion = "vlt_setting_version";
inline constexpr std::string_view kTableStatus = "vlt_status";
inline constexpr std::string_view kTableStatusVersion = "vlt_status_version";
inline constexpr std::string_view kTableMessageDirectedUsers = "vlt_message_directed_users";
inline constexpr std::string_view kTableMessageTmp = "vlt_message_tmp";

// One embedded migration. The recorded version is the name up to its first
// "_", with "-" removed ("230809_init" records "230809"). The revert script
// is kept with its migration but never run.
struct UserDbMigration {
  std::string_view name;
  std::string_view up;
  std::string_view down;
};

// "230809_init" → "230809".
[[nodiscard]] std::string migration_version(std::string_view name);

// Both sets as the migration runner takes them.
struct UserDbMigrations {
  std::vector<common::sql::Migration> legacy;
  std::vector<common::sql::Migration> current;

  // Runner form of `set`: versions from names, forward scripts.
  [[nodiscard]] static std::vector<common::sql::Migration> of(std::span<const UserDbMigration> set);
};

// The five migrations of the current schema, in version order.
[[nodiscard]] std::span<const UserDbMigration> current_schema_migrations();

// The 28 migrations that upgrade a file of the older library generation, in
// version order; the last one leaves user_version 9999.
[[nodiscard]] std::span<const UserDbMigration> legacy_schema_migrations();

// The sets every user database is opened with.
[[nodiscard]] const UserDbMigrations& user_db_migrations();

}  // namespace vlim
