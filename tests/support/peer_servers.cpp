// The servers a C host program talks to, in a process of their own: the
// navigation service over TLS, a link server over TLS that the navigation
// answer names, and an HTTP server for downloads. It prints one line
//
//   navi=<URL> ca=<file> http=<URL> token=<login token> peer=<user id> app_key=<app key>
//
// (the file holds the root certificate the host must trust; the navigation
// service answers only the app key named), serves until its standard input
// closes, then prints every refusal the servers recorded and exits 1 when
// there was one, else 0. SIGINT, SIGTERM or SIGHUP end it as well: it
// removes its folder and then dies of that signal. A closed output only
// fails the writes. When it cannot start (a TMPDIR that names no folder, a
// port it cannot take) it prints one line saying why and exits 1.
//
// The link server plays every session of the demo user that logs in, so a
// host may run any number of times against one start: it accepts the
// Connect of the demo token, and that of a second user, "demo-other", with
// the token "demo-other-token" (any other token is answered as a real
// server answers an unknown one), answers the queries an engine makes after
// connecting, acknowledges every message sent (each with a uid of its own,
// "demo-uid-1", "demo-uid-2", ... across the sessions) as the message of
// the user logged in on its connection, and writes each to the file
// "publishes" in its folder (the one that holds the certificate file), one
// line "<user id> <target id> <content>" as it takes it, so that a host
// can tell afterwards who the server took what from; pushes one text
// message from the second user on each session's connection after that
// session's first acknowledgement, and answers a history pull of a private
// conversation with the messages it keeps of that conversation, which start
// with two messages kept from before the first session in the conversation
// with the peer; it drops kept messages on a history clean and on a delete,
// and takes the recall of a message it acknowledged.
// It also answers the chat-room, key/value, signalling, heartbeat,
// call-entry and push-switch queries of the session (see RoomsAndCalls).
// The navigation host also serves the statistics service's reports, and the
// navigation answer names it as that service.
// With --refuse-token the link server
// answers every Connect as one with a wrong token; with --stall-history it
// never answers a history pull (a host then waits in the middle of its
// session); with --silent-sends it never acknowledges a private message and
// never answers a Disconnect, as a link that stopped answering once the
// host's sends went out (the half-open socket a phone keeps after it changes
// network); with --stall-connect it never answers a Connect, and writes the
// file "connect-held" into its folder (the one that holds the certificate
// file) once one came: a host then waits in its connect, and its caller
// knows when. With --history-page N a history pull of the conversation with
// the peer is answered with a page of its own, as many as asked of N texts
// the asking user sent the peer, with uids "hist-<user>-<answer>-<i>" that
// number that user's answers from 1. The offline pull of the second user
// finds nothing kept, and so does the demo user's unless --pull-page N:
// then the peer has sent it a page of N texts after the time it pulls from,
// each later than every time the server had given anyone (so above what
// the second user's cursors held then), with uids "pull-<user>-<page>-<i>"; a
// pull from before a page brings that page again, one from after all of
// them a new one. The link server writes every pull it takes to the file
// "pulls" in its folder, one line "<user id> <send time> <receive time>"
// as asked, and each pull page it made to "pull-pages", one line "<user id>
// <page> <first send time> <last send time>". With --answer-delay MS
// history and pull answers go out MS milliseconds after their query came;
// the link server answers everything else meanwhile. Its process id is in
// the file "pid" in its folder, so that a host can stop it for a while
// (SIGSTOP, SIGCONT), as a server that stops answering and comes back.
// A download whose name starts "held-" (letters, digits, '.', '-' and '_')
// is answered when the host says: the server writes the file
// "asked-<name>" into its folder when the request comes, and answers once
// the host has written "release-<name>" there (at most a minute later).
// The HTTP server answers nothing else meanwhile. A download whose name
// starts "ranged-" (the same characters) is the file of that name in its
// folder, which the host writes there, served with byte ranges as a real
// file server serves them (a GET without Range gets the whole file and
// "Accept-Ranges: bytes", "Range: bytes=<first>-[<last>]" its slice, and a
// Range whose If-Range does not name this answer's file gets the whole
// file: a host that writes another file under the name replaces it as on a
// web server). The server reads and tags a file once per version (its
// inode, size, modification and change times), as a real server caches a
// file's tag, so an answer costs its bytes alone. Its answers name the file
// by a strong ETag of its bytes and its Last-Modified date (the file's
// modification time, to the second: a host that writes other bytes under
// the name and sets that time back, with utimensat as cp -p does, replaces
// the file under the same date), unless the host has written the file
// "tags-<name>" holding one word: "strong" (the default), "weak" (the tag
// marked weak, and the date), "date" (the date alone), "none" (neither) or
// "per-answer" (a strong tag of its own at every answer, and the date: back
// ends behind one name, each tagging the same bytes its own way). An
// If-Range is honoured only when it is this answer's strong tag or, with
// none, its date. Each GET of one is written to the file "ranges" in its
// folder, one line "<name> <Range value, or - for none>", and to the file
// "answers", one line "<name> <status> <Range or -> <the answer's ETag or
// -> <If-Range or ->" (If-Range last: a date holds spaces). When the host
// has written the file "stall-<name>" or "cut-<name>" holding a byte
// offset of the file into the folder, the next answer of that name that
// carries its bytes (200 or 206) takes it (it is removed) and breaks off at
// that offset; holding the offset followed by " every", it stays until the
// host removes it, and every such answer of that name breaks off there. After a stall nothing more
// comes until the host closes the connection, after a cut the server closes it. A control the
// server cannot read (a word it does not know, an offset that is no number) is recorded as a
// refusal.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "tests/support/http_range_reply.h"
#include "tests/support/http_test_server.h"
#include "tests/support/navi_test_server.h"
#include "tests/support/no_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"
#include "tests/support/vmsp_test_server.h"

namespace vlim::test {
namespace {

constexpr const char* kAppKey = "c-host-app-key";
constexpr const char* kToken = "demo-login-token";
constexpr const char* kUser = "demo-user";
constexpr const char* kOtherToken = "demo-other-token";
constexpr const char* kOtherUser = "demo-other";
constexpr const char* kPeer = "demo-peer";
// Where downloads live on the HTTP server.
constexpr std::string_view kFilePrefix = "/files/";
constexpr std::string_view kStallPrefix = "stall-";
constexpr std::string_view kHeldPrefix = "held-";
constexpr std::string_view kRangedPrefix = "ranged-";
constexpr auto kHeldAtMost = std::chrono::minutes(1);
constexpr auto kConfirmWait = std::chrono::seconds(10);

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Bytes bytes_of(const google::protobuf::MessageLite& message) {
  const std::string text = message.SerializeAsString();
  return Bytes(text.begin(), text.end());
}

// Fills `m` as a private text from `sender` to `target` that the server
// keeps: its words, send time and uid; `own` marks it as the message of the
// user who pulls it (its direction).
void fill_kept_text(pb::PbMessage& m, const std::string& sender, const std::string& target,
                    std::string_view words, std::int64_t sent, std::string uid, bool own) {
  m.set_sender_id(sender);
  m.set_conversation_type(1);
  m.set_target_id(target);
  m.set_object_name("VL:TxtMsg");
  m.set_content(R"({"content":")" + std::string(words) + R"("})");
  m.set_send_time(sent);
  m.set_attr_status(1);
  m.set_msg_uid(std::move(uid));
  if (own) m.set_direction(1);
}

// What the servers are started with.
struct Options {
  bool refuse_token = false;
  bool stall_history = false;
  bool silent_sends = false;
  bool stall_connect = false;
  int history_page = 0;  // messages of a history page of the peer's conversation; 0: the kept ones
  int pull_page = 0;     // messages kept for each caught-up pull of the demo user; 0: none
  Millis answer_delay{0};  // before a history or pull answer goes out
};

// The demo user's sessions: the messages the server keeps of them and the
// refusals the script itself makes. Its scripts run on the link server's
// thread, so it is made before the server and outlives it; the server
// itself is reached only from those scripts, while that thread runs.
class Session {
 public:
  // What it writes goes to files in `dir` (see the top of this file).
  Session(const Options& options, const TempDir& dir)
      : options_(options),
        publishes_(dir.file("publishes")),
        pulls_(dir.file("pulls")),
        pull_pages_(dir.file("pull-pages")) {}

  void start(VmspTestServer& vmsp) {
    vmsp.on_connect([this](const ReceivedFrame& f) {
      ConnectAnswer answer;
      answer.user_id = f.token == kOtherToken ? kOtherUser : kUser;
      answer.connect_time = now_ms();
      if (options_.refuse_token || (f.token != kToken && f.token != kOtherToken)) {
        answer.code = 4;  // token incorrect
      } else {
        std::lock_guard lock(mutex_);
        user_of_[f.connection] = *answer.user_id;
      }
      return answer;
    });
    vmsp.on_query("pullMsg", [this](const ReceivedFrame& f) { return pull(f); });
    vmsp.on_query("qryPMsg", [this](const ReceivedFrame& f) { return history(f); });
    vmsp.on_publish("", [this, &vmsp](const ReceivedFrame& f) { return acknowledge(vmsp, f); });
    // A host's message functions: the recall of an acknowledged message,
    // and the history clean and the delete (also the one that ends a burn
    // countdown), which drop kept messages.
    vmsp.on_publish("recallMsg", [this](const ReceivedFrame& f) { return recall(f); });
    keep_earlier_history();
    vmsp.on_query("cleanPMsg", [this](const ReceivedFrame& f) { return clean_history(f); });
    vmsp.on_query("delMsg", [this](const ReceivedFrame& f) { return delete_kept(f); });
  }

  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  // Runs on the server's thread, as every script does.
  Answer acknowledge(VmspTestServer& vmsp, const ReceivedFrame& f) {
    pb::PbPostMessageRequest sent;
    const bool readable = sent.ParseFromArray(f.body.data(), static_cast<int>(f.body.size()));
    std::unique_lock lock(mutex_);
    const std::int64_t at = now_ms();
    const std::string uid = "demo-uid-" + std::to_string(++acks_);
    if (!readable) {
      errors_.push_back("an unreadable message body on topic " + f.topic);
      return Answer{.status = 1};
    }
    const std::string* user = user_of(f, "a message");
    if (user == nullptr) return Answer{.status = 1};
    std::ofstream(publishes_, std::ios::app)
        << *user << ' ' << f.target_id << ' ' << sent.msg_content() << '\n';
    pb::PbMessage kept;
    kept.set_sender_id(*user);
    kept.set_conversation_type(1);
    kept.set_target_id(f.target_id);
    kept.set_object_name(sent.object_name());
    kept.set_content(sent.msg_content());
    kept.set_send_time(at);
    kept.set_attr_status(1);
    kept.set_msg_uid(uid);
    kept.set_direction(1);
    session_.push_back({f.target_id, std::move(kept)});
    // The server takes a Publish only on a connection that logged in: its
    // first acknowledged message makes the peer answer on it.
    if (++acks_of_[f.connection] == 1) {
      const pb::PbMessage reply = peer_reply(at);
      lock.unlock();
      // Queued on the server's thread behind the acknowledgement this
      // script returns, which the server writes before it takes the push.
      vmsp.push(Push{.topic = "s_msg", .message_id = 1, .body = bytes_of(reply)}, f.connection);
    }
    return Answer{.seconds = static_cast<std::uint32_t>(at / 1000),
                  .millis = static_cast<std::uint16_t>(at % 1000),
                  .msg_uid = uid};
  }

  // Reads the frame's body; an unreadable one is recorded as `what`.
  template <class Body>
  bool readable(const ReceivedFrame& f, Body& body, const char* what) {
    if (body.ParseFromArray(f.body.data(), static_cast<int>(f.body.size()))) return true;
    std::lock_guard lock(mutex_);
    errors_.push_back(std::string("an unreadable ") + what);
    return false;
  }

  // A recall names a message of the user logged in on its connection.
  Answer recall(const ReceivedFrame& f) {
    pb::PbRecallMessageRequest request;
    if (!readable(f, request, "recall")) return Answer{.status = 1};
    std::lock_guard lock(mutex_);
    // The command's content names the recalled message.
    for (const auto& [partner, message] : session_) {
      const std::string named = R"("messageUId":")" + message.msg_uid() + '"';
      if (message.sender_id() == user_of_[f.connection] &&
          request.msg_content().find(named) != std::string::npos) {
        return Answer{};
      }
    }
    errors_.push_back("a recall of an unknown message: " + request.msg_content());
    return Answer{.status = 1};
  }

  // The peer's answer on a connection whose first message was just
  // acknowledged (at `acknowledged`), kept with the session's messages;
  // `mutex_` is held. It is sent after that message, never in the same
  // millisecond, so that a history shows the two in one order. Its uid is
  // its own, so that an engine that keeps its store between sessions takes
  // every answer as new.
  pb::PbMessage peer_reply(std::int64_t acknowledged) {
    pb::PbMessage reply;
    reply.set_sender_id(kPeer);
    reply.set_conversation_type(1);
    reply.set_object_name("VL:TxtMsg");
    reply.set_content(R"({"content":"hello from the peer"})");
    reply.set_send_time(std::max(now_ms(), acknowledged + 1));
    reply.set_attr_status(1);
    reply.set_msg_uid("demo-peer-uid-" + std::to_string(++answers_));
    session_.push_back({kPeer, reply});
    return reply;
  }

  // The user logged in on the frame's connection; a refusal recorded as
  // `what` when none is. `mutex_` is held.
  const std::string* user_of(const ReceivedFrame& f, const char* what) {
    const auto user = user_of_.find(f.connection);
    if (user != user_of_.end()) return &user->second;
    errors_.push_back(std::string(what) + " on a connection that did not log in");
    return nullptr;
  }

  // The kept messages of the conversation with the query's target; with a
  // history page, that of the peer is a page of its own for each answer.
  Answer history(const ReceivedFrame& f) {
    pb::PbPullHistoryMessageRequest request;
    if (!readable(f, request, "history request")) return Answer{.status = 1};
    if (options_.stall_history) return Answer{.silent = true};
    pb::PbPullMessageResponse page;
    std::lock_guard lock(mutex_);
    if (options_.history_page > 0 && f.target_id == kPeer) {
      if (request.count() < 1) {
        errors_.push_back("a history pull of " + std::to_string(request.count()) + " messages");
        return Answer{.status = 1};
      }
      const std::string* user = user_of(f, "a history pull");
      if (user == nullptr) return Answer{.status = 1};
      page = history_page(*user, std::min(request.count(), options_.history_page),
                          request.record_time());
    } else {
      for (const auto& [partner, message] : session_) {
        if (partner == f.target_id) *page.add_message_list() = message;
      }
    }
    page.set_recv_time(now_ms());
    page.set_is_finished(1);
    return Answer{.body = bytes_of(page), .delay = options_.answer_delay};
  }

  // `count` texts `user` sent the peer, the latest before `before` (0:
  // now), oldest first, each a millisecond after the one before. Their
  // uids ("hist-<user>-<answer>-<i>") number the user's answers from 1,
  // so that a host can tell which answer a stored row came from. `mutex_`
  // is held.
  pb::PbPullMessageResponse history_page(const std::string& user, int count, std::int64_t before) {
    const int answer = ++history_answers_[user];
    const std::int64_t first = (before > 0 ? before - 1 : now_ms()) - count + 1;
    const std::string prefix = "hist-" + user + "-" + std::to_string(answer) + "-";
    pb::PbPullMessageResponse page;
    page.mutable_message_list()->Reserve(count);
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      fill_kept_text(*page.add_message_list(), user, kPeer,
                     "history " + std::to_string(answer) + " " + n, first + i, prefix + n, true);
    }
    return page;
  }

  // An offline pull, written to the file "pulls" as asked. The second
  // user, and the demo user without a pull page, find nothing kept.
  // With one, the demo user finds what the peer sent it after the time
  // asked from, oldest first, a page at most; once it has had everything,
  // the peer has sent it a new page meanwhile. A page asked again (its
  // pull did not move the user's cursor past it) comes again as it was.
  Answer pull(const ReceivedFrame& f) {
    pb::PbPullMessageRequest request;
    if (!readable(f, request, "pull request")) return Answer{.status = 1};
    std::lock_guard lock(mutex_);
    const std::string* user = user_of(f, "a pull");
    if (user == nullptr) return Answer{.status = 1};
    std::ofstream(pulls_, std::ios::app)
        << *user << ' ' << request.send_time() << ' ' << request.recv_time() << '\n';
    pb::PbPullMessageResponse page;
    page.set_recv_time(0);
    page.set_is_finished(1);
    if (options_.pull_page > 0 && *user == kUser) {
      const auto after = [&] {
        return std::ranges::partition_point(
            offline_, [&](const pb::PbMessage& m) { return m.send_time() <= request.recv_time(); });
      };
      if (after() == offline_.end()) keep_offline_page(*user, request.recv_time());
      const auto from = after();
      const auto to = from + std::min<std::ptrdiff_t>(offline_.end() - from, options_.pull_page);
      page.mutable_message_list()->Reserve(static_cast<int>(to - from));
      for (auto m = from; m != to; ++m) *page.add_message_list() = *m;
      page.set_recv_time(std::prev(to)->send_time());
      page.set_is_finished(to == offline_.end() ? 1 : 0);
    }
    return Answer{.body = bytes_of(page), .delay = options_.answer_delay};
  }

  // The peer's new page of texts to `user`, kept after the ones before:
  // sent after now, after every time kept and after `asked`, one a
  // millisecond. Their uids ("pull-<user>-<page>-<i>") number the pages
  // from 1; the page's number and first and last times go to the file
  // "pull-pages". `mutex_` is held.
  void keep_offline_page(const std::string& user, std::int64_t asked) {
    const int number = ++pull_pages_made_;
    std::int64_t first = std::max(now_ms(), asked) + 1;
    if (!offline_.empty()) first = std::max(first, offline_.back().send_time() + 1);
    const std::string prefix = "pull-" + user + "-" + std::to_string(number) + "-";
    for (int i = 0; i < options_.pull_page; ++i) {
      const std::string n = std::to_string(i);
      fill_kept_text(offline_.emplace_back(), kPeer, user,
                     "offline " + std::to_string(number) + " " + n, first + i, prefix + n, false);
    }
    std::ofstream(pull_pages_, std::ios::app)
        << user << ' ' << number << ' ' << first << ' ' << first + options_.pull_page - 1 << '\n';
  }

  // The stored messages: the history the server kept of the conversation
  // with the peer from before this session, one message of each side, an
  // hour and two hours old.
  void keep_earlier_history() {
    struct Kept {
      const char* uid;
      bool from_peer;
      std::int64_t age_ms;
    };
    const std::int64_t now = now_ms();
    for (const Kept& k :
         {Kept{"demo-history-1", true, 7'200'000}, Kept{"demo-history-2", false, 3'600'000}}) {
      pb::PbMessage kept;
      fill_kept_text(kept, k.from_peer ? kPeer : kUser, k.from_peer ? kUser : kPeer,
                     std::string("kept ") + k.uid, now - k.age_ms, k.uid, !k.from_peer);
      std::lock_guard lock(mutex_);
      session_.push_back({kPeer, std::move(kept)});
    }
  }

  // A clean drops the kept messages of the conversation sent at the bound
  // or earlier.
  Answer clean_history(const ReceivedFrame& f) {
    pb::PbCleanHistoryMessageRequest request;
    std::lock_guard lock(mutex_);
    if (!request.ParseFromArray(f.body.data(), static_cast<int>(f.body.size()))) {
      errors_.push_back("an unreadable clean request");
      return Answer{.status = 1};
    }
    std::erase_if(session_, [&](const auto& kept) {
      return kept.first == request.target_id() && kept.second.send_time() <= request.le_send_time();
    });
    return Answer{};
  }

  // A delete names each message by its uid and send time; a kept message
  // of that uid with another send time is not the one meant.
  Answer delete_kept(const ReceivedFrame& f) {
    pb::PbDeleteMessageRequest request;
    std::lock_guard lock(mutex_);
    if (!request.ParseFromArray(f.body.data(), static_cast<int>(f.body.size()))) {
      errors_.push_back("an unreadable delete request");
      return Answer{.status = 1};
    }
    if (request.conv_type() != 1) {
      errors_.push_back("a delete in a conversation of type " +
                        std::to_string(request.conv_type()));
      return Answer{.status = 1};
    }
    for (const auto& named : request.delete_msg_list()) {
      for (const auto& [partner, kept] : session_) {
        if (partner == request.target_id() && kept.msg_uid() == named.msg_uid() &&
            kept.send_time() != named.send_time()) {
          errors_.push_back("a delete of " + named.msg_uid() + " with another send time");
          return Answer{.status = 1};
        }
      }
    }
    std::erase_if(session_, [&](const auto& kept) {
      if (kept.first != request.target_id()) return false;
      for (const auto& named : request.delete_msg_list()) {
        if (kept.second.msg_uid() == named.msg_uid()) return true;
      }
      return false;
    });
    return Answer{};
  }

  const Options options_;
  const std::string publishes_;
  const std::string pulls_;
  const std::string pull_pages_;
  mutable std::mutex mutex_;
  std::map<int, std::string> user_of_;  // connection -> the user logged in on it
  int acks_ = 0;                        // of every session: numbers the uids
  std::map<int, int> acks_of_;          // connection -> messages acknowledged on it
  int answers_ = 0;                     // the peer's messages pushed
  // Kept messages of every session: (partner, message).
  std::vector<std::pair<std::string, pb::PbMessage>> session_;
  std::map<std::string, int> history_answers_;  // user -> history pages answered
  // What the peer sent the demo user for its pulls, in send time order.
  std::vector<pb::PbMessage> offline_;
  int pull_pages_made_ = 0;
  std::vector<std::string> errors_;
};

// The conversation settings of the demo user as the server keeps them: pin
// and mute changes ("setSeAtt") and the status pull ("pullSeAtts") answered
// with the server's sync time, removals ("delRelationBatch"), the daily
// quiet hours ("addUnpush", "delUnpush", "qryUnpush"), and the messages of
// discussions ("pdMsgP", where the read-status sync goes). A request a real
// server would refuse is refused and recorded; so is a typing status (sent
// unacknowledged, "ppMsgS") that is not one. Made before the link server,
// whose thread runs its scripts, so that it outlives it.
class ConversationPeer {
 public:
  void start(VmspTestServer& vmsp) {
    vmsp.on_query("setSeAtt", [this](const ReceivedFrame& f) { return setting(f); });
    vmsp.on_query("pullSeAtts", [this](const ReceivedFrame& f) {
      pb::PbPullConversationStatusRequest request;
      if (!readable(request, f)) return Answer{.status = 1};
      return sync_time_answer();
    });
    vmsp.on_query("delRelationBatch", [this](const ReceivedFrame& f) {
      pb::PbConversationBatchDeleteRequest request;
      if (!readable(request, f)) return Answer{.status = 1};
      for (const auto& id : request.relation()) {
        if (id.conversationid().empty()) return refuse("a removal without a conversation id");
      }
      if (request.relation().empty()) return refuse("a removal of no conversation");
      return Answer{};
    });
    vmsp.on_query("addUnpush", [this](const ReceivedFrame& f) { return set_quiet_hours(f); });
    vmsp.on_query("delUnpush", [this](const ReceivedFrame& f) {
      pb::PbUnsetNoDisturbingRequest request;
      if (!readable(request, f)) return Answer{.status = 1};
      std::lock_guard lock(mutex_);
      quiet_.reset();
      return Answer{};
    });
    vmsp.on_query("qryUnpush", [this](const ReceivedFrame& f) {
      pb::PbGetNoDisturbingRequest request;
      if (!readable(request, f)) return Answer{.status = 1};
      pb::PbGetNoDisturbingResponse answer;
      std::lock_guard lock(mutex_);
      answer.set_has_set(quiet_.has_value());
      if (quiet_) answer = *quiet_;
      return Answer{.body = bytes_of(answer)};
    });
    vmsp.on_publish("pdMsgP", [this](const ReceivedFrame& f) {
      pb::PbPostMessageRequest sent;
      if (!readable(sent, f)) return Answer{.status = 1};
      return Answer{.msg_uid = "demo-discussion-uid-" + std::to_string(++discussion_acks_)};
    });
  }

  // What it refused, and the status messages `vmsp` received that are no
  // typing status.
  std::vector<std::string> errors(const VmspTestServer& vmsp) const {
    std::vector<std::string> out;
    for (const auto& f : vmsp.frames()) {
      if (f.type != frame_type::kPublish || f.topic != "ppMsgS") continue;
      pb::PbPostMessageRequest typing;
      if (!typing.ParseFromArray(f.body.data(), static_cast<int>(f.body.size())) ||
          typing.object_name() != "VL:TypSts" || f.target_id.empty()) {
        out.push_back("a status message that is no typing status");
      }
    }
    std::lock_guard lock(mutex_);
    out.insert(out.end(), errors_.begin(), errors_.end());
    return out;
  }

 private:
  template <class Body>
  bool readable(Body& body, const ReceivedFrame& f) {
    if (body.ParseFromArray(f.body.data(), static_cast<int>(f.body.size()))) return true;
    std::lock_guard lock(mutex_);
    errors_.push_back("an unreadable body on topic " + f.topic);
    return false;
  }
  Answer refuse(std::string why) {
    std::lock_guard lock(mutex_);
    errors_.push_back(std::move(why));
    return Answer{.status = 1};
  }
  Answer sync_time_answer() {
    pb::PbPullConversationStatusResponse answer;
    answer.set_sync_time(now_ms());
    return Answer{.body = bytes_of(answer)};
  }

  // A level (type 1) or a pin ("1"/"0", type 2) for each listed
  // conversation.
  Answer setting(const ReceivedFrame& f) {
    pb::PbPinConversationsRequest request;
    if (!readable(request, f)) return Answer{.status = 1};
    if (request.conversation_status_vec().empty()) return refuse("a setting of no conversation");
    for (const auto& status : request.conversation_status_vec()) {
      if (status.target_id().empty() || status.change_item_list().empty()) {
        return refuse("a setting without a conversation or a change");
      }
      for (const auto& item : status.change_item_list()) {
        const std::string& value = item.changed_value();
        const bool pin = item.changed_type() == 2 && (value == "0" || value == "1");
        const bool level =
            item.changed_type() == 1 && (value == "-1" || value == "0" || value == "1" ||
                                         value == "2" || value == "4" || value == "5");
        if (!pin && !level) return refuse("a setting change the server does not know: " + value);
      }
    }
    return sync_time_answer();
  }

  // "h:m:s" of a day, one to 1439 minutes, a level that mutes.
  Answer set_quiet_hours(const ReceivedFrame& f) {
    pb::PbSetNoDisturbingRequest request;
    if (!readable(request, f)) return Answer{.status = 1};
    int h = -1;
    int m = -1;
    int sec = -1;
    char end = 0;
    const bool time_ok =
        std::sscanf(request.start_time().c_str(), "%2d:%2d:%2d%c", &h, &m, &sec, &end) == 3 &&
        h >= 0 && h < 24 && m >= 0 && m < 60 && sec >= 0 && sec < 60;
    const int level = request.level();
    if (!time_ok || request.duration() < 1 || request.duration() > 1439 ||
        !(level == -1 || level == 1 || level == 2 || level == 4 || level == 5)) {
      return refuse("quiet hours the server does not accept: " + request.start_time());
    }
    pb::PbGetNoDisturbingResponse kept;
    kept.set_has_set(true);
    kept.set_start_time(request.start_time());
    kept.set_duration(request.duration());
    kept.set_level(level);
    std::lock_guard lock(mutex_);
    quiet_ = std::move(kept);
    return Answer{};
  }

  mutable std::mutex mutex_;
  std::optional<pb::PbGetNoDisturbingResponse> quiet_;
  std::atomic<int> discussion_acks_{0};
  std::vector<std::string> errors_;
};

// The chat rooms, calls and push switches of the demo session, answered as
// a strict server answers them: every body must be readable, a room must be
// joined before it is used, a room's entries are kept between the calls,
// and every refusal is recorded. Made before the link server, whose thread
// runs its scripts, so that it outlives it.
class RoomsAndCalls {
 public:
  void start(VmspTestServer& vmsp) {
    for (const char* topic : {"joinChrm", "joinChrmR"}) {
      vmsp.on_query(topic, [this](const ReceivedFrame& f) { return join(f); });
    }
    vmsp.on_query("exitChrm", [this](const ReceivedFrame& f) { return quit(f); });
    vmsp.on_query("queryChrmI", [this](const ReceivedFrame& f) { return info(f); });
    vmsp.on_query("chrmPull", [this](const ReceivedFrame& f) { return pull(f); });
    vmsp.on_query("setKVS", [this](const ReceivedFrame& f) { return set_entries(f, false); });
    vmsp.on_query("delKVS", [this](const ReceivedFrame& f) { return set_entries(f, true); });
    vmsp.on_query("pullKV", [this](const ReceivedFrame& f) { return entries(f); });
    vmsp.on_query(kSignalQuery, [this](const ReceivedFrame& f) { return signal(f, true); });
    vmsp.on_publish(kSignalPublish, [this](const ReceivedFrame& f) { return signal(f, false); });
    vmsp.on_query("rtcPing", [this](const ReceivedFrame& f) { return heartbeat(f); });
    vmsp.on_query("reqCall", [this](const ReceivedFrame& f) { return call_entry(f); });
    for (const char* topic : {"setPushSwit", "setMobPushSwit"}) {
      vmsp.on_query(topic, [this](const ReceivedFrame& f) { return push_switch(f); });
    }
  }

  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  // The signalling topics the host uses.
  static constexpr const char* kSignalQuery = "demoSignal";
  static constexpr const char* kSignalPublish = "demoNotice";
  static constexpr std::uint16_t kNotInRoom = 23406;
  static constexpr std::uint16_t kBadParameter = 23412;

  template <class M>
  bool read(const ReceivedFrame& f, M& body) {
    if (body.ParseFromArray(f.body.data(), static_cast<int>(f.body.size()))) return true;
    refuse("an unreadable " + f.topic + " body");
    return false;
  }
  void refuse(std::string why) {
    std::lock_guard lock(mutex_);
    errors_.push_back(std::move(why));
  }
  // The room must be joined; a refusal otherwise.
  bool in_room(const ReceivedFrame& f) {
    std::lock_guard lock(mutex_);
    if (rooms_.contains(f.target_id)) return true;
    errors_.push_back(f.topic + " for room '" + f.target_id + "' that was not joined");
    return false;
  }

  Answer join(const ReceivedFrame& f) {
    pb::PbJoinChatroomRequest body;
    if (!read(f, body) || f.target_id.empty()) return Answer{.status = kBadParameter};
    std::lock_guard lock(mutex_);
    rooms_.try_emplace(f.target_id);
    pb::PbJoinChatroomResponse answer;
    answer.set_place_holder(0);
    answer.set_session_id("s-" + f.target_id);
    answer.set_create_time(now_ms());
    answer.set_member_count(2);
    return Answer{.body = bytes_of(answer)};
  }
  Answer quit(const ReceivedFrame& f) {
    pb::PbQuitChatroomRequest body;
    if (!read(f, body)) return Answer{.status = kBadParameter};
    if (!in_room(f)) return Answer{.status = kNotInRoom};
    std::lock_guard lock(mutex_);
    rooms_.erase(f.target_id);
    return Answer{};
  }
  Answer info(const ReceivedFrame& f) {
    pb::PbGetChatroomInfoRequest body;
    if (!read(f, body)) return Answer{.status = kBadParameter};
    if (!in_room(f)) return Answer{.status = kNotInRoom};
    pb::PbGetChatroomInfoResponse answer;
    answer.set_total_user_count(2);
    for (const char* user : {kUser, kPeer}) {
      if (answer.user_info_vec_size() >= body.query_count()) break;
      auto* member = answer.add_user_info_vec();
      member->set_user_id(user);
      member->set_join_time(now_ms());
    }
    return Answer{.body = bytes_of(answer)};
  }
  Answer pull(const ReceivedFrame& f) {
    pb::PbPullChatroomMessageRequest body;
    if (!read(f, body)) return Answer{.status = kBadParameter};
    if (!in_room(f)) return Answer{.status = kNotInRoom};
    pb::PbPullMessageResponse page;
    page.set_recv_time(body.pull_time());
    page.set_is_finished(1);
    return Answer{.body = bytes_of(page)};
  }
  // A set or a delete: every key accepted, with a new version.
  Answer set_entries(const ReceivedFrame& f, bool remove) {
    pb::PbChatroomSetKvRequest body;
    if (!read(f, body)) return Answer{.status = kBadParameter};
    if (!in_room(f)) return Answer{.status = kNotInRoom};
    std::lock_guard lock(mutex_);
    auto& kept = rooms_[f.target_id];
    pb::PbChatroomSetKvResponse answer;
    for (const auto& e : body.kv()) {
      if (e.key().empty()) {
        errors_.push_back(f.topic + " with an empty key");
        auto* refused = answer.add_failure_items();
        refused->set_key(e.key());
        refused->set_code(kBadParameter);
        continue;
      }
      if (remove) {
        kept.erase(e.key());
      } else {
        kept[e.key()] = e.value();
      }
      auto* accepted = answer.add_success_items();
      accepted->set_key(e.key());
      accepted->set_version(++version_);
    }
    return Answer{.body = bytes_of(answer)};
  }
  Answer entries(const ReceivedFrame& f) {
    pb::PbChatroomGetKvRequest body;
    if (!read(f, body)) return Answer{.status = kBadParameter};
    if (!in_room(f)) return Answer{.status = kNotInRoom};
    std::lock_guard lock(mutex_);
    pb::PbChatroomGetKvResponse answer;
    for (const auto& [key, value] : rooms_[f.target_id]) {
      auto* e = answer.add_kv_vec();
      e->set_key(key);
      e->set_value(value);
      e->set_version(version_);
    }
    answer.set_is_all(1);
    answer.set_version(version_);
    return Answer{.body = bytes_of(answer)};
  }
  // A query is answered with the ten bytes 0 to 9, a publish acknowledged;
  // an empty payload or room is refused.
  Answer signal(const ReceivedFrame& f, bool query) {
    if (f.body.empty() || f.target_id.empty()) {
      refuse(f.topic + " without a room or a payload");
      return Answer{.status = kBadParameter};
    }
    if (!query) return Answer{};
    return Answer{.body = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
  }
  Answer heartbeat(const ReceivedFrame& f) {
    pb::PbRtcHeartbeatRequest body;
    if (!read(f, body)) return Answer{.status = kBadParameter};
    if (f.target_id.empty()) refuse("a heartbeat without a room");
    pb::PbRtcHeartbeatResponse answer;
    answer.set_version(1);
    return Answer{.body = bytes_of(answer)};
  }
  Answer call_entry(const ReceivedFrame& f) {
    pb::PbRtcSetKVRequest body;
    if (!read(f, body)) return Answer{.status = kBadParameter};
    if (body.key().empty()) {
      refuse("a call entry without a key");
      return Answer{.status = kBadParameter};
    }
    pb::PbRtcSetKVResponse answer;
    answer.set_key(body.key());
    answer.set_value(body.value());
    return Answer{.body = bytes_of(answer)};
  }
  Answer push_switch(const ReceivedFrame& f) {
    pb::PbSetPushSettingRequest body;
    if (!read(f, body)) return Answer{.status = kBadParameter};
    if (body.value() != "0" && body.value() != "1") {
      refuse(f.topic + " with the value '" + body.value() + "'");
      return Answer{.status = 26001};
    }
    pb::PbSetPushSettingResponse answer;
    answer.set_recv_time(now_ms());
    answer.set_is_polling(false);
    return Answer{.body = bytes_of(answer)};
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::string>> rooms_;  // joined room, its entries
  std::int64_t version_ = 0;
  std::vector<std::string> errors_;
};

// Waits until standard input ends or one of the signals `signals` (a
// signalfd) reports arrives; that signal's number, or 0 for the end of
// the input.
int wait_for_end(int signals) {
  pollfd fds[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                   {.fd = signals, .events = POLLIN, .revents = 0}};
  char ignored[512];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (fds[1].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == sizeof info)
        return static_cast<int>(info.ssi_signo);
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(STDIN_FILENO, ignored, sizeof ignored);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return 0;
    }
  }
}

// Whether `name` starts with `prefix` and is made of plain characters, so
// that it names files of the servers' folder safely.
bool plain_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// The whole content of `path`, or none when it cannot be read.
std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// A version of a file on disk: a host that writes other bytes under the
// name makes a new one, also when it sets the modification time back (as
// cp -p and rsync -t do), since the change time moves at every write and
// cannot be set.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static std::optional<FileVersion> of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileVersion{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileVersion& o) const {
    const auto same = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return device == o.device && inode == o.inode && size == o.size && same(modified, o.modified) &&
           same(changed, o.changed);
  }
};

// The Last-Modified date of a file modified at `modified`, as a web server
// gives it (to the second).
std::string last_modified(const timespec& modified) {
  std::tm utc{};
  ::gmtime_r(&modified.tv_sec, &utc);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return n > 0 ? std::string(text, n) : std::string(kFileLastModified);
}

// How the host asked the server to name the ranged file `name` ("tags-<name>",
// see the top of this file); none for a word the server does not know.
std::optional<FileTags> file_tags(const TempDir& dir, const std::string& name) {
  const auto asked = read_whole(dir.file("tags-" + name));
  if (!asked) return FileTags::StrongAndDate;
  std::string_view word = *asked;
  while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) {
    word.remove_suffix(1);
  }
  static constexpr std::pair<std::string_view, FileTags> kWords[] = {
      {"strong", FileTags::StrongAndDate},
      {"weak", FileTags::WeakAndDate},
      {"date", FileTags::DateOnly},
      {"none", FileTags::None},
      {"per-answer", FileTags::PerAnswer}};
  for (const auto& [text, tags] : kWords) {
    if (word == text) return tags;
  }
  return std::nullopt;
}

// The ranged files as the server holds them: each read and tagged once per
// version and naming, as a real server caches a file's tag, so that an
// answer costs only its bytes. Used on the HTTP server's thread.
class RangedFiles {
 public:
  // The file `name` as it now is, named as `tags` says; none when the host
  // has not written it.
  std::shared_ptr<const ServedFile> served(const std::string& path, const std::string& name,
                                           FileTags tags) {
    auto version = FileVersion::of(path);
    if (!version) return nullptr;
    if (const auto it = files_.find(name);
        it != files_.end() && it->second.version == *version && it->second.file->tags() == tags) {
      return it->second.file;
    }
    // A file the host is still writing: read it again until it stays.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto bytes = read_whole(path);
      const auto after = FileVersion::of(path);
      if (!bytes || !after) return nullptr;
      auto file = std::make_shared<const ServedFile>(*bytes, last_modified(after->modified), tags);
      if (*after == *version) {
        files_.insert_or_assign(name, Cached{*version, file});
        return file;
      }
      if (attempt == 2) return file;
      version = after;
    }
    return nullptr;
  }

 private:
  struct Cached {
    FileVersion version;
    std::shared_ptr<const ServedFile> file;
  };
  std::map<std::string, Cached> files_;
};

// The answer to a GET of the ranged download `name` (see the top of this
// file), on the HTTP server's thread; none when the host has not written
// its file. A control the host wrote that the server cannot read is
// refused through `refuse`.
template <class Refuse>
std::optional<HttpReply> ranged_reply(const TempDir& dir, RangedFiles& files,
                                      const std::string& name, const HttpRequestRecord& request,
                                      Refuse refuse) {
  auto tags = file_tags(dir, name);
  if (!tags) {
    refuse("http: tags-" + name + " names no way of naming a file");
    tags = FileTags::StrongAndDate;
  }
  const auto file = files.served(dir.file(name), name, *tags);
  if (!file) return std::nullopt;
  const auto range = request.header("Range");
  std::ofstream(dir.file("ranges"), std::ios::app) << name << ' ' << range.value_or("-") << '\n';
  HttpReply reply = range_reply(*file, request);
  const auto asked = range ? parse_range_header(*range) : std::nullopt;
  const std::uint64_t first = reply.status == 206 && asked ? asked->first : 0;
  for (const auto& [prefix, mode] : {std::pair{"stall-", HttpReply::Mode::StallMidBody},
                                     std::pair{"cut-", HttpReply::Mode::DropMidBody}}) {
    const std::string control = dir.file(prefix + name);
    const auto text = read_whole(control);
    if (!text) continue;
    std::uint64_t at = 0;
    const char* end = text->data() + text->size();
    const auto [rest, ec] = std::from_chars(text->data(), end, at);
    const std::string_view more(rest, static_cast<std::size_t>(end - rest));
    const bool every = more == " every" || more == " every\n";
    if (ec != std::errc() || (!every && !more.empty() && more != "\n")) {
      refuse(std::string("http: ") + prefix + name + " holds no offset the server reads: " + *text);
      std::filesystem::remove(control);
      continue;
    }
    // A control of one answer waits for one that carries the file's bytes;
    // a control of every answer stays until the host removes it.
    if (reply.status != 200 && reply.status != 206) continue;
    if (!every) std::filesystem::remove(control);
    reply.cut_at = at > first ? at - first : 0;
    reply.as(mode);
    break;
  }
  std::string etag = "-";
  for (const auto& [header, value] : reply.headers) {
    if (header == "ETag") etag = value;
  }
  std::ofstream(dir.file("answers"), std::ios::app)
      << name << ' ' << reply.status << ' ' << range.value_or("-") << ' ' << etag << ' '
      << request.header("If-Range").value_or("-") << '\n';
  return reply;
}

// Holds a held download's answer until the host releases it (see the top of
// this file), on the HTTP server's thread.
void hold_until_released(const TempDir& dir, const std::string& name) {
  std::ofstream{dir.file("asked-" + name)};
  const std::string released = dir.file("release-" + name);
  const auto until = std::chrono::steady_clock::now() + kHeldAtMost;
  while (!std::filesystem::exists(released) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Serves until the input ends or a signal of `signals` arrives; the exit
// status, or the signal's number negated.
int serve(const Options& options, int signals) {
  clear_proxies();
  TempDir dir;
  const std::string ca_file = dir.file("ca.pem");
  std::ofstream(ca_file) << test_certificates().ca_pem;
  std::ofstream(dir.file("pid")) << ::getpid() << '\n';

  // What the servers' threads reach is made before the servers, so that it
  // goes after them: each server's destructor ends its thread, which may be
  // running a script or a handler until then (a host's publishes still
  // coming in when a signal ends the servers).
  Session session(options, dir);
  ConversationPeer conversations;
  RoomsAndCalls rooms;
  std::mutex http_mutex;
  std::vector<std::string> http_errors;
  RangedFiles ranged_files;

  VmspTestServer vmsp;
  const std::uint16_t vmsp_port = vmsp.listen(VmspTestServer::Behavior::Tls);
  session.start(vmsp);
  conversations.start(vmsp);
  rooms.start(vmsp);
  if (options.silent_sends) {
    vmsp.on_publish("ppMsgP", Answer{.silent = true});
    vmsp.answer_disconnects(std::nullopt);
  }
  if (options.stall_connect) {
    vmsp.on_connect([held = dir.file("connect-held")](const ReceivedFrame&) {
      std::ofstream{held};
      return ConnectAnswer{.silent = true};
    });
  }

  NaviTestServer navi(kAppKey, HttpTestServer::Transport::Tls);
  NaviAnswer answer;
  answer.user_id = kUser;
  answer.history_msg = "true";
  answer.kv_storage = "1";
  answer.open_us = "1";
  // The engine reports the device to the statistics service after its
  // first connect.
  answer.active_server = navi.base_url();
  navi.answer_all(NaviReply::ok(answer.server(vmsp_port, 2, 1)));

  // Downloads: any name under the prefix, its body naming it; a name
  // starting "stall-" sends half of a larger body, then nothing more (a
  // download that only a pause or a cancel ends). A real file server
  // refuses the rest.
  HttpTestServer http;
  http.handle([&](const HttpRequestRecord& request) {
    if (request.method == "GET" && request.target.starts_with(kFilePrefix) &&
        request.target.size() > kFilePrefix.size()) {
      const std::string name = request.target.substr(kFilePrefix.size());
      if (name.starts_with(kStallPrefix)) {
        return HttpReply::with(200, std::string(64 * 1024, 's')).as(HttpReply::Mode::StallMidBody);
      }
      if (name.starts_with(kRangedPrefix)) {
        const auto refuse = [&](std::string why) {
          std::lock_guard lock(http_mutex);
          http_errors.push_back(std::move(why));
        };
        auto reply = plain_name(name, kRangedPrefix)
                         ? ranged_reply(dir, ranged_files, name, request, refuse)
                         : std::nullopt;
        if (reply) return std::move(*reply);
        std::lock_guard lock(http_mutex);
        http_errors.push_back("http: a ranged download the host did not place: " + name);
        return HttpReply::with(404);
      }
      if (plain_name(name, kHeldPrefix)) {
        hold_until_released(dir, name);
      } else if (name.starts_with(kHeldPrefix)) {
        std::lock_guard lock(http_mutex);
        http_errors.push_back("http: a held download of an unsafe name: " + name);
        return HttpReply::with(404);
      }
      return HttpReply::with(200, "demo file " + name);
    }
    std::lock_guard lock(http_mutex);
    http_errors.push_back("http: refused " + request.method + " " + request.target);
    return HttpReply::with(404);
  });

  std::printf("navi=%s ca=%s http=%s token=%s peer=%s app_key=%s\n", navi.base_url().c_str(),
              ca_file.c_str(), http.url("/files/").c_str(), kToken, kPeer, kAppKey);
  std::fflush(stdout);

  const int stopped_by = wait_for_end(signals);

  std::vector<std::string> errors = navi.errors();
  for (auto& e : http.errors()) errors.push_back("http: " + e);
  {
    std::lock_guard lock(http_mutex);
    errors.insert(errors.end(), http_errors.begin(), http_errors.end());
  }
  for (auto& e : session.errors()) errors.push_back("session: " + e);
  for (auto& e : conversations.errors(vmsp)) errors.push_back("conversations: " + e);
  for (auto& e : rooms.errors()) errors.push_back("rooms and calls: " + e);
  // Stopped by a signal, a host may have been cut off before its
  // confirmations: only what was refused counts then.
  const auto link = vmsp.no_errors(
      stopped_by != 0 ? Millis(0) : std::chrono::duration_cast<Millis>(kConfirmWait));
  if (!link && stopped_by == 0) errors.push_back(std::string("link: ") + link.message());
  for (const auto& e : errors) std::fprintf(stderr, "peer_servers: %s\n", e.c_str());
  if (stopped_by != 0) return -stopped_by;
  return errors.empty() ? 0 : 1;
}

}  // namespace
}  // namespace vlim::test

namespace {

// The number `text` writes in decimal digits, from 0 to `most`; nothing for
// any other text.
std::optional<int> count_argument(const char* text, int most) {
  const std::string_view digits(text);
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value < 0 ||
      value > most) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// peer_servers [--refuse-token] [--stall-history] [--silent-sends] [--stall-connect]
//              [--history-page N] [--pull-page N] [--answer-delay MS]
int main(int argc, char** argv) {
  // A page of more would not fit a frame; a delay of more outlasts any
  // request's wait.
  constexpr int kMostPage = 100'000;
  constexpr int kMostDelayMs = 600'000;
  vlim::test::Options options;
  bool usable = true;
  for (int i = 1; i < argc && usable; ++i) {
    const std::string argument = argv[i];
    // The value of an option that takes one.
    const auto value = [&](int most) {
      return i + 1 < argc ? count_argument(argv[++i], most) : std::nullopt;
    };
    if (argument == "--refuse-token") {
      options.refuse_token = true;
    } else if (argument == "--stall-history") {
      options.stall_history = true;
    } else if (argument == "--silent-sends") {
      options.silent_sends = true;
    } else if (argument == "--stall-connect") {
      options.stall_connect = true;
    } else if (argument == "--history-page") {
      const auto n = value(kMostPage);
      usable = n.has_value();
      options.history_page = n.value_or(0);
    } else if (argument == "--pull-page") {
      const auto n = value(kMostPage);
      usable = n.has_value();
      options.pull_page = n.value_or(0);
    } else if (argument == "--answer-delay") {
      const auto ms = value(kMostDelayMs);
      usable = ms.has_value();
      options.answer_delay = vlim::test::Millis(ms.value_or(0));
    } else {
      usable = false;
    }
  }
  if (!usable) {
    std::fprintf(stderr,
                 "usage: peer_servers [--refuse-token] [--stall-history] [--silent-sends] "
                 "[--stall-connect] [--history-page N] [--pull-page N] [--answer-delay MS]\n");
    return 2;
  }
  // Before any thread starts, so that every thread blocks the signals and
  // only the serving loop takes them; a write to a closed output fails
  // instead of killing the process before its folder is removed.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  // A caller's shell may have started it with SIGINT ignored (as it starts
  // every background command): it still ends on each of them.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    std::signal(sig, SIG_DFL);
    sigaddset(&stop_signals, sig);
  }
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signals = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signals < 0) {
    std::perror("peer_servers: signalfd");
    return 1;
  }
  // The servers' folder goes under the system's temporary folder: a TMPDIR
  // that names none is said in one line, as any other failure to start.
  std::error_code no_temp;
  (void)std::filesystem::temp_directory_path(no_temp);
  if (no_temp) {
    const char* named = std::getenv("TMPDIR");
    std::fprintf(stderr, "peer_servers: no temporary folder: TMPDIR=%s: %s\n",
                 named != nullptr ? named : "", no_temp.message().c_str());
    return 1;
  }
  int status = 1;
  try {
    status = vlim::test::serve(options, signals);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peer_servers: %s\n", e.what());
    return 1;
  }
  if (status >= 0) return status;
  // Dies of the signal that stopped it, as its caller expects.
  std::signal(-status, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  ::raise(-status);
  return 128 - status;
}
