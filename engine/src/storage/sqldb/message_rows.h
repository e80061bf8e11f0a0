#pragma once
// The rows a delete of stored messages takes, named as that delete names
// them, and what the delete took: the media rows among them, read in the
// delete's own transaction, so that what the engine keeps beside a row (a
// download's files) is found for every row that goes and for no other.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vlim::sqldb {

struct MessageRows {
  enum class Kind : std::uint8_t {
    Ids,           // the local ids `ids`, in any conversation
    Uids,          // the server uids `uids`, in any conversation
    Conversation,  // every message of the conversation
    SentUpTo,      // the conversation's messages sent at `bound` or before
    EmptyBefore,   // the conversation's messages below id `bound` whose content is empty
    Types,         // every message and conversation of the conversation types numbered `types`
  };
  Kind kind = Kind::Ids;
  // The conversation of the conversation kinds, and of Uids the one whose
  // counters and latest message follow: type number, target, channel.
  std::int32_t type = 0;
  std::string target_id;
  std::string channel_id;
  std::int64_t bound = 0;
  std::vector<std::int64_t> ids;
  std::vector<std::string> uids;
  std::vector<std::int32_t> types;

  // SentUpTo with a bound of 0 or less is the whole conversation, as the
  // history clean-up deletes it.
  [[nodiscard]] static MessageRows of_conversation(Kind kind, std::int32_t type,
                                                   std::string target_id, std::string channel_id,
                                                   std::int64_t bound = 0) {
    MessageRows r;
    r.kind = kind;
    r.type = type;
    r.target_id = std::move(target_id);
    r.channel_id = std::move(channel_id);
    r.bound = bound;
    return r;
  }
};

// A stored message whose kind has media: what names its download's files.
struct StoredMedia {
  std::int64_t id = 0;
  std::string object_name;
  std::string msg_uid;
};

// What a delete of MessageRows took.
struct DeletedRows {
  std::vector<StoredMedia> media;   // the rows of media kinds among them
  std::uint64_t conversations = 0;  // Types: the conversation rows removed
};

}  // namespace vlim::sqldb
