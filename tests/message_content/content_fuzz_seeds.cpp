// Writes the seeds of fuzz_message_content: the one text the target feeds to
// every content kind, to the push platform settings and to the expansion
// reader. A content of each family of kinds (texts, references, locations,
// media, recalls, receipts, typing, chat-room notices) with the base part
// (user, mentions, extra, burn duration) they share, push platform settings
// for each vendor, an expansion map, and refusals (a field of the wrong
// type, a duplicate key).

#include "tests/support/fuzz_seeds.h"

int main(int argc, char** argv) {
  using vlim::test::FuzzSeed;
  const FuzzSeed seeds[] = {
      {"seed-text",
       R"({"content":"hi é","extra":"e","burnDuration":5,"user":{"id":"u","name":"n",)"
       R"("portrait":"https://p.example/u.png"},"mentionedInfo":{"type":2,"userIdList":["a"],)"
       R"("mentionedContent":"@a"}})"},
      {"seed-reference", R"({"content":"c","referMsgUserId":"p","objName":"VL:TxtMsg",)"
                         R"("referMsg":{"content":"quoted"},"referMsgUid":"uid-1"})"},
      {"seed-rich",
       R"({"title":"t","content":"c","imageUri":"https://h/i.png","url":"https://h"})"},
      {"seed-location",
       R"({"longitude":116.4,"latitude":39.9,"poi":"p","content":"QUJD","type":3})"},
      {"seed-image", R"({"content":"QUJD","imageUri":"https://h/i.jpg","isFull":false,)"
                     R"("localPath":"/tmp/i.jpg","name":"i.jpg"})"},
      {"seed-gif", R"({"gifDataSize":10,"height":2,"width":3,"remoteUrl":"https://h/a.gif",)"
                   R"("localPath":"/tmp/a.gif","name":"a.gif"})"},
      {"seed-sight", R"({"content":"QUJD","sightUrl":"https://h/v.mp4","duration":3,"size":100,)"
                     R"("name":"v.mp4","localPath":"/tmp/v.mp4","isFull":true})"},
      {"seed-file",
       R"({"name":"a.pdf","size":3,"type":"pdf","fileUrl":"https://h/a.pdf","localPath":"/tmp/a.pdf"})"},
      {"seed-voice", R"({"content":"IyFBTVIK","duration":2})"},
      {"seed-hq-voice",
       R"({"remoteUrl":"https://h/a.aac","duration":2,"name":"a.aac","localPath":"/tmp/a.aac"})"},
      {"seed-recall-command",
       R"({"conversationType":3,"targetId":"g","channelId":"","messageUId":"uid-1",)"
       R"("sentTime":42,"isAdmin":true,"isDelete":false,"disablePush":false,"extra":"e"})"},
      {"seed-recall-notice",
       R"({"operatorId":"o","recallTime":7,"originalObjectName":"VL:TxtMsg",)"
       R"("recallContent":"r","originalMessageContent":"{\"content\":\"a\"}",)"
       R"("recallActionTime":8,"admin":true,"delete":true})"},
      {"seed-read-receipt", R"({"lastMessageSendTime":5,"messageUId":"u","type":2})"},
      {"seed-read-receipt-array", R"([5,"u",2])"},
      {"seed-chatroom-members",
       R"({"chatroomId":"r","operateType":7,"durationTime":60,"operateTime":5,)"
       R"("userList":["u"],"extra":"e","user":{"id":"i","name":"n"}})"},
      {"seed-push-platforms",
       R"([{"APNS":{"thread-id":"t","category":"c","apns-collapse-id":"a",)"
       R"("richMediaUri":"r","interruption-level":"i"}},{"MI":{"channelId":"m"}},)"
       R"({"HW":{"channelId":"h","importance":"NORMAL","image":"i","category":"c"}},)"
       R"({"HONOR":{"importance":"LOW","image":"i"}},{"OPPO":{"channelId":"o"}},)"
       R"({"VIVO":{"category":"v","classification":"1"}},)"
       R"({"FCM":{"channelId":"f","collapse_key":"k","imageUrl":"u"}},{"OHOS":{"category":"c"}}])"},
      {"seed-expansion",
       R"({"k1":{"v":"v1","ts":1700000000000},"k2":{"v":7},"k3":{},"k1":{"v":"again"}})"},
      {"seed-wrong-type", R"({"content":1,"duration":"2","recallTime":"7"})"},
      {"seed-duplicate-key", R"({"content":"a","content":"b"})"},
  };
  return vlim::test::write_fuzz_seeds(argc, argv, seeds);
}
