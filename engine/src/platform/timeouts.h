#pragma once
// Every duration the engine waits for, with its production value, in one
// value that the engine context carries. Tests shorten what they exercise
// instead of sleeping for production times.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace vlim {

using Millis = std::chrono::milliseconds;

struct Timeouts {
  // Protocol link.
  Millis request{30'000};                     // answer to a filed query or publish
  Millis socket_write{15'000};                // writing one frame
  Millis socket_connect{10'000};              // one server address
  Millis connect_address_interval{500};       // start of the next address while one is pending
  Millis connect_ack{10'000};                 // the server's answer to Connect
  Millis disconnect_ack{10'000};              // the server's answer to Disconnect
  Millis pong{3'000};                         // answer to one ping
  Millis ping_active_interval{15'000};        // ping period while the app is active
  Millis ping_stable_interval{60'000};        // ping period once the link proved stable
  Millis ping_idle_interval{31'536'000'000};  // 365 days: no pings
  std::vector<Millis> ping_stage_intervals{Millis{15'000}, Millis{15'000}, Millis{15'000},
                                           Millis{30'000}, Millis{45'000}};

  // Connecting and navigation.
  std::vector<Millis> connect_backoff{Millis{50},     Millis{250},   Millis{500},   Millis{1'000},
                                      Millis{2'000},  Millis{4'000}, Millis{8'000}, Millis{16'000},
                                      Millis{32'000}, Millis{64'000}};
  std::vector<Millis> navi_backoff{Millis{0},      Millis{1'000},  Millis{2'000},
                                   Millis{4'000},  Millis{8'000},  Millis{16'000},
                                   Millis{32'000}, Millis{64'000}, Millis{128'000}};
  Millis navi_request{5'000};          // one HTTP navigation request
  Millis navi_refresh_age{7'200'000};  // cached navigation data older than this is refreshed

  // HTTP exchanges, each covering the whole request and answer.
  Millis http_report{30'000};          // device and push-token reports
  Millis http_upload{300'000};         // a media upload (and a multipart upload's start and end)
  Millis http_upload_part{300'000};    // one part of a multipart upload
  Millis http_download{3'600'000};     // a media download
  Millis http_download_stall{60'000};  // a download's request with no byte moving ends
  Millis download_end{5'000};  // destroy's wait for the downloads it ends to settle their files

  // Host answers and engine pauses.
  Millis searchable_words_answer{3'000};  // host's searchable words of a message
  Millis sight_compress_answer{30'000};   // host's compression of a short video
  Millis destruct_tick{1'000};            // burn-after-reading countdown step (one second)
  Millis typing_disappear{6'000};         // typing status: send throttle and expiry, until set
  Millis chatroom_delayed_sync{180'000};  // delayed pull / key-value sync of a chat room
  Millis typing_window{6'000};            // default typing interval
  Millis resend_pause{300};               // pause after each resent message
  Millis message_lookup_retry{200};       // second look-up of a message not yet stored
  Millis store_retry{1'000};              // next write of what a failed store write kept
  Millis store_retry_max{60'000};         // a store retry's wait doubles up to this
  Millis setting_resync_wait{30'000};     // a refused pin or mute waiting for a newer sync time

  // Chat-room rejoin timer.
  Millis chatroom_rejoin_step{2'000};  // a quiet wait after which failed rooms are joined again

  // The wait of a store retry after it waited `waited` and the store still
  // failed: twice as long, no longer than store_retry_max (nor shorter than
  // the first wait, store_retry).
  [[nodiscard]] Millis next_store_retry(Millis waited) const noexcept {
    return std::max(store_retry, std::min(waited * 2, store_retry_max));
  }

  // The back-off before attempt `attempt` (0-based): the table entry, or its
  // last entry once the attempts run past the table.
  static Millis backoff_at(const std::vector<Millis>& table, std::size_t attempt) noexcept {
    if (table.empty()) return Millis{0};
    return attempt < table.size() ? table[attempt] : table.back();
  }
};

// Wall time, in milliseconds since the Unix epoch, behind an interface so that
// tests can set the clock.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::int64_t now_ms() const = 0;
};

// The system's clock; one shared instance.
std::shared_ptr<const WallClock> system_wall_clock();

}  // namespace vlim
