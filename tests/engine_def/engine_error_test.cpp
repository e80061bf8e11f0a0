#include "engine/src/engine_def/engine_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>

namespace vlim {
namespace {

TEST(EngineError, EveryCodeLooksUpToItsVariantAndPrintsItsName) {
  struct Row {
    std::string_view name;
    std::int32_t code;
    EngineError variant;
  };
  const Row rows[] = {
#define VLIM_X(name_, code_) {#name_, code_, EngineError::name_},
      VLIM_ENGINE_ERROR_TABLE(VLIM_X)
#undef VLIM_X
  };
  ASSERT_EQ(std::size(rows), 217u);
  for (const Row& row : rows) {
    const auto found = EngineError::from_i64(row.code);
    ASSERT_TRUE(found.has_value()) << row.name;
    EXPECT_EQ(*found, row.variant) << row.name;
    EXPECT_EQ(found->code(), row.code);
    EXPECT_EQ(found->name(), row.name);
    EXPECT_EQ(fmt::format("{}", *found), row.name);
  }

  ASSERT_EQ(EngineError::all().size(), 217u);
  std::set<std::string_view> names;
  std::set<std::int32_t> codes;
  for (EngineError e : EngineError::all()) {
    names.insert(e.name());
    codes.insert(e.code());
  }
  EXPECT_EQ(names.size(), 217u);
  EXPECT_EQ(codes.size(), 217u);
}

TEST(EngineError, CodesThatOtherComponentsRelyOn) {
  const std::pair<EngineError, std::int32_t> cases[] = {
      {EngineError::Success, 0},
      {EngineError::ConnectionClosed, 30001},
      {EngineError::ConnectionCancel, 31016},
      {EngineError::ConnectTokenExpired, 31020},
      {EngineError::KvStoreNotOpened, 31510},
      {EngineError::JsonParserFailed, 31610},
      {EngineError::ConnectRefused, 32061},
      {EngineError::ConnectionTimeout, 34006},
      {EngineError::DatabaseThreadError, 34316},
      {EngineError::EngineDropped, 34400},
      {EngineError::CallExpiredError, 40131},
      {EngineError::ZephonNoCompensationData, 41200},
      {EngineError::NotSupportedYet, 99999},
  };
  for (const auto& [error, code] : cases) EXPECT_EQ(error.code(), code) << error;
}

TEST(EngineError, FromI64Edges) {
  const struct {
    std::int64_t number;
    std::optional<EngineError> expected;
  } cases[] = {
      {0, EngineError::Success},
      {99999, EngineError::NotSupportedYet},
      {100000, std::nullopt},
      {-1, std::nullopt},
      {34002 + (std::int64_t{1} << 32), std::nullopt},  // low 32 bits are a code
      {34005, std::nullopt},                            // between two codes
      {INT64_MIN, std::nullopt},
      {INT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EngineError::from_i64(c.number), c.expected) << c.number;
  }
}

TEST(EngineError, DisplayHonoursFormatOptionsDebugDoesNot) {
  const EngineError e = EngineError::Success;
  EXPECT_EQ(fmt::format("{:>10}", e), "   Success");
  EXPECT_EQ(fmt::format("{:*<10.4}", e), "Succ******");
  EXPECT_EQ(fmt::format("{:^11}", EngineError::Success), "  Success  ");
  EXPECT_EQ(e.debug(), "Success");
  std::ostringstream os;
  os << EngineError::ConnectionClosed;
  EXPECT_EQ(os.str(), "ConnectionClosed");
}

}  // namespace
}  // namespace vlim
