#pragma once
// A chat room's member count and one page of its members, as the server
// gives them.

#include <cstdint>
#include <string>
#include <vector>

namespace vlim {

struct ChatroomMemberInfo {
  std::string user_id;
  std::int64_t join_time = 0;  // ms

  bool operator==(const ChatroomMemberInfo&) const = default;
};

struct ChatroomInfo {
  std::string room_id;                      // the one asked for
  std::vector<ChatroomMemberInfo> members;  // in the server's order
  std::int32_t total_member_count = 0;
  bool ascending = false;  // the order asked for

  bool operator==(const ChatroomInfo&) const = default;
};

}  // namespace vlim
