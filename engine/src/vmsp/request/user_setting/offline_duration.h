#pragma once
// The offline-too-long test: whether the user was away longer than the
// server keeps offline messages ("OffMsgDur", in days). Shared by the
// user-settings answer and the post-connect sequence, so the arithmetic on
// stored times exists once.

#include <cstdint>
#include <string_view>

namespace vlim {

// The days of an "OffMsgDur" text: one optional sign and decimal digits that
// fit 32 bits; any other text is 0.
[[nodiscard]] std::int32_t offline_duration_days(std::string_view text) noexcept;

// (connect_ack_time - last_pong) > (days - 1) days, in milliseconds. The
// difference saturates, so a damaged stored pong time gives a defined answer.
[[nodiscard]] bool is_offline_duration_exceeded(std::int32_t days, std::int64_t connect_ack_time,
                                                std::int64_t last_pong) noexcept;

}  // namespace vlim
