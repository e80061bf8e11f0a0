// Read receipts through the engine handle: the private receipt and the
// group request and response sent as command messages, and the group
// receipts the server keeps; their checks in order, what goes on the wire,
// and the receipt state written to the stored messages.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/read_receipt_v2.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/vmsp/message/content/read_receipt_message.h"
#include "tests/message_api/message_api_support.h"
#include "tests/support/engine_fixture.h"

namespace vlim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Answer;
using test::CallRecorder;
using test::ReceivedFrame;
namespace frame_type = test::frame_type;

using Messages = std::vector<MessageBox>;

// The iterator range keeps zero bytes, so a serialized protobuf body holds its full length on the
// way into a server answer.
test::Bytes bytes_of(const std::string& text) {
  return test::Bytes(text.begin(), text.end());
}

// Each test starts with a connected user and a server that acknowledges publishes on three topics.
// The helpers turn the engine's callback calls into plain return values, so a test reads as a list
// of calls and expected errors.
class ReadReceiptApi : public test::EngineFixture {
 protected:
  void SetUp() override {
    // The answers are in place before the user connects. A test that needs a slow or silent server
    // calls on_publish again for the topic.
    for (const char* topic : {"ppMsgP", "pgMsgP", "pdMsgP"}) vmsp.on_publish(topic, Answer{});
    connect_user();
  }

  // The navigation data's group receipt version, as the server would give it.
  void set_version(std::optional<std::int64_t> version) {
    // The context and the version go in as parameters because a coroutine keeps its parameters in
    // its own frame; captures would live in the lambda object, a temporary of this statement. The
    // wait in on_runtime means the new version is in force before the next engine call.
    test::on_runtime(*context(),
                     [](std::shared_ptr<EngineContext> e,
                        std::optional<std::int64_t> v) -> asio::awaitable<void> {
                       auto navi = co_await e->env().get_navi_data();
                       // After clear_navi there is nothing to change, so a default record is made.
                       // An empty `v` therefore means navigation data without a version, which the
                       // tests tell apart from no navigation data at all.
                       if (!navi) navi.emplace();
                       navi->group_read_receipt_version = v;
                       co_await e->env().set_navi_data(e->status_manager(), std::move(*navi));
                     }(context(), version));
  }
  // Removes the whole record, not just the version: calls that need it then answer NaviReqFailed
  // instead of GroupReadReceiptVersionNotSupport.
  void clear_navi() { test::on_runtime(*context(), context()->env().clear_navi_data()); }

  // Makes one engine call and waits for its first callback. T has to be a Result type, since a
  // call that is never answered is reported as an error value.
  template <class T, class Call>
  T outcome(Call call) {
    // The recorder is a reference obtained from the fixture, not a local, because the engine may
    // still hold the callback when this function returns.
    auto& got = outliving<CallRecorder<T>>();
    call(got.callback());
    auto first = got.first();
    // With no callback heard there is no value to return; EngineDropped stands in for it, so the
    // test fails on a comparison instead of reading an empty optional.
    if (!first) return T(std::unexpected(EngineError::EngineDropped));
    // Checked here, the thread rule covers every call made through this helper. It is an EXPECT
    // because an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(first->role, ThreadRole::CallbackPool);
    return first->value;
  }

  Result<MessageBox> private_receipt(ConversationType type, std::int64_t time) {
    return outcome<Result<MessageBox>>([&](auto cb) {
      engine().send_read_receipt_message(type, "peer", "", time, std::move(cb));
    });
  }
  // The uid is moved out of the captured variable inside the lambda, which works because `outcome`
  // invokes the lambda exactly once. The helpers below depend on the same thing.
  Result<void> request(std::string uid) {
    return outcome<Result<void>>(
        [&](auto cb) { engine().send_read_receipt_request(std::move(uid), std::move(cb)); });
  }
  Result<Messages> response(ConversationType type,
                            std::vector<SendReadReceiptResponseMessageData> list) {
    return outcome<Result<Messages>>([&](auto cb) {
      engine().send_read_receipt_response(type, "group-1", "", std::move(list), std::move(cb));
    });
  }
  Result<Messages> response_v2(ConversationType type, std::vector<std::string> uids) {
    return outcome<Result<Messages>>([&](auto cb) {
      engine().send_read_receipt_response_v2(type, "group-1", "", std::move(uids), std::move(cb));
    });
  }
  Result<ReadReceiptV2Readers> readers(std::string uid,
                                       ConversationType type = ConversationType::Group) {
    return outcome<Result<ReadReceiptV2Readers>>([&](auto cb) {
      engine().get_read_receipt_v2_readers(type, "group-1", "", std::move(uid), std::move(cb));
    });
  }

  // Matches on frame type as well as topic and keeps the order of the server's record. The tests
  // treat the result as a running total: a count of 1 that stays 1 after a refused call shows that
  // the refusal sent nothing.
  std::vector<ReceivedFrame> sent(std::uint8_t type, std::string_view topic) {
    std::vector<ReceivedFrame> out;
    for (auto& f : vmsp.frames()) {
      if (f.type == type && f.topic == topic) out.push_back(std::move(f));
    }
    return out;
  }
  // A body that does not parse marks the test as failed but is still returned, so the checks after
  // it run on whatever was read.
  template <class Pb>
  static Pb body_of(const ReceivedFrame& frame) {
    Pb body;
    EXPECT_TRUE(body.ParseFromArray(frame.body.data(), static_cast<int>(frame.body.size())));
    return body;
  }

  // Stores a message in "group-1", whatever the type, and optionally writes a receipt state over
  // it. The returned copy comes from the insert, before that state is written, so read the message
  // again by uid to see its receipt.
  MessageBox stored(std::string uid, ConversationType type = ConversationType::Group,
                    MessageDirection direction = MessageDirection::Send,
                    std::optional<std::string> receipt_json = std::nullopt) {
    auto m = test::uid_message(*context(), type, "group-1", uid, direction);
    auto kept = test::store(*context(), std::move(m));
    if (receipt_json) {
      // Takes JSON of either receipt shape. Text with readCount and totalCount is read back
      // through receipt_v2_json, text with isReceiptRequestMessage through receipt_json.
      EXPECT_TRUE(test::on_runtime(
          *context(), context()->db_agent().for_host_call().update_message_read_receipt_info(
                          std::move(uid), *receipt_json)));
    }
    return kept;
  }
  // Gives nullopt both for a message that is not stored and for one without a receipt. Callers
  // compare the exact JSON text, so the order of the fields matters.
  std::optional<std::string> receipt_json(const std::string& uid) {
    auto m = test::stored_by_uid(*context(), uid);
    if (!m || !m->read_receipt_info) return std::nullopt;
    return m->read_receipt_info->to_json_string();
  }
  std::optional<std::string> receipt_v2_json(const std::string& uid) {
    auto m = test::stored_by_uid(*context(), uid);
    if (!m || !m->read_receipt_info_v2) return std::nullopt;
    return m->read_receipt_info_v2->to_json_string();
  }
};

// The order shows in calls with more than one fault. Once disconnected, a group type with time 0
// still reports the type, and a private type with time 0 still reports the time; the closed link
// is reported when both arguments are good.
TEST_F(ReadReceiptApi, PrivateReceiptChecksTypeThenTimeThenLink) {
  EXPECT_EQ(private_receipt(ConversationType::Group, 5).error(),
            EngineError::InvalidArgumentConversationType);
  // Zero and a negative time are both refused; the encrypted call below shows that 1 is already
  // accepted.
  for (std::int64_t time : {0, -1}) {
    EXPECT_EQ(private_receipt(ConversationType::Private, time).error(),
              EngineError::InvalidArgumentTimestamp);
  }
  EXPECT_TRUE(private_receipt(ConversationType::Encrypted, 1).has_value());
  ASSERT_EQ(disconnect(), EngineError::Success);
  EXPECT_EQ(private_receipt(ConversationType::Group, 0).error(),
            EngineError::InvalidArgumentConversationType);
  EXPECT_EQ(private_receipt(ConversationType::Private, 0).error(),
            EngineError::InvalidArgumentTimestamp);
  EXPECT_EQ(private_receipt(ConversationType::Private, 1).error(), EngineError::ConnectionClosed);
}

TEST_F(ReadReceiptApi, PrivateReceiptSendsItsTimeAndStoresNothing) {
  const auto sent_message = private_receipt(ConversationType::Private, 1'699'999'999'000);
  ASSERT_TRUE(sent_message.has_value()) << sent_message.error().name();
  EXPECT_EQ(sent_message->effective_object_name(), "VL:ReadNtf");
  // A stored message gets a local id, so an id of 0 shows that no row was made for the receipt.
  EXPECT_EQ(sent_message->message_id, 0);
  const auto frames = sent(frame_type::kPublish, "ppMsgP");
  ASSERT_EQ(frames.size(), 1u);
  const auto body = body_of<pb::PbPostMessageRequest>(frames[0]);
  EXPECT_EQ(body.object_name(), "VL:ReadNtf");
  EXPECT_EQ(body.msg_content(), R"({"lastMessageSendTime":1699999999000,"type":1})");
  shut_down();
  const auto call = records("P-send_read_receipt_message-T");
  const auto result = records("P-send_read_receipt_message-R");
  ASSERT_EQ(call.size(), 1u);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(
      call[0].content,
      R"({"conv_type":"Private","target_id":"peer","channel_id":"","timestamp":1699999999000})");
  EXPECT_EQ(result[0].content, R"({"result":""})");
  // The shared trace id is what ties the result record to its call record.
  EXPECT_EQ(result[0].trace_id, call[0].trace_id);
}

// Together the cases fix the order: empty uid, link, navigation data, version, then the lookup of
// the message. "received" is wrong in its direction alone and "private" in its type alone, so the
// order between those two checks is left open.
TEST_F(ReadReceiptApi, RequestRefusalsInTheirOrder) {
  stored("received", ConversationType::Group, MessageDirection::Receive);
  stored("private", ConversationType::Private);
  EXPECT_EQ(request("unknown").error(), EngineError::InvalidArgumentMessageUid);
  EXPECT_EQ(request("received").error(), EngineError::InvalidArgumentMessageDirection);
  EXPECT_EQ(request("private").error(), EngineError::InvalidArgumentConversationType);
  for (std::int64_t refused : {1, 3}) {
    set_version(refused);
    // The uid is not stored either, so getting the version error shows that the version is checked
    // before the lookup.
    EXPECT_EQ(request("unknown").error(), EngineError::GroupReadReceiptVersionNotSupport);
  }
  clear_navi();
  EXPECT_EQ(request("unknown").error(), EngineError::NaviReqFailed);
  ASSERT_EQ(disconnect(), EngineError::Success);
  EXPECT_EQ(request("").error(), EngineError::InvalidArgumentMessageUid);
  // The navigation data was cleared before the disconnect, yet the link error is the one reported:
  // the link is checked first.
  EXPECT_EQ(request("unknown").error(), EngineError::ConnectionClosed);
  EXPECT_TRUE(sent(frame_type::kPublish, "pgMsgP").empty());
}

TEST_F(ReadReceiptApi, AcknowledgedRequestReplacesTheStoredState) {
  // The old state differs from the new one in every field, so a merge that kept hasRespond or the
  // reader u9 would show.
  stored("m1", ConversationType::Group, MessageDirection::Send,
         R"({"isReceiptRequestMessage":false,"hasRespond":true,"userIdList":{"u9":5}})");
  // Version 2 and a missing version both let the request through. The second pass starts from the
  // state the first one wrote, so the replacement itself is proved by the first pass.
  for (std::optional<std::int64_t> goes_on :
       {std::optional<std::int64_t>(2), std::optional<std::int64_t>()}) {
    set_version(goes_on);
    ASSERT_TRUE(request("m1").has_value());
    EXPECT_EQ(receipt_json("m1"),
              R"({"isReceiptRequestMessage":true,"hasRespond":false,"userIdList":{}})");
  }
  const auto frames = sent(frame_type::kPublish, "pgMsgP");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(body_of<pb::PbPostMessageRequest>(frames[0]).msg_content(), R"({"messageUId":"m1"})");
}

TEST_F(ReadReceiptApi, BlockingCallWaitsForTheRequestsJob) {
  stored("m1");
  // The delay keeps the request unacknowledged while the blocking call below is made; with an
  // instant answer the test could pass without any waiting.
  vmsp.on_publish("pgMsgP", Answer{.delay = 300ms});
  // Uses a recorder directly because `outcome` would wait for the callback, and the test has to go
  // on while the request is still pending.
  auto& got = outliving<CallRecorder<Result<void>>>();
  engine().send_read_receipt_request("m1", got.callback());
  // Queued behind the request's job, which waits for the acknowledgement.
  ASSERT_TRUE(engine().get_connection_status().has_value());
  // Read before the callback is waited for: the state must already be written when the blocking
  // call returns.
  EXPECT_EQ(receipt_json("m1"),
            R"({"isReceiptRequestMessage":true,"hasRespond":false,"userIdList":{}})");
  ASSERT_TRUE(got.first().has_value());
}

TEST_F(ReadReceiptApi, ResponseRefusalsAndItsDirectedAnswer) {
  EXPECT_EQ(response(ConversationType::Group, {}).error(), EngineError::InvalidArgumentMessageVec);
  // The list is empty here too, so the type error shows that the type is checked before the list.
  EXPECT_EQ(response(ConversationType::Private, {}).error(),
            EngineError::InvalidArgumentConversationType);
  set_version(3);
  EXPECT_EQ(response(ConversationType::Group, {{"u1", "m1"}}).error(),
            EngineError::GroupReadReceiptVersionNotSupport);
  EXPECT_TRUE(sent(frame_type::kPublish, "pgMsgP").empty());
  set_version(0);

  stored("m1", ConversationType::Group, MessageDirection::Receive);
  stored("m2", ConversationType::Group, MessageDirection::Receive);
  // The four pairs are grouped by user: u1 has m1 and m2, u2 has m1, u3 has m3. All three users go
  // on the wire, while the returned messages are limited to the stored m1 and m2.
  const auto answered =
      response(ConversationType::Group, {{"u1", "m1"}, {"u2", "m1"}, {"u1", "m2"}, {"u3", "m3"}});
  ASSERT_TRUE(answered.has_value()) << answered.error().name();
  std::set<std::string> uids;
  for (const auto& m : *answered) {
    uids.insert(m.message_uid);
    ASSERT_TRUE(m.read_receipt_info.has_value());
    EXPECT_EQ(m.read_receipt_info->to_json_string(),
              R"({"isReceiptRequestMessage":true,"hasRespond":true,"userIdList":{}})");
  }
  EXPECT_EQ(uids, (std::set<std::string>{"m1", "m2"}));  // m3 is not stored
  const auto frames = sent(frame_type::kPublish, "pgMsgP");
  ASSERT_EQ(frames.size(), 1u);
  const auto body = body_of<pb::PbPostMessageRequest>(frames[0]);
  EXPECT_EQ(body.object_name(), "VL:RRRspMsg");
  // Searches for this part alone, as the rest of the content is not fixed by the test.
  EXPECT_NE(
      body.msg_content().find(R"("receiptMessageDic":{"u1":["m1","m2"],"u2":["m1"],"u3":["m3"]})"),
      std::string::npos)
      << body.msg_content();
  // u1 appears in two pairs but is named once among the users the message is directed to.
  EXPECT_EQ(std::vector<std::string>(body.specified_users().begin(), body.specified_users().end()),
            (std::vector<std::string>{"u1", "u2", "u3"}));
}

TEST_F(ReadReceiptApi, RequestWhoseSendTimesOutLeavesTheStateAlone) {
  Timeouts t = test::fixture_timeouts();
  // A short request timeout keeps the silent server from holding up the test. Timeouts are handed
  // over when the engine is rebuilt, hence the second connect_user.
  t.request = 500ms;
  rebuild({.timeouts = t});
  vmsp.on_publish("pgMsgP", Answer{.silent = true});
  connect_user();
  // Not the state a request writes: the flag is false and u1 is present, so a write made before
  // the acknowledgement would be noticed.
  const std::string before =
      R"({"isReceiptRequestMessage":false,"hasRespond":false,"userIdList":{"u1":7}})";
  stored("m1", ConversationType::Group, MessageDirection::Send, before);
  EXPECT_EQ(request("m1").error(), EngineError::SocketRecvTimeout);
  EXPECT_EQ(receipt_json("m1"), before);
}

TEST_F(ReadReceiptApi, ServerKeptReceiptsNeedVersionOne) {
  EXPECT_EQ(response_v2(ConversationType::Discussion, {"m1"}).error(),
            EngineError::InvalidArgumentConversationType);
  EXPECT_EQ(readers("m1", ConversationType::Discussion).error(),
            EngineError::InvalidArgumentConversationType);
  EXPECT_EQ(response_v2(ConversationType::Group, {}).error(),
            EngineError::InvalidArgumentMessageUid);
  EXPECT_EQ(readers("").error(), EngineError::InvalidArgumentMessageUid);
  // A missing version, 0, 2 and 3 are all refused, unlike in the command message calls, where a
  // missing version and 2 let a request go on and 0 lets a response go on.
  for (std::optional<std::int64_t> refused :
       {std::optional<std::int64_t>(), std::optional<std::int64_t>(0),
        std::optional<std::int64_t>(2), std::optional<std::int64_t>(3)}) {
    set_version(refused);
    EXPECT_EQ(response_v2(ConversationType::Group, {"m1"}).error(),
              EngineError::GroupReadReceiptVersionNotSupport);
    EXPECT_EQ(readers("m1").error(), EngineError::GroupReadReceiptVersionNotSupport);
  }
  clear_navi();
  EXPECT_EQ(response_v2(ConversationType::Group, {"m1"}).error(), EngineError::NaviReqFailed);
  EXPECT_EQ(readers("m1").error(), EngineError::NaviReqFailed);
  EXPECT_TRUE(sent(frame_type::kQuery, "rrMsg").empty());
  EXPECT_TRUE(sent(frame_type::kQuery, "rrList").empty());
}

TEST_F(ReadReceiptApi, ServerKeptResponseMarksEachStoredMessageOnce) {
  set_version(1);
  vmsp.on_query("rrMsg", Answer{});
  // m1 starts with a state of the older shape and m2 with none; both must end with the same new
  // state.
  stored("m1", ConversationType::Group, MessageDirection::Receive,
         R"({"isReceiptRequestMessage":true,"hasRespond":false,"userIdList":{}})");
  stored("m2", ConversationType::Group, MessageDirection::Receive);
  // m1 is given twice and m3 is not stored. The query carries m1, m2 and m3 once each, and the
  // answer holds m1 and m2.
  const auto answered = response_v2(ConversationType::Group, {"m1", "m1", "m2", "m3"});
  ASSERT_TRUE(answered.has_value()) << answered.error().name();
  std::set<std::string> uids;
  for (const auto& m : *answered) uids.insert(m.message_uid);
  EXPECT_EQ(uids, (std::set<std::string>{"m1", "m2"}));
  for (const char* uid : {"m1", "m2"}) {
    EXPECT_EQ(receipt_v2_json(uid),
              R"({"hasRespond":true,"userIdList":{},"readCount":0,"totalCount":0})");
  }
  const auto frames = sent(frame_type::kQuery, "rrMsg");
  ASSERT_EQ(frames.size(), 1u);
  const auto body = body_of<pb::PbSendReadV2Request>(frames[0]);
  // A multiset ignores the order of the uids but still counts them, so a repeated m1 would fail
  // here.
  EXPECT_EQ(std::multiset<std::string>(body.msg_uid_list().begin(), body.msg_uid_list().end()),
            (std::multiset<std::string>{"m1", "m2", "m3"}));
  shut_down();
  // The logged size is 4, the length of the list as the caller gave it, although three uids were
  // sent.
  EXPECT_EQ(
      contents("P-send_read_receipt_response_v2-T"),
      std::vector<std::string>{
          R"({"conv_type":"Group","target_id":"group-1","channel_id":"","message_vec_size":4})"});
}

TEST_F(ReadReceiptApi, EmptyUidsAreNeitherSentNorReadBack) {
  stored("m1", ConversationType::Group, MessageDirection::Receive);
  // Messages without a server uid, in other conversations.
  for (const char* target : {"group-2", "peer"}) {
    // These rows have an empty uid, so a lookup that let an empty uid through could match them.
    // The target is compared as a std::string because comparing two char pointers would compare
    // addresses.
    auto m = test::uid_message(
        *context(),
        target == std::string("peer") ? ConversationType::Private : ConversationType::Group, target,
        "", MessageDirection::Receive, "u9");
    test::store(*context(), std::move(m));
  }
  // A failed ASSERT leaves this lambda, not the test, so the checks after the call still run.
  const auto only_m1 = [](const Result<Messages>& got) {
    ASSERT_TRUE(got.has_value()) << got.error().name();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().message_uid, "m1");
    EXPECT_EQ(got->front().target_id, "group-1");
  };

  // u2 has nothing but an empty uid, so the user drops out of both the dictionary and the directed
  // users, not just the uid.
  only_m1(response(ConversationType::Group, {{"u1", "m1"}, {"u2", ""}}));
  const auto published = sent(frame_type::kPublish, "pgMsgP");
  ASSERT_EQ(published.size(), 1u);
  const auto body = body_of<pb::PbPostMessageRequest>(published[0]);
  EXPECT_NE(body.msg_content().find(R"("receiptMessageDic":{"u1":["m1"]})"), std::string::npos)
      << body.msg_content();
  EXPECT_EQ(std::vector<std::string>(body.specified_users().begin(), body.specified_users().end()),
            (std::vector<std::string>{"u1"}));

  set_version(1);
  vmsp.on_query("rrMsg", Answer{});
  only_m1(response_v2(ConversationType::Group, {"m1", ""}));
  const auto queried = sent(frame_type::kQuery, "rrMsg");
  ASSERT_EQ(queried.size(), 1u);
  const auto v2 = body_of<pb::PbSendReadV2Request>(queried[0]);
  EXPECT_EQ(std::vector<std::string>(v2.msg_uid_list().begin(), v2.msg_uid_list().end()),
            (std::vector<std::string>{"m1"}));

  // Nothing but empty uids is an empty list.
  EXPECT_EQ(response(ConversationType::Group, {{"u2", ""}}).error(),
            EngineError::InvalidArgumentMessageVec);
  EXPECT_EQ(response_v2(ConversationType::Group, {""}).error(),
            EngineError::InvalidArgumentMessageUid);
  // Still the one publish and one query from above: the two refused calls sent nothing.
  EXPECT_EQ(sent(frame_type::kPublish, "pgMsgP").size(), 1u);
  EXPECT_EQ(sent(frame_type::kQuery, "rrMsg").size(), 1u);
}

// Builds the server's answer to a readers query. Without a total the field stays unset, which is
// different from setting it to 0.
pb::PbGetReadV2ReadersResponse readers_answer(
    std::optional<int> total, std::vector<std::pair<std::string, std::int64_t>> list) {
  pb::PbGetReadV2ReadersResponse body;
  if (total) body.set_total_count(*total);
  for (const auto& [user, time] : list) {
    // The new entry belongs to `body`; the pointer is for filling it in and must not be deleted.
    auto* r = body.add_reader_info_vec();
    r->set_user_id(user);
    r->set_read_time(time);
  }
  return body;
}

TEST_F(ReadReceiptApi, ReadersAreHandedOnAndKept) {
  set_version(1);
  stored("m1");
  vmsp.on_query(
      "rrList",
      Answer{.body = bytes_of(readers_answer(5, {{"u1", 100}, {"u2", 200}}).SerializeAsString())});
  const auto got = readers("m1");
  ASSERT_TRUE(got.has_value()) << got.error().name();
  EXPECT_EQ(got->total_count, 5);
  ASSERT_EQ(got->readers.size(), 2u);
  EXPECT_EQ(got->readers[0].user_id, "u1");
  EXPECT_EQ(got->readers[0].read_time, 100);
  EXPECT_EQ(got->readers[1].user_id, "u2");
  // The stored state takes the readers and the total from the answer, and readCount is 2 for the
  // two readers listed, not the total of 5.
  EXPECT_EQ(
      receipt_v2_json("m1"),
      R"({"hasRespond":false,"userIdList":{"u1":100,"u2":200},"readCount":2,"totalCount":5})");

  vmsp.on_query(
      "rrList",
      Answer{.body = bytes_of(readers_answer(std::nullopt, {{"u3", 300}}).SerializeAsString())});
  // An answer that leaves the total out is handed on as 0, not as an error and not as the 5 kept
  // from the first answer.
  EXPECT_EQ(readers("m1")->total_count, 0);
}

TEST_F(ReadReceiptApi, ReadersAnswerWithoutReadersFallsBackToTheStoredState) {
  set_version(1);
  stored("m1", ConversationType::Group, MessageDirection::Send,
         R"({"hasRespond":false,"userIdList":{"u1":100},"readCount":1,"totalCount":3})");
  // The server's total of 5 differs from the stored 3 on purpose, so the result shows which source
  // was used. For m1 both the readers and the total come from the stored state; the message that
  // is not stored has none, so it gets the server's 5 and no readers.
  vmsp.on_query("rrList", Answer{.body = bytes_of(readers_answer(5, {}).SerializeAsString())});
  const auto kept = readers("m1");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->total_count, 3);
  ASSERT_EQ(kept->readers.size(), 1u);
  EXPECT_EQ(kept->readers[0].user_id, "u1");
  EXPECT_EQ(kept->readers[0].read_time, 100);
  const auto unknown = readers("not-stored");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->readers.empty());
  EXPECT_EQ(unknown->total_count, 5);
}

TEST_F(ReadReceiptApi, ReadersRefusedOrUnreadableChangeNothing) {
  set_version(1);
  // A total of 1 makes this state different from an empty one, so a reset by either failed call
  // would show in the comparison at the end.
  const std::string before = R"({"hasRespond":false,"userIdList":{},"readCount":0,"totalCount":1})";
  stored("m1", ConversationType::Group, MessageDirection::Send, before);
  vmsp.on_query("rrList", Answer{.status = 20605});
  EXPECT_FALSE(readers("m1").has_value());
  vmsp.on_query("rrList", Answer{.body = test::Bytes{0x08}});  // a cut varint
  // An answer that cannot be parsed is reported as an error of its own and is not taken for an
  // empty list of readers, which would fall back to the stored state.
  EXPECT_EQ(readers("m1").error(), EngineError::NetDataParserFailed);
  EXPECT_EQ(receipt_v2_json("m1"), before);
}

}  // namespace
}  // namespace vlim
