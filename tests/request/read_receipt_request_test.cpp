// Group read receipts against the strict test server with the user's
// encrypted database: the state an answered receipt writes, byte for byte,
// and what a readers answer stores and reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "logger/src/log/log_info.h"
#include "tests/request/message_peer_util.h"
#include "tests/wire/wire_bytes.h"

namespace vlim::test {
namespace {

constexpr std::string_view kAnswered =
    R"({"hasRespond":true,"userIdList":{},"readCount":0,"totalCount":0})";
constexpr std::string_view kEarlierReaders =
    R"({"hasRespond":false,"userIdList":{"x":5},"readCount":1,"totalCount":3})";

// A received message of the group "grp".
MessageBox group_message(std::string uid) {
  MessageBox m = text_of(std::move(uid), 10);
  m.conv_type = ConversationType::Group;
  m.target_id = "grp";
  return m;
}

std::vector<std::string> sorted_uids(const Messages& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.message_uid);
  std::ranges::sort(out);
  return out;
}

class ReadReceipts : public ::testing::Test {
 protected:
  // Stores the messages of `uids`, those of `with_earlier_readers` with
  // readers from before.
  void store(std::vector<std::string> uids, std::vector<std::string> with_earlier_readers) {
    Messages messages;
    for (auto& uid : uids) messages.push_back(group_message(uid));
    peer.store(std::move(messages));
    for (auto& uid : with_earlier_readers) {
      ASSERT_TRUE(
          peer.run(peer.fx.engine->db_agent().for_host_call().update_message_read_receipt_info(
              uid, std::string(kEarlierReaders))));
    }
  }

  MessagePeer peer;
};

// An accepted receipt replaces the state of every listed stored message,
// earlier readers and counts included, and hands back the stored messages;
// a refused one writes nothing.
TEST_F(ReadReceipts, AnsweredReceiptOverwritesTheState) {
  store({"g1", "g2", "g3"}, {"g1", "g3"});
  peer.fx.server.on_query("rrMsg", [](const ReceivedFrame& frame) {
    const auto body = read_body<pb::PbSendReadV2Request>(frame);
    return body.msg_uid_list_size() > 0 && body.msg_uid_list(0) == "g3" ? Answer{.status = 20607}
                                                                        : Answer{};
  });
  Outcomes<Messages> sent;
  peer.send(peer.builder().build_send_read_v2("grp", "", {"g1", "g2", "missing"},
                                              sent.callback("answered")));
  peer.send(peer.builder().build_send_read_v2("grp", "", {"g3"}, sent.callback("refused")));
  peer.send(peer.builder().build_send_read_v2("grp", "", {}, sent.callback("empty")));

  const auto answered = sent.wait_for("answered");
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ(sorted_uids(**answered), (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(peer.raw_receipt("g1"), std::string(kAnswered));
  EXPECT_EQ(peer.raw_receipt("g2"), std::string(kAnswered));

  const auto refused = sent.wait_for("refused");
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), EngineError::RequestOverFrequency);
  EXPECT_EQ(peer.raw_receipt("g3"), std::string(kEarlierReaders));
  const auto empty = sent.wait_for("empty");
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
  EXPECT_EQ(sent.total(), 3u);

  const auto frames = peer.frames("rrMsg");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].target_id, "grp");
  EXPECT_EQ(decode_raw(frames[0].body), "1: \"g1\"\n1: \"g2\"\n1: \"missing\"\n2: \"\"\n");
  EXPECT_TRUE(peer.fx.server.no_errors());
}

pb::PbReadV2ReaderInfo reader(std::string user, std::int64_t time) {
  pb::PbReadV2ReaderInfo r;
  r.set_user_id(std::move(user));
  r.set_read_time(time);
  return r;
}

Answer readers_answer(std::optional<std::int32_t> total, std::vector<pb::PbReadV2ReaderInfo> list) {
  pb::PbGetReadV2ReadersResponse answer;
  if (total) answer.set_total_count(*total);
  for (auto& r : list) *answer.add_reader_info_vec() = std::move(r);
  return Answer{.body = body_of(answer)};
}

// Readers in the answer are stored and reported as the server listed them
// (a user listed twice keeps the later time but counts twice; an absent
// total is 0); an answer without readers reports the stored state (none
// stored: no readers of 0) and writes nothing, or the answer's total when
// the message is not stored; an answer that does not decode reports
// NetDataParserFailed and stores nothing.
TEST_F(ReadReceipts, ReadersAnswers) {
  store({"listed", "kept", "plain", "bad", "negative"}, {"kept", "bad"});
  const std::map<std::string, Answer> answers = {
      {"listed", readers_answer(5, {reader("u1", 100), reader("u2", 200), reader("u1", 300)})},
      {"kept", readers_answer(9, {})},
      {"plain", readers_answer(8, {})},
      {"not stored", readers_answer(std::nullopt, {reader("u3", 7)})},
      {"missing", readers_answer(6, {})},
      {"negative", readers_answer(-4, {reader("u4", 9)})},
      {"negative, not stored", readers_answer(-1, {})},
      {"bad", Answer{.body = {0x12, 0x09, 0x08}}},
      {"refused", Answer{.status = 20607}},
  };
  peer.fx.server.on_query("rrList", [answers](const ReceivedFrame& frame) {
    return answers.at(read_body<pb::PbGetReadV2ReadersRequest>(frame).msg_uid());
  });

  using Readers = std::vector<ReadReceiptV2ReaderInfo>;
  const struct {
    std::string uid;
    Result<ReadReceiptV2Readers> expected;
    std::optional<std::string> stored_after;  // the JSON read back, when stored
  } cases[] = {
      {"listed", ReadReceiptV2Readers{Readers{{"u1", 100}, {"u2", 200}, {"u1", 300}}, 5},
       R"({"hasRespond":false,"userIdList":{"u1":300,"u2":200},"readCount":3,"totalCount":5})"},
      {"kept", ReadReceiptV2Readers{Readers{{"x", 5}}, 3}, std::string(kEarlierReaders)},
      {"plain", ReadReceiptV2Readers{Readers{}, 0}, std::nullopt},
      {"not stored", ReadReceiptV2Readers{Readers{{"u3", 7}}, 0}, std::nullopt},
      {"missing", ReadReceiptV2Readers{Readers{}, 6}, std::nullopt},
      // A count below 0 is read as 0 (not as some four billion once stored).
      {"negative", ReadReceiptV2Readers{Readers{{"u4", 9}}, 0},
       R"({"hasRespond":false,"userIdList":{"u4":9},"readCount":1,"totalCount":0})"},
      {"negative, not stored", ReadReceiptV2Readers{Readers{}, 0}, std::nullopt},
      {"bad", std::unexpected(EngineError::NetDataParserFailed), std::string(kEarlierReaders)},
      {"refused", std::unexpected(EngineError::RequestOverFrequency), std::nullopt},
  };
  Outcomes<ReadReceiptV2Readers> got;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    peer.send(peer.builder().build_get_read_v2_readers("grp", "", c.uid, got.callback(c.uid)));
    EXPECT_TRUE(got.got_once(c.uid, c.expected));
    const auto stored = peer.stored(c.uid);
    const auto state = stored ? stored->read_receipt_info_v2 : std::nullopt;
    EXPECT_EQ(state, c.stored_after ? ReadReceiptInfoV2::from_option_string(*c.stored_after)
                                    : std::nullopt);
  }
  // Nothing rewrote a state it only reported.
  EXPECT_EQ(peer.raw_receipt("kept"), std::string(kEarlierReaders));
  // Each negative count is warned of.
  ASSERT_TRUE(peer.fx.logs->wait_for("P-get_read_receipt_v2_readers-S",
                                     R"("msg_uid":"negative, not stored")"));
  std::vector<std::string> warnings;
  for (const auto& r : peer.fx.logs->all()) {
    if (r.tag == "P-get_read_receipt_v2_readers-S" && r.level == logging::kLevelWarn) {
      warnings.push_back(r.content);
    }
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          R"({"negative_total_count":-4,"msg_uid":"negative"})",
                          R"({"negative_total_count":-1,"msg_uid":"negative, not stored"})"}));

  const auto frames = peer.frames("rrList");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].target_id, "grp");
  EXPECT_EQ(decode_raw(frames[0].body), "1: \"listed\"\n2: \"\"\n");
  EXPECT_TRUE(peer.fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
