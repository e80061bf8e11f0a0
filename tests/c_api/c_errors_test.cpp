// The C codes against the engine's table of error codes: the header can
// neither miss an engine code nor hold one the engine does not know, and
// engine results reach the host with their own number.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "common/dev_log.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_def/engine_error_table.h"
#include "engine/src/ffi/c_only_errors.h"
#include "engine/src/ffi/ffi_c_bridge.h"
#include "tests/support/child_process.h"
#include "tests/support/dev_log_recorder.h"
#include "vlim.h"

namespace vlim::ffi {
namespace {

// Every engine code but InternalError has its C value with the same name
// and number (a missing name fails the build, a wrong number the assertion);
// InternalError, which has no C value, is compared with its own number. The
// C-only codes are checked the same way.
#define VlimEngineError_InternalError 32002
#define VLIM_X(name, code) static_assert(VlimEngineError_##name == (code), #name);
VLIM_ENGINE_ERROR_TABLE(VLIM_X)
VLIM_C_ONLY_ERROR_TABLE(VLIM_X)
#undef VLIM_X
#undef VlimEngineError_InternalError

std::map<std::string, std::int32_t> header_values() {
  std::ifstream in(VLIM_HEADER_PATH);
  std::stringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  const auto begin = header.find("typedef enum VlimEngineError {");
  const auto end = header.find("} VlimEngineError;");
  EXPECT_NE(begin, std::string::npos);
  EXPECT_NE(end, std::string::npos);
  const std::string body = header.substr(begin, end - begin);
  std::map<std::string, std::int32_t> values;
  const std::regex entry(R"(VlimEngineError_(\w+) = (\d+))");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), entry);
       it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(values.emplace((*it)[1].str(), std::stoi((*it)[2].str())).second) << (*it)[1];
  }
  return values;
}

TEST(CErrorCodes, HeaderHoldsEveryEngineCodeButInternalErrorAndTheCOnlyCodes) {
  std::map<std::string, std::int32_t> expected;
#define VLIM_X(name, code) expected.emplace(#name, code);
  VLIM_ENGINE_ERROR_TABLE(VLIM_X)
  VLIM_C_ONLY_ERROR_TABLE(VLIM_X)
#undef VLIM_X
  ASSERT_EQ(expected.erase("InternalError"), 1u);
  EXPECT_EQ(expected.size(), EngineError::kCount - 1 + 33);
  EXPECT_EQ(header_values(), expected);
}

TEST(CErrorCodes, COnlyCodesAreNoEngineCodes) {
#define VLIM_X(name, code) EXPECT_FALSE(EngineError::from_i64(code).has_value()) << #name;
  VLIM_C_ONLY_ERROR_TABLE(VLIM_X)
#undef VLIM_X
}

TEST(CErrorCodes, EngineResultsKeepTheirNumber) {
  auto& log = test::DevLogRecorder::install();
  struct Case {
    EngineError engine;
    std::int32_t c;
  };
  const Case cases[] = {
      {EngineError::Success, 0},
      {EngineError::NotSupportedYet, 99999},
      {EngineError::MessageNotRegistered, 34021},
      {EngineError::MsgSizeOutOfLimit, 30016},
      {EngineError::ZephonUnknownError, 41000},
  };
  for (const auto& c : cases) EXPECT_EQ(to_c_error(c.engine), c.c) << c.engine;
  EXPECT_TRUE(log.take().empty());
  for (const EngineError e : EngineError::all()) {
    if (e == EngineError::InternalError) continue;
    EXPECT_EQ(to_c_error(e), e.code()) << e;
    EXPECT_EQ(c_error_name(to_c_error(e)), e.name());
  }
  EXPECT_TRUE(log.take().empty());
}

TEST(CErrorCodes, InternalErrorBecomesNotSupportedYetWithARecord) {
  auto& log = test::DevLogRecorder::install();
  EXPECT_EQ(to_c_error(EngineError::InternalError), VlimEngineError_NotSupportedYet);
  const auto records = log.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 1);
  EXPECT_EQ(records[0].text, "meet unmatched EngineError: InternalError");
}

// With the developer log never set up the code is the same and nothing is
// written (run in a child process, where the stream was never installed).
TEST(CErrorCodes, InternalErrorWithTheDeveloperLogOff) {
  if (std::getenv("VLIM_C_ERRORS_CHILD") != nullptr) {
    ASSERT_FALSE(common::dev_log::enabled());
    EXPECT_EQ(to_c_error(EngineError::InternalError), VlimEngineError_NotSupportedYet);
    return;
  }
  const auto child =
      test::run_self("CErrorCodes.InternalErrorWithTheDeveloperLogOff", {"VLIM_C_ERRORS_CHILD=1"});
  EXPECT_EQ(child.exit_code, 0) << child.out;
}

TEST(CErrorCodes, NamesOfCodes) {
  EXPECT_EQ(c_error_name(34401), "InvalidArgumentEngineSync");
  EXPECT_EQ(c_error_name(36004), "InvalidArgumentRtcValue");
  EXPECT_EQ(c_error_name(34021), "MessageNotRegistered");
  EXPECT_EQ(c_error_name(0), "Success");
  EXPECT_EQ(c_error_name(32002), "");  // InternalError has no C value
  EXPECT_EQ(c_error_name(12345), "");
}

}  // namespace
}  // namespace vlim::ffi
