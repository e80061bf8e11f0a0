// Property: every content kind reads back exactly what it writes, for
// generated values with awkward texts (quotes, backslashes, control
// characters, multi-byte characters) and extreme numbers. The kinds that are
// only received are written by the test in the form the server uses.

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "common/json/json_writer.h"
#include "engine/src/vmsp/message/content/block_message.h"
#include "engine/src/vmsp/message/content/burn_notice_message.h"
#include "engine/src/vmsp/message/content/chatroom/chatroom_messages.h"
#include "engine/src/vmsp/message/content/command_message.h"
#include "engine/src/vmsp/message/content/delivered_message.h"
#include "engine/src/vmsp/message/content/file_message.h"
#include "engine/src/vmsp/message/content/gif_message.h"
#include "engine/src/vmsp/message/content/hqvc_message.h"
#include "engine/src/vmsp/message/content/image_message.h"
#include "engine/src/vmsp/message/content/info_ntf_message.h"
#include "engine/src/vmsp/message/content/lbs_message.h"
#include "engine/src/vmsp/message/content/log_cmd_message.h"
#include "engine/src/vmsp/message/content/read_receipt_message.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/content/reference_message.h"
#include "engine/src/vmsp/message/content/rich_content_message.h"
#include "engine/src/vmsp/message/content/sight_message.h"
#include "engine/src/vmsp/message/content/sync_read_status_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/content/typing_status_message.h"
#include "engine/src/vmsp/message/content/voice_message.h"

namespace vlim {
namespace {

// Values drawn for each kind. The seeds are fixed, so a failure comes back on the next run of the
// same build.
constexpr int kValuesPerKind = 300;

// Source of the generated values. All draws come from one engine, so the values depend on the
// order of calls: adding, removing or moving a draw in a maker changes what follows it.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  bool coin() { return pick(2) == 0; }
  // Gives an index from 0 to n - 1, so pick(3) yields 0, 1 or 2. n must be at least 1, because 0 -
  // 1 wraps round to the largest size.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  // T must be one of the standard integer types from short upwards, because
  // uniform_int_distribution is not defined for character-sized types.
  template <class T>
  T integer() {
    // Edges often, anything otherwise.
    switch (pick(4)) {
      // Three of four draws give a limit or a small number, since a plain uniform draw over 64
      // bits would hardly ever hit one. For unsigned types the minimum is 0.
      case 0: return std::numeric_limits<T>::min();
      case 1: return std::numeric_limits<T>::max();
      case 2: return static_cast<T>(pick(3));
      default:
        return std::uniform_int_distribution<T>(std::numeric_limits<T>::min(),
                                                std::numeric_limits<T>::max())(rng_);
    }
  }

  // Gives finite numbers only, because JSON has no form for infinity or NaN and writing one is
  // refused.
  double real() {
    switch (pick(4)) {
      // A whole number held as a double, which must come back as equal after it is written. Every
      // 32-bit integer fits a double exactly, so the cast loses nothing.
      case 0: return static_cast<double>(integer<std::int32_t>());
      // The smallest positive double and, below, the most negative finite one test that the
      // written digits are enough to restore the exact value.
      case 1: return std::numeric_limits<double>::denorm_min();
      case 2: return -std::numeric_limits<double>::max();
      default: return std::uniform_real_distribution<double>(-180, 180)(rng_);
    }
  }

  // Joins 0 to 7 pieces. Each piece is a complete UTF-8 sequence, so any mix is valid UTF-8 and
  // can be written. Cutting a multi-byte piece in two would make the encoding fail.
  std::string text() {
    static const char* const kPieces[] = {"a",  "Z",  "0",    " ",    "\"",   "\\",  "/",
                                          "\n", "\t", "\x01", "\x1f", "\x7f", "é",   "中",
                                          "😀",  "{",  "]",    ":",    ",",    "null"};
    std::string out;
    const std::size_t n = pick(8);
    for (std::size_t i = 0; i < n; ++i) out += kPieces[pick(std::size(kPieces))];
    return out;
  }
  // Absent and present but empty are both possible results, and a round trip has to keep them
  // apart.
  std::optional<std::string> maybe_text() { return coin() ? std::optional(text()) : std::nullopt; }
  // Gives 0 to 3 texts. Empty and repeated entries can occur, so a reader that dropped or merged
  // them would be caught.
  std::vector<std::string> texts() {
    std::vector<std::string> out(pick(4));
    for (auto& t : out) t = text();
    return out;
  }

  // Always present: a content read without base keys has an empty base part.
  std::optional<BaseInfo> base(bool with_extra = true) {
    BaseInfo b;
    // User and mention parts are drawn independently, so a value may have both, one or neither.
    if (coin()) {
      UserInfo u;
      u.id = text();
      u.name = text();
      u.portrait_url = maybe_text();
      u.portrait_url_uri = maybe_text();
      u.portrait_url_icon = maybe_text();
      u.alias = maybe_text();
      u.extra = maybe_text();
      if (coin()) u.join_time = integer<std::int64_t>();
      b.user_info = u;
    }
    if (coin()) {
      MentionedInfo m;
      m.kind = coin() ? MentionedType::ALL : MentionedType::PART;
      m.user_list = texts();
      m.notification = text();
      b.mentioned_info = m;
    }
    // A kind with its own "extra" key passes false here. Otherwise the base part and the kind
    // would both claim that key and the value could not come back equal.
    if (with_extra) b.base_extra = maybe_text();
    // The full 32-bit range is drawn, negative numbers included, so the reader must not clamp the
    // duration.
    if (coin()) b.burn_duration = integer<std::int32_t>();
    return b;
  }

  nlohmann::json json_value(int depth = 0) {
    // Beyond depth 2 just the first five cases remain, which are plain values. Arrays and objects
    // can thus appear at depths 0, 1 and 2, and the recursion ends at depth 3.
    switch (pick(depth > 2 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return coin();
      case 2: return integer<std::int64_t>();
      case 3: return real();
      case 4: return text();
      case 5: {
        nlohmann::json a = nlohmann::json::array();
        // Adds 0 to 2 elements, each built one level deeper.
        for (std::size_t i = pick(3); i > 0; --i) a.push_back(json_value(depth + 1));
        return a;
      }
      default: {
        nlohmann::json o = nlohmann::json::object();
        // The same key can be drawn twice. The later value then replaces the earlier one, so an
        // object may have fewer members than draws.
        for (std::size_t i = pick(3); i > 0; --i) o[text()] = json_value(depth + 1);
        return o;
      }
    }
  }

 private:
  // The engine's sequence is fixed by the standard, but the distributions are not. Another
  // standard library may therefore draw other values from the same seed.
  std::mt19937 rng_;
};

// decode(encode(x)) == x for `kValuesPerKind` generated values.
template <class Kind, class Make>
void expect_round_trip(Make make) {
  // Each kind gets a generator of its own from the same seed, so adding or changing one kind does
  // not shift the values of the others.
  Gen gen(20201231);
  for (int i = 0; i < kValuesPerKind; ++i) {
    const Kind value = make(gen);
    const auto text = value.encode();
    // An ASSERT leaves just this function, so a failing kind stops at its first bad value and the
    // test goes on with its next kind. It also guards the dereference that follows.
    ASSERT_TRUE(text) << value.debug();
    const auto read = Kind::from_json(*text);
    ASSERT_TRUE(read) << *text;
    // The message shows the written text, then the value read, then the value expected, which
    // tells a writing fault from a reading one.
    ASSERT_EQ(*read, value) << *text << "\n" << read->debug() << "\n" << value.debug();
  }
}

// For the kinds that encode to nothing: read the server's form, written here.
template <class Kind, class Make, class Write>
void expect_reads_written_form(Make make, Write write) {
  Gen gen(19700101);
  for (int i = 0; i < kValuesPerKind; ++i) {
    const Kind value = make(gen);
    // The value's own encode gives nothing for these kinds, so the caller's write function
    // supplies the text. Its keys must match what from_json looks for.
    const std::string text = common::json::dump(write(value));
    const auto read = Kind::from_json(text);
    ASSERT_TRUE(read) << text;
    ASSERT_EQ(*read, value) << text << "\n" << read->debug() << "\n" << value.debug();
    // Reading must not make the kind writable: encode still succeeds, with an empty text.
    EXPECT_EQ(read->encode(), "");
  }
}

// A chatroom member event with one of `event_kinds` event types; the base
// part only for kinds that read it.
template <class Kind>
Kind member_event_value(Gen& g, std::size_t event_kinds, bool with_base) {
  Kind m;
  // Without a base the field stays absent, and the equality check then demands that reading leaves
  // it absent too.
  if (with_base) m.base_info = g.base(/*with_extra=*/false);
  m.room_id = g.text();
  // The cast turns 0 to event_kinds - 1 into the kind's own enum, so that range must match numbers
  // the reader keeps. decltype lets one helper serve events with different enum types.
  m.event_type = static_cast<decltype(m.event_type)>(g.pick(event_kinds));
  m.duration_time = g.integer<std::int64_t>();
  m.operate_time = g.integer<std::int64_t>();
  m.user_id_vec = g.texts();
  m.extra = g.text();
  return m;
}

TEST(RoundTripTest, TextLikeKinds) {
  // The maker sets the fields and expect_round_trip does the rest. A field added to a message is
  // not covered until its maker sets it too.
  expect_round_trip<TextMessage>([](Gen& g) {
    TextMessage m;
    m.base_info = g.base();
    m.content = g.text();
    return m;
  });
  expect_round_trip<ReferenceMessage>([](Gen& g) {
    ReferenceMessage m;
    m.base_info = g.base();
    m.content = g.text();
    m.refer_msg_user_id = g.text();
    m.refer_obj_name = g.text();
    // A null quote is left out because it reads back as no quote at all. Storing a JSON null here
    // would make the value differ from what is read.
    if (auto v = g.json_value(); !v.is_null()) m.refer_msg = v;
    m.refer_msg_uid = g.text();
    return m;
  });
  expect_round_trip<RichContentMessage>([](Gen& g) {
    RichContentMessage m;
    m.base_info = g.base();
    m.title = g.text();
    m.content = g.text();
    m.image_url = g.text();
    m.url = g.text();
    return m;
  });
  expect_round_trip<LocationMessage>([](Gen& g) {
    LocationMessage m;
    m.base_info = g.base();
    // Both coordinates take any finite double, far outside real degrees, so the reader must not
    // check their range.
    m.longitude = g.real();
    m.latitude = g.real();
    m.poi = g.text();
    m.base64 = g.text();
    // Numbers outside the known location types are drawn as well. They must survive with their
    // number and not collapse into one unknown type.
    m.location_type = LocationType::from_number(g.integer<std::int16_t>());
    return m;
  });
  expect_round_trip<InformationNtfMessage>([](Gen& g) {
    InformationNtfMessage m;
    m.base_info = g.base();
    m.message = g.text();
    return m;
  });
  // The kind cannot be deduced from the generator argument, so it has to be named through the call
  // operator. That is why the two uses below wrap this in small lambdas of their own.
  const auto command = []<class Kind>(Gen& g) {
    Kind m;
    m.base_info = g.base();
    m.name = g.text();
    m.data = g.text();
    return m;
  };
  expect_round_trip<CommandMessage>(
      [&](Gen& g) { return command.template operator()<CommandMessage>(g); });
  expect_round_trip<CommandNtfMessage>(
      [&](Gen& g) { return command.template operator()<CommandNtfMessage>(g); });
}

TEST(RoundTripTest, RecallKinds) {
  expect_round_trip<RecallCommandMessage>([](Gen& g) {
    // The command's own "extra" takes the key: the base part has none.
    RecallCommandMessage m;
    m.base_info = g.base(/*with_extra=*/false);
    // Draws the conversation type numbers 0 to 13. from_i32 turns them into types, which must then
    // be written as the same number.
    m.conv_type = ConversationType::from_i32(static_cast<std::int32_t>(g.pick(14)));
    m.target_id = g.text();
    m.channel_id = g.text();
    m.msg_uid = g.text();
    // A 64-bit time at its limits would lose digits if it passed through a double on the way, so
    // the equality check would notice.
    m.sent_time = g.integer<std::int64_t>();
    m.is_admin = g.coin();
    m.is_delete = g.coin();
    m.is_disable_push = g.coin();
    m.extra = g.text();
    return m;
  });
  expect_round_trip<RecallNotificationMessage>([](Gen& g) {
    RecallNotificationMessage m;
    // This kind has no "extra" of its own, so unlike the command above it takes the base part with
    // its extra text.
    m.base_info = g.base();
    m.operator_id = g.text();
    m.recall_time = g.integer<std::int64_t>();
    m.original_object_name = g.text();
    m.recall_content = g.text();
    m.original_content = g.text();
    m.action_time = g.integer<std::int64_t>();
    m.is_admin = g.coin();
    m.is_deleted = g.coin();
    return m;
  });
}

TEST(RoundTripTest, ReceiptAndStateKinds) {
  // No base part is set here. The type is drawn independently of the time and the uid, so a
  // receipt of type Time may lack its time and must still come back unchanged.
  expect_round_trip<ReadReceiptMessage>([](Gen& g) {
    ReadReceiptMessage m;
    if (g.coin()) m.last_message_send_time = g.integer<std::int64_t>();
    m.last_message_uid = g.maybe_text();
    m.last_message_type = g.coin() ? ReadReceiptMessageType::Time : ReadReceiptMessageType::Uid;
    return m;
  });
  expect_round_trip<ReadReceiptRequestV1Message>([](Gen& g) {
    auto m = ReadReceiptRequestV1Message::new_(g.text());
    // The factory takes just the uid text, so the base part is added afterwards.
    m.base_info = g.base();
    return m;
  });
  expect_round_trip<ReadReceiptResponseV1Message>([](Gen& g) {
    // Draws 0 to 4 pairs, so a response without any pair is covered as well. Texts can repeat, so
    // two pairs may share a value.
    std::vector<SendReadReceiptResponseMessageData> pairs(g.pick(5));
    for (auto& p : pairs) p = {g.text(), g.text()};
    auto m = ReadReceiptResponseV1Message::from_pairs(pairs);
    m.base_info = g.base();
    return m;
  });
  expect_round_trip<GroupReadReceiptV2Message>([](Gen& g) {
    GroupReadReceiptV2Message m;
    m.base_info = g.base();
    m.msg_uid = g.text();
    // Counts up to 4294967295 must survive, so they cannot pass through a signed 32-bit number.
    // The read count may exceed the total, which is not checked.
    m.read_count = g.integer<std::uint32_t>();
    m.total_count = g.integer<std::uint32_t>();
    return m;
  });
  expect_round_trip<SyncReadStatusMessage>([](Gen& g) {
    SyncReadStatusMessage m;
    m.base_info = g.base();
    m.last_message_send_time = g.integer<std::int64_t>();
    return m;
  });
  expect_round_trip<TypingStatusMessage>([](Gen& g) {
    TypingStatusMessage m;
    m.base_info = g.base();
    m.object_name = g.text();
    return m;
  });
  expect_round_trip<BurnNoticeMessage>([](Gen& g) {
    BurnNoticeMessage m;
    m.base_info = g.base();
    m.burn_message_uid_vec = g.texts();
    return m;
  });
  expect_round_trip<BlockMessage>([](Gen& g) {
    BlockMessage m;
    m.base_info = g.base();
    m.block_msg_uid = g.text();
    // The picks cover the numbers 0 to 3 here and 0 to 2 for the source. Each must be one that the
    // reader gives back as it is, or the comparison fails.
    m.msg_block_type = static_cast<MessageBlockType>(g.pick(4));
    m.source_type = static_cast<MessageBlockSourceType>(g.pick(3));
    m.source_content = g.text();
    return m;
  });
  // This kind is generated without a base part, so its fields are all the test compares.
  expect_round_trip<LogCmdMessage>([](Gen& g) {
    LogCmdMessage m;
    m.log_id = g.text();
    m.start_time = g.integer<std::int64_t>();
    m.end_time = g.integer<std::int64_t>();
    m.platform = g.text();
    m.uri = g.text();
    return m;
  });
}

TEST(RoundTripTest, MediaKinds) {
  expect_round_trip<VoiceMessage>([](Gen& g) {
    VoiceMessage m;
    m.base_info = g.base();
    // The field gets the usual awkward text and not valid base64, so writing and reading must
    // treat it as plain text and not decode it.
    m.base64 = g.text();
    m.duration = g.integer<std::uint32_t>();
    return m;
  });
  expect_round_trip<HQVoiceMessage>([](Gen& g) {
    HQVoiceMessage m;
    m.base_info = g.base();
    m.media_name = g.text();
    m.local_path = g.text();
    m.remote_url = g.text();
    m.duration = g.integer<std::uint32_t>();
    return m;
  });
  expect_round_trip<ImageMessage>([](Gen& g) {
    ImageMessage m;
    m.base_info = g.base();
    m.media_name = g.text();
    m.local_path = g.text();
    m.remote_url = g.text();
    // The thumbnail text is optional: absent and empty must stay different after reading.
    m.base64 = g.maybe_text();
    m.is_original = g.coin();
    return m;
  });
  expect_round_trip<GifMessage>([](Gen& g) {
    GifMessage m;
    m.base_info = g.base();
    m.media_name = g.text();
    m.local_path = g.text();
    m.remote_url = g.text();
    m.width = g.integer<std::uint32_t>();
    m.height = g.integer<std::uint32_t>();
    // The largest size is 18446744073709551615, above the signed 64-bit range, so it has to be
    // written and read as unsigned.
    m.size = g.integer<std::uint64_t>();
    return m;
  });
  expect_round_trip<SightMessage>([](Gen& g) {
    SightMessage m;
    m.base_info = g.base();
    m.media_name = g.text();
    m.local_path = g.text();
    m.remote_url = g.text();
    m.base64 = g.maybe_text();
    m.size = g.integer<std::uint64_t>();
    m.duration = g.integer<std::uint32_t>();
    m.is_original = g.coin();
    return m;
  });
  // The local path is among the compared fields of the media kinds, so it has to be part of the
  // written text and not just kept in memory.
  expect_round_trip<FileMessage>([](Gen& g) {
    FileMessage m;
    m.base_info = g.base();
    m.media_name = g.text();
    m.local_path = g.text();
    m.remote_url = g.text();
    m.file_type = g.text();
    m.size = g.integer<std::uint64_t>();
    return m;
  });
}

TEST(RoundTripTest, ReceivedOnlyKinds) {
  using nlohmann::ordered_json;
  expect_reads_written_form<DeliveredMessage>(
      [](Gen& g) {
        DeliveredMessage m;
        // Draws 0 to 3 entries. The empty list is a valid form and must read as an empty list, not
        // as an error.
        m.delivered_message_vec.resize(g.pick(4));
        for (auto& info : m.delivered_message_vec) {
          info = {g.text(), g.integer<std::int64_t>(), g.text(), g.text()};
        }
        return m;
      },
      [](const DeliveredMessage& m) {
        // The top level is an array here, not an object as in the other kinds. Starting from
        // array() makes an empty list come out as [] and not null.
        ordered_json out = ordered_json::array();
        for (const auto& i : m.delivered_message_vec) {
          // A braced list of name and value pairs becomes a JSON object, so each entry is one
          // object in the array.
          out.push_back({{"messageUId", i.message_uid},
                         {"time", i.time},
                         {"targetId", i.target_id},
                         {"objectName", i.object_name}});
        }
        return out;
      });
  expect_reads_written_form<ChatroomKVNoticeMessage>(
      [](Gen& g) {
        ChatroomKVNoticeMessage m;
        // The base part is all that this test sets and compares for the notice.
        m.base_info = g.base();
        return m;
      },
      [](const ChatroomKVNoticeMessage& m) {
        // A default JSON value is null, so the object is made explicitly. A base part with nothing
        // in it then still gives {}.
        ordered_json out = ordered_json::object();
        m.base_info->write_into(out);
        return out;
      });
  expect_reads_written_form<ChatroomMemberChangedMessage>(
      [](Gen& g) {
        ChatroomMemberChangedMessage m;
        m.member_action_vec.resize(g.pick(4));
        for (auto& a : m.member_action_vec) {
          // The action is 0 or 1, cast to the field's 16-bit type because a braced list does not
          // allow narrowing.
          a = {g.text(), static_cast<std::uint16_t>(g.pick(2))};
        }
        m.member_count = g.integer<std::uint64_t>();
        return m;
      },
      [](const ChatroomMemberChangedMessage& m) {
        ordered_json users = ordered_json::array();
        for (const auto& a : m.member_action_vec) {
          users.push_back({{"userId", a.member_id}, {"status", a.action_type}});
        }
        // The user array is built first and nested whole, so an empty member list is still
        // written, as "userList":[].
        return ordered_json{{"userList", users}, {"memberCount", m.member_count}};
      });
  // Serves both the banned and the blocked event, whose fields have the same names. The generic
  // parameter accepts either type.
  const auto member_event = [](const auto& m) {
    ordered_json out = ordered_json::object();
    // The banned event is generated without a base part, so the optional must be checked before it
    // is used.
    if (m.base_info) m.base_info->write_into(out);
    out["chatroomId"] = m.room_id;
    out["operateType"] = static_cast<int>(m.event_type);
    out["durationTime"] = m.duration_time;
    out["operateTime"] = m.operate_time;
    out["userList"] = m.user_id_vec;
    // The event's own extra goes under the key that a base part would use too, which is why the
    // values are made without a base extra.
    out["extra"] = m.extra;
    return out;
  };
  expect_reads_written_form<ChatroomMemberBannedMessage>(
      [](Gen& g) {  // its base part is never read
        // Eight event types, 0 to 7, are drawn for this kind and two for the blocked one below. A
        // new type needs the count raised here to be covered.
        return member_event_value<ChatroomMemberBannedMessage>(g, 8, /*with_base=*/false);
      },
      member_event);
  expect_reads_written_form<ChatroomMemberBlockedMessage>(
      [](Gen& g) {
        return member_event_value<ChatroomMemberBlockedMessage>(g, 2, /*with_base=*/true);
      },
      member_event);
  expect_reads_written_form<ChatroomMultiClientSyncMessage>(
      [](Gen& g) {
        ChatroomMultiClientSyncMessage m;
        m.base_info = g.base(/*with_extra=*/false);
        m.room_id = g.text();
        m.event_type = g.coin() ? ChatroomMultiClientSyncEventType::Join
                                : ChatroomMultiClientSyncEventType::Quit;
        // The reason is drawn for joins as well as quits, so the reader must take it from the text
        // whatever the event is.
        m.quit_type = g.coin() ? ChatroomMultiClientSyncQuitType::Kick
                               : ChatroomMultiClientSyncQuitType::Manual;
        m.operate_time = g.integer<std::int64_t>();
        m.extra = g.text();
        return m;
      },
      [](const ChatroomMultiClientSyncMessage& m) {
        ordered_json out = ordered_json::object();
        // The base part is dereferenced without a check, which holds because the maker above fills
        // it from base(), and that returns a value each time.
        m.base_info->write_into(out);
        out["chatroomId"] = m.room_id;
        out["status"] = static_cast<int>(m.event_type);
        out["reason"] = static_cast<int>(m.quit_type);
        out["time"] = m.operate_time;
        out["extra"] = m.extra;
        return out;
      });
}

}  // namespace
}  // namespace vlim
