// Rewriting stored messages: content, expansion, extra text, whole rows
// written back, and read-receipt information by server uid.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/user_db_fixture.h"
#include "tests/user_db/user_db_rows.h"

namespace vlim {
namespace {

using test::count;
using test::exec;
using test::received_text;
using test::sent_text;
using test::stored_message;
using test::TestUserDb;

TEST(UserDbContent, ContentExpansionAndExtra) {
  TestUserDb t({.encrypted = false});
  DbSqlite& db = t.db();
  auto box = received_text("p", 10);
  // Mention marks are set here so that the case with a new object name has something to clear.
  box.mention_count = 1;
  box.mention_type = MentionedType::PART;
  const auto id = t.run(db.insert_message(box)).value();
  auto expected = test::row_of(box, id);

  // The first function performs the write and says whether it succeeded; the second applies the
  // same effect to the expected row.
  struct Case {
    const char* name;
    std::function<bool()> run;
    std::function<void(TableMessage&)> change;
  };
  // The order matters: the expected row is carried from case to case, so each comparison also
  // proves that the fields written earlier are still there. In the first case the search text
  // "ignored" must not be stored, because the object name is empty.
  const std::vector<Case> cases = {
      {"content only without an object name",
       [&] { return t.run(db.set_message_content(id, "{\"a\":1}", "", "ignored")).has_value(); },
       [](TableMessage& r) { r.content = "{\"a\":1}"; }},
      {"a new kind clears the mention marks and replaces the search text, even with none",
       [&] { return t.run(db.set_message_content(id, "{}", "VL:RcNtf", "")).has_value(); },
       [](TableMessage& r) {
         r.content = "{}";
         r.object_name = "VL:RcNtf";
         r.is_mention = false;
         r.mention_type = 0;
         r.search_content = "";
       }},
      {"expansion",
       [&] { return t.run(db.update_message_expansion(id, true, R"({"k":{"v":"x"}})")) == id; },
       [](TableMessage& r) {
         r.ext_support = 1;
         r.ext_msg = R"({"k":{"v":"x"}})";
       }},
      {"an empty extra is stored empty",
       [&] { return t.run(db.set_message_extra(id, "")).has_value(); },
       [](TableMessage& r) { r.extra = ""; }},
      {"a long extra is stored whole",
       [&] { return t.run(db.set_message_extra(id, std::string(5000, 'e'))).has_value(); },
       [](TableMessage& r) { r.extra = std::string(5000, 'e'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.run());
    c.change(expected);
    EXPECT_EQ(stored_message(db, id), expected);
  }
  // A message that is not stored is no error.
  EXPECT_EQ(t.run(db.update_message_expansion(999'999, false, "")), 999'999);
  // Success from these setters therefore does not tell a caller that a row was changed.
  EXPECT_TRUE(t.run(db.set_message_extra(999'999, "x")));
  EXPECT_TRUE(t.run(db.set_message_content(999'999, "x", "", "")));
}

TEST(UserDbContent, WholeRowsWrittenBackByClientId) {
  TestUserDb t({.encrypted = false});
  DbSqlite& db = t.db();
  auto box = sent_text("p", 10);
  const auto first = t.run(db.insert_message(box)).value();
  // Inserting the same box again gives a second row with the same client id, which is what lets
  // one write reach two rows below.
  const auto twin = t.run(db.insert_message(box)).value();
  auto other = sent_text("p", 20);
  const auto other_id = t.run(db.insert_message(other)).value();
  // Receipt information is put in directly, as the write-back has to leave that column alone.
  exec(db, "UPDATE vlt_message SET extra_column4 = 'receipt'");

  // The box names the first row's id, yet the twin is expected to change too: rows are matched by
  // client id, not by row id.
  box.message_id = first;
  box.extra = "downloaded";
  auto status = test::flagged_message("p", MessageFlag::Status, 1);
  status.message_id = 77;
  auto none = test::flagged_message("p", MessageFlag::None, 1);
  // The reverse check: the row id is right but the client id is not the stored one, so the extra
  // text must not arrive.
  auto wrong_cuid = other;
  wrong_cuid.message_id = other_id;
  wrong_cuid.message_cuid = 5;
  wrong_cuid.extra = "not written";
  // Messages to be passed over stand before and after the valid one, so skipping must neither end
  // the loop early nor fail the call.
  ASSERT_TRUE(t.run(db.update_messages({status, box, none, wrong_cuid})));

  // Both rows must equal the box apart from their own id and the receipt column, which the box
  // does not supply.
  for (const auto id : {first, twin}) {
    auto expected = test::row_of(box, id);
    expected.read_receipt_info = "receipt";
    EXPECT_EQ(stored_message(db, id), expected);
  }
  EXPECT_EQ(stored_message(db, other_id)->extra, "");
  // The skipped message is reported by its id in the log and not through the result, which is
  // still a success.
  EXPECT_TRUE(t.logs().wait_for("P-db_mapper-S", "update_messages: skip message, msg_id: 77"));
  EXPECT_TRUE(t.run(db.update_messages({})));
}

TEST(UserDbContent, ReadReceiptInformation) {
  TestUserDb t({.encrypted = false});
  DbSqlite& db = t.db();
  // Two rows share U1, one has U2 and two have no uid, so the updates below can be checked for
  // reaching every matching row and for sparing those without a uid.
  for (const char* uid : {"U1", "U1", "U2", "", ""}) {
    (void)t.run(db.insert_message(sent_text("p", 1, uid))).value();
  }
  // Reads the receipt column of the rows with this uid, oldest row first, straight from the table.
  // The column names are the stored ones: extra_column5 holds the uid and extra_column4 the
  // receipt information.
  const auto receipts = [&](const std::string& uid) {
    return test::on_pool(db, [&](common::sql::Connection& c) {
      return c
          .query_all<std::string>(
              "SELECT extra_column4 FROM vlt_message WHERE extra_column5 "
              "= ? ORDER BY id",
              uid)
          .value();
    });
  };
  using V = std::vector<std::string>;
  ASSERT_TRUE(t.run(db.update_message_read_receipt_info("U1", "{\"r\":1}")));
  EXPECT_EQ(receipts("U1"), (V{"{\"r\":1}", "{\"r\":1}"}));
  // An empty uid names no message.
  ASSERT_TRUE(t.run(db.update_message_read_receipt_info("", "{\"r\":2}")));
  EXPECT_EQ(receipts(""), (V{"", ""}));

  ASSERT_TRUE(
      t.run(db.update_message_read_receipt_info_map({{"U1", "a"}, {"U2", "b"}, {"missing", "c"}})));
  // Values are replaced, not merged, and the uid without a message does not make the call fail.
  EXPECT_EQ(receipts("U1"), (V{"a", "a"}));
  EXPECT_EQ(receipts("U2"), V{"b"});
  ASSERT_TRUE(t.run(db.update_message_read_receipt_info_map({})));

  // One failing entry leaves the whole map unwritten.
  exec(db,
       "CREATE TRIGGER refuse BEFORE UPDATE OF extra_column4 ON vlt_message "
       "WHEN NEW.extra_column4 = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The entry for U1 is valid by itself. Its rows must still read "a" afterwards, whichever entry
  // is written first, because the map is written as one unit.
  EXPECT_FALSE(t.run(db.update_message_read_receipt_info_map({{"U1", "new"}, {"U2", "bad"}})));
  EXPECT_EQ(receipts("U1"), (V{"a", "a"}));
  EXPECT_EQ(count(db, "SELECT count(*) FROM vlt_message WHERE extra_column4 = 'new'"), 0);
}

}  // namespace
}  // namespace vlim
