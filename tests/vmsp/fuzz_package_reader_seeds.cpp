// Writes the seeds of fuzz_package_reader, in its input's form: a mode byte,
// a limit byte, then the stream in chunks, each a length byte (1 + its value
// mod 64 bytes) and its bytes. The streams hold frames of every package a
// client receives (ConnectAck, Publish, PublishAck, QueryAck, PingResp,
// Disconnect) scrambled with each key, cut into chunks of one byte to a
// whole chunk, a frame over a small limit, a package whose payload is too
// short for its kind, one of a kind clients never receive, and a frame
// whose checksum is wrong.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/vmsp/vmsp_codec.h"
#include "engine/src/vmsp/vmsp_stream.h"
#include "tests/support/fuzz_seeds.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame(std::uint8_t header, const Bytes& payload, std::uint8_t mode) {
  return vlim::vmsp_encode(header, payload, mode).value_or(Bytes{});
}

// Payloads as the server writes them.
Bytes publish(std::string_view topic, std::uint16_t id, std::string_view body) {
  vlim::VmpsStreamWriter w(Bytes(12, 0x5A));  // the digest, which the reader skips
  (void)w.write_string(topic);
  (void)w.write_string("target-1");
  w.write_u16(id);
  w.write_bytes(Bytes(body.begin(), body.end()));
  return w.take();
}
Bytes publish_ack(std::uint16_t id, std::uint16_t status) {
  vlim::VmpsStreamWriter w;
  w.write_u16(id);
  w.write_bytes(Bytes{0x65, 0x00, 0x00, 0x01});  // seconds
  w.write_u16(status);
  w.write_u16(999);  // milliseconds
  (void)w.write_string("uid-1");
  return w.take();
}
Bytes query_ack(std::uint16_t id, std::size_t body_size) {
  vlim::VmpsStreamWriter w;
  w.write_u16(id);
  w.write_bytes(Bytes{0x65, 0x00, 0x00, 0x02});
  w.write_u16(0);
  w.write_bytes(Bytes(body_size, 0x08));
  return w.take();
}

// Every received kind once, scrambled with `mode`.
Bytes every_kind(std::uint8_t mode) {
  Bytes stream;
  for (const Bytes& f : {frame(0x20, Bytes{0x08, 0x00, 0x12, 0x02, 'o', 'k'}, mode),
                         frame(0x32, publish("s_msg", 7, "\x0a\x03hey"), mode),
                         frame(0x40, publish_ack(7, 0), mode), frame(0x60, query_ack(8, 40), mode),
                         frame(0xD0, {}, mode), frame(0xE0, Bytes{0x00, 0x01}, mode)}) {
    stream.insert(stream.end(), f.begin(), f.end());
  }
  return stream;
}

// The input: `mode`, `limit`, then `stream` cut into chunks of the sizes
// given in turn (1 to 64).
std::string input(std::uint8_t mode, std::uint8_t limit, const Bytes& stream,
                  std::initializer_list<std::size_t> sizes) {
  std::string out{static_cast<char>(mode), static_cast<char>(limit)};
  std::size_t at = 0;
  for (auto size = sizes.begin(); at < stream.size();) {
    const std::size_t n = std::min(*size, stream.size() - at);
    out.push_back(static_cast<char>(n - 1));
    out.append(stream.begin() + static_cast<std::ptrdiff_t>(at),
               stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    if (std::next(size) != sizes.end()) ++size;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using vlim::test::FuzzSeed;
  constexpr std::uint8_t kNoLimit = 0xFF;  // the reader's own limit
  Bytes bad_checksum = frame(0x60, query_ack(3, 4), 0);
  bad_checksum[1] ^= 0x01;
  const Bytes oversized = frame(0x60, query_ack(4, 300), 1);
  const Bytes short_ack = frame(0x40, Bytes{0x00, 0x09, 0x00}, 2);
  const Bytes client_only = frame(0x52, publish("pullMsg", 5, "\x08\x01"), 0);
  const FuzzSeed seeds[] = {
      {"seed-every-kind-whole-chunks", input(0, kNoLimit, every_kind(0), {64})},
      {"seed-every-kind-byte-by-byte", input(1, kNoLimit, every_kind(1), {1})},
      {"seed-every-kind-mixed-chunks", input(2, kNoLimit, every_kind(2), {3, 17, 1, 64, 9})},
      // The high half of the mode makes payloads from 24 bytes on large.
      {"seed-every-kind-large-payloads", input(0x37, kNoLimit, every_kind(0x37), {40, 5})},
      // A limit byte of 2: payloads over 128 bytes are refused.
      {"seed-over-the-limit", input(1, 2, oversized, {64})},
      {"seed-short-payload", input(2, kNoLimit, short_ack, {64})},
      {"seed-client-only-kind", input(0, kNoLimit, client_only, {10})},
      {"seed-bad-checksum", input(0, kNoLimit, bad_checksum, {2, 64})},
  };
  return vlim::test::write_fuzz_seeds(argc, argv, seeds);
}
