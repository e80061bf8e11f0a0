// Public-service accounts from the wire record to the stored row and on to
// the API record, with the strict reading of their JSON document.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/public_service/public_service_info.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"
#include "engine/src/vmsp/request/public_service/pull_public_service.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

using Item = PublicServiceMenuItem;

PublicServiceMenuItemType type(std::uint64_t n) {
  return PublicServiceMenuItemType::from_number(n).value();
}

// The account record of a stored row of category 7 with `document`.
class PublicServiceRecords : public ::testing::Test {
 protected:
  PublicServiceRecords() {
    EXPECT_TRUE(rt.run(t.engine->db_agent().try_open(t.engine, t.app_folder().string(), "me")));
  }
  ~PublicServiceRecords() override { rt.run(t.engine->db_agent().close()); }

  PublicServiceInfo stored(TableUser row) {
    const std::string id = row.target_id;
    EXPECT_TRUE(
        rt.run(t.engine->db_agent().for_host_call().insert_public_services({std::move(row)})));
    auto read = rt.run(t.engine->db_agent().for_host_call().get_public_service(id)).value();
    EXPECT_TRUE(read);
    return PublicServiceInfo::from(std::move(read).value());
  }
  PublicServiceInfo with_document(std::optional<std::string> document) {
    TableUser row;
    row.target_id = "ps" + std::to_string(++accounts);
    row.conv_type = 7;
    row.user_name = "News";
    row.portrait_url = "https://p.example/n.png";
    row.update_time = 1234;
    row.user_settings = std::move(document);
    return stored(std::move(row));
  }

  // Before the engine: its pool's jobs report to the runtime when they end.
  testing::Runtime rt{2};
  test::TestUserDb t{{.encrypted = false}};
  int accounts = 0;
};

// The row's own fields, whatever the document gave.
void expect_row_fields(const PublicServiceInfo& info) {
  EXPECT_TRUE(info.id.starts_with("ps"));
  EXPECT_EQ(info.conv_type, ConversationType::AppPublicService);
  EXPECT_EQ(info.name, "News");
  EXPECT_EQ(info.portrait, "https://p.example/n.png");
  EXPECT_EQ(info.update_time, 1234);
}

void expect_defaults(const PublicServiceInfo& info) {
  EXPECT_EQ(info.introduction, "");
  EXPECT_FALSE(info.follow);
  EXPECT_TRUE(info.menu.empty());
  EXPECT_FALSE(info.is_global);
}

TEST_F(PublicServiceRecords, ValidDocumentsInEitherForm) {
  const std::vector<Item> nested{
      Item{"1", "Home", "https://h", type(0), {Item{"1.1", "Sub", "u", type(2), {}}}},
      Item{"2", "Two", "", type(1), {}}};
  struct Case {
    const char* document;
    std::string introduction;
    bool follow;
    std::vector<Item> menu;
    bool is_global;
  };
  const Case cases[] = {
      {R"({"introduction":"a","follow":true,"menu":[],"isGlobal":false})", "a", true, {}, false},
      {R"(["a", true, [], false])", "a", true, {}, false},
      // Any order, unknown members at both levels skipped, entries in both
      // forms, whitespace around the value.
      {R"( {"isGlobal":true,"x":{"deep":[1,null]},"menu":[
            {"children":[["1.1","Sub","u",2,[]]],"type":0,"url":"https://h","id":"1",
             "name":"Home","extra":null},
            ["2","Two","",1,[]]],
          "follow":false,"introduction":"i"} )",
       "i", false, nested, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const auto info = with_document(c.document);
    expect_row_fields(info);
    EXPECT_EQ(info.introduction, c.introduction);
    EXPECT_EQ(info.follow, c.follow);
    EXPECT_EQ(info.menu, c.menu);
    EXPECT_EQ(info.is_global, c.is_global);
  }
}

TEST_F(PublicServiceRecords, AnyFaultGivesTheFourDefaults) {
  const char* const documents[] = {
      R"({"introduction":"a","follow":true,"menu":[]})",                     // no isGlobal
      R"({"introduction":"a","follow":1,"menu":[],"isGlobal":false})",       // flag as a number
      R"({"introduction":"a","follow":"true","menu":[],"isGlobal":false})",  // flag as a text
      R"({"introduction":null,"follow":true,"menu":[],"isGlobal":false})",   // null text
      R"({"introduction":"a","follow":true,"menu":{},"isGlobal":false})",    // menu not an array
      R"({"introduction":"a","follow":true,"follow":true,"menu":[],"isGlobal":false})",
      R"({"introduction":"a","x":1,"x":2,"follow":true,"menu":[],"isGlobal":false})",
      R"(["a", true, []])",
      R"(["a", true, [], false, 0])",
      R"({"introduction":"a","follow":true,"isGlobal":false,"menu":[
          {"id":"1","name":"n","url":"u","type":0,"children":[
            {"id":"2","name":"n","url":"u","type":3,"children":[]}]}]})",  // type 3 in a child
      R"({"introduction":"a","follow":true,"isGlobal":false,"menu":[
          {"id":"1","name":"n","url":"u","type":0}]})",                    // no children
      R"({"introduction":"a","follow":true,"isGlobal":false,"menu":[
          {"id":"1","id":"1","name":"n","url":"u","type":0,"children":[]}]})",
      R"({"introduction":"a","follow":true,"isGlobal":false,"menu":[["1","n","u",-1,[]]]})",
      R"({"introduction":"a","follow":true,"isGlobal":false,"menu":[["1","n","u",1.0,[]]]})",
      R"({"introduction":"a","follow":true,"isGlobal":false,"menu":[["1","n","u","1",[]]]})",
      R"({"introduction":"a","follow":true,"isGlobal":false,"menu":["1"]})",
      R"({"introduction":"a","follow":true,"menu":[],"isGlobal":false} {})",  // two values
      R"({"introduction":"a","follow":true,"menu":[],"isGlobal":false)",      // cut short
      "\"a\"",
      "",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    const auto info = with_document(document);
    expect_row_fields(info);
    expect_defaults(info);
  }
}

TEST_F(PublicServiceRecords, RowWithoutDocumentNameOrPortrait) {
  TableUser row;
  row.target_id = "bare";
  row.conv_type = 7;
  const auto info = stored(std::move(row));
  EXPECT_EQ(info.id, "bare");
  EXPECT_EQ(info.conv_type, ConversationType::AppPublicService);
  EXPECT_EQ(info.name, "");
  EXPECT_EQ(info.portrait, "");
  EXPECT_EQ(info.update_time, 0);
  expect_defaults(info);
}

// A menu nested down to the reader's depth limit is read; one nested
// deeper counts as invalid, with no harm to the stack.
TEST_F(PublicServiceRecords, MenuNestingEndsAtTheReadersDepthLimit) {
  // The document object and the menu array are two levels; each entry adds
  // its object and its children array.
  const auto document = [](int entries) {
    std::string open, close;
    for (int i = 0; i < entries; ++i) {
      open += R"({"id":"e","name":"n","url":"u","type":1,"children":[)";
      close += "]}";
    }
    return R"({"introduction":"deep","follow":true,"isGlobal":true,"menu":[)" + open + close + "]}";
  };
  const auto info = with_document(document(63));  // 2 + 2 * 63 = 128 levels
  EXPECT_EQ(info.introduction, "deep");
  int depth = 0;
  for (const auto* level = &info.menu; !level->empty(); level = &level->front().children) {
    ++depth;
  }
  EXPECT_EQ(depth, 63);

  for (const int entries : {64, 100, 5000}) {
    SCOPED_TRACE(entries);
    expect_defaults(with_document(document(entries)));
  }
}

TEST(PublicServiceRow, WireRecordToRow) {
  struct Case {
    std::optional<std::string> conv_type;
    std::int32_t category;
  };
  const Case cases[] = {{"mc", 7}, {"MC", 8}, {"mcx", 8}, {"", 8}, {std::nullopt, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conv_type.value_or("(absent)"));
    pb::PbPullPublicServiceResponse answer;
    auto* info = answer.add_info_vec();
    info->set_id("a");
    info->set_name("A");
    info->set_time(5);
    if (c.conv_type) info->set_conv_type(*c.conv_type);
    const auto accounts = read_public_services(answer);
    ASSERT_EQ(accounts.size(), 1u);
    const TableUser row = public_service_row(accounts[0]);
    EXPECT_EQ(row.conv_type, c.category);
    EXPECT_EQ(row.target_id, "a");
    EXPECT_EQ(row.user_name, "A");
    EXPECT_EQ(row.update_time, 5);
    // Absent portrait and document: empty texts.
    EXPECT_EQ(row.portrait_url, "");
    EXPECT_EQ(row.user_settings, "");
    EXPECT_EQ(row.channel_id, "");
  }
}

}  // namespace
}  // namespace vlim
