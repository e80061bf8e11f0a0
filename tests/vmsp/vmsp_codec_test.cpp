#include "engine/src/vmsp/vmsp_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <set>
#include <utility>

#include "engine/src/vmsp/package_reader.h"
#include "engine/src/vmsp/scramble_kernels.h"
#include "engine/src/vmsp/vmsp_stream.h"
#include "tests/vmsp/vmsp_test_util.h"

namespace vlim {
namespace {

using test::Bytes;

Bytes encode(std::uint8_t header, Bytes payload, std::uint8_t mode = 0) {
  auto frame = vmsp_encode(header, std::move(payload), mode);
  EXPECT_TRUE(frame.has_value());
  return frame.value_or(Bytes{});
}

// A QueryAck frame whose body is `body`.
Bytes query_ack_frame(std::uint16_t message_id, const Bytes& body, std::uint8_t mode = 0) {
  VmpsStreamWriter w;
  w.write_u16(message_id);
  w.write_bytes(Bytes{0, 0, 0, 7, 0, 0});
  w.write_bytes(body);
  return encode(0x60, w.take(), mode);
}

const VmspQueryAck& as_query_ack(const VmspPackage& p) {
  return std::get<VmspQueryAck>(p.value);
}

TEST(VmspCodec, LengthFieldIsTheShortestForm) {
  const struct {
    std::size_t length;
    Bytes field;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {16'383, {0xFF, 0x7F}},
      {16'384, {0x80, 0x80, 0x01}},
      {2'097'151, {0xFF, 0xFF, 0x7F}},
      {2'097'152, {0x80, 0x80, 0x80, 0x01}},
      {268'435'455, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const auto field = encode_length(c.length);
    ASSERT_TRUE(field.has_value());
    EXPECT_EQ(Bytes(field->view().begin(), field->view().end()), c.field);
  }
  EXPECT_EQ(encode_length(268'435'456).error(), VmspError::PayloadTooLarge);
}

TEST(VmspCodec, FrameLayout) {
  EXPECT_EQ(encode(0xC0, {}), (Bytes{0xC0, 0xC0, 0x00}));

  Bytes payload(200);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  for (const std::uint8_t mode : {0, 1, 2}) {
    const auto frame = encode(0x30, payload, mode);
    ASSERT_EQ(frame.size(), 204u);
    EXPECT_EQ(frame[0], 0x30);
    EXPECT_EQ(frame[1], 0xF9);
    EXPECT_EQ(frame[2], 0xC8);
    EXPECT_EQ(frame[3], 0x01);
    const auto& key = scramble_key(mode);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      ASSERT_EQ(frame[4 + i], payload[i] ^ key[i % 8]) << i;
    }
  }
}

TEST(VmspCodec, ScrambleKeysByMode) {
  EXPECT_EQ(&scramble_key(2), &scramble_key(255));
  EXPECT_EQ(&scramble_key(2), &scramble_key(3));
  EXPECT_NE(&scramble_key(0), &scramble_key(1));
  EXPECT_NE(&scramble_key(1), &scramble_key(2));
  // Word-wise and byte-wise parts agree at every length around a word.
  for (std::size_t n = 0; n <= 25; ++n) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
    Bytes copy = data;
    scramble(copy, 255);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(copy[i], data[i] ^ scramble_key(2)[i % 8]);
    scramble(copy, 2);
    EXPECT_EQ(copy, data);
  }
}

TEST(VmspCodec, ScrambleAtEveryLengthAndAlignment) {
  // The vector loop aligns its chunks (on the source's lines when it copies)
  // and handles the first and last chunk apart: compare with the key byte by
  // byte, copying and in place, at every start within a cache line, copying
  // to a destination that starts elsewhere in its line.
  Bytes data(1200);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const auto& key = scramble_key(1);
  for (const std::size_t n : {1, 63, 64, 65, 100, 127, 128, 129, 191, 1029}) {
    for (std::size_t offset = 0; offset < 64; ++offset) {
      const std::size_t to = (offset * 37 + 5) % 64;
      SCOPED_TRACE(testing::Message() << "n " << n << " offset " << offset << " to " << to);
      const std::span<const std::uint8_t> in(data.data() + offset, n);
      Bytes copied(n + 128, 0xEE);
      scramble_copy(in, copied.data() + to, 1);
      Bytes in_place(data.begin(), data.end());
      scramble(std::span(in_place).subspan(offset, n), 1);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(copied[to + i], in[i] ^ key[i % 8]) << i;
        ASSERT_EQ(in_place[offset + i], in[i] ^ key[i % 8]) << i;
      }
      // Nothing outside the range is touched.
      EXPECT_EQ(copied[to + n], 0xEE);
      EXPECT_TRUE(std::all_of(copied.begin(), copied.begin() + static_cast<std::ptrdiff_t>(to),
                              [](std::uint8_t b) { return b == 0xEE; }));
      EXPECT_TRUE(std::equal(data.begin() + static_cast<std::ptrdiff_t>(offset + n), data.end(),
                             in_place.begin() + static_cast<std::ptrdiff_t>(offset + n)));
    }
  }
}

// Every build of the scramble loops that this processor runs gives the bytes
// of the portable build, copying, in place and shifting back, at every start
// within a cache line and at lengths around the vector widths. Skipped
// builds are named, so that a run on a smaller processor says so.
TEST(VmspCodec, EveryScrambleBuildTheProcessorRunsAgreesWithThePortableOne) {
  Bytes data(1300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 5);
  const std::size_t sizes[] = {0, 1, 7, 31, 32, 33, 63, 64, 65, 127, 128, 129, 200, 1029};
  int checked = 0;
  for (const auto& [isa, name] :
       {std::pair{ScrambleIsa::Avx2, "AVX2"}, std::pair{ScrambleIsa::Avx512, "AVX-512"}}) {
    if (!scramble_isa_runs(isa)) {
      std::cout << "[ SKIPPED  ] " << name << ": not run by this processor\n";
      continue;
    }
    ++checked;
    SCOPED_TRACE(name);
    for (const std::uint8_t mode : {0, 1, 7}) {
      for (const std::size_t n : sizes) {
        for (std::size_t offset = 0; offset < 64; ++offset) {
          SCOPED_TRACE(testing::Message()
                       << "mode " << int(mode) << " n " << n << " offset " << offset);
          const std::span<const std::uint8_t> in(data.data() + offset, n);
          Bytes want(n + 128, 0xEE), got(n + 128, 0xEE);
          scramble_copy_with(ScrambleIsa::Portable, in, want.data() + offset, mode);
          scramble_copy_with(isa, in, got.data() + offset, mode);
          ASSERT_EQ(got, want);
          for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(want[offset + i], in[i] ^ scramble_key(mode)[i % 8]);
          }

          Bytes want_in_place(data), got_in_place(data);
          scramble_copy_with(ScrambleIsa::Portable, std::span(want_in_place).subspan(offset, n),
                             want_in_place.data() + offset, mode);
          scramble_copy_with(isa, std::span(got_in_place).subspan(offset, n),
                             got_in_place.data() + offset, mode);
          ASSERT_EQ(got_in_place, want_in_place);

          // In whole lines: the bytes of the lines around the range are
          // left as they were.
          FrameBytes lines(data.begin(), data.end());
          scramble_lines_with(isa, lines.data() + 64 + offset, n, mode);
          for (std::size_t i = 0; i < lines.size(); ++i) {
            const bool in_range = i >= 64 + offset && i < 64 + offset + n;
            ASSERT_EQ(lines[i],
                      in_range ? data[i] ^ scramble_key(mode)[(i - 64 - offset) % 8] : data[i])
                << i;
          }

          for (const std::size_t shift : {1, 2, 6}) {
            Bytes want_shifted(data), got_shifted(data);
            scramble_shift_back_with(ScrambleIsa::Portable, want_shifted.data() + offset, n, shift,
                                     mode);
            scramble_shift_back_with(isa, got_shifted.data() + offset, n, shift, mode);
            ASSERT_EQ(got_shifted, want_shifted) << "shift " << shift;
            for (std::size_t i = 0; i < n; ++i) {
              ASSERT_EQ(want_shifted[offset + shift + i],
                        data[offset + i] ^ scramble_key(mode)[i % 8]);
            }
          }
        }
      }
    }
  }
  // The codec uses the widest build that runs.
  const ScrambleIsa in_use = scramble_isa_in_use();
  EXPECT_TRUE(scramble_isa_runs(in_use));
  if (scramble_isa_runs(ScrambleIsa::Avx512)) {
    EXPECT_EQ(in_use, ScrambleIsa::Avx512);
  }
  std::cout << "scramble builds checked: " << checked << "\n";
}

TEST(VmspCodec, EncodingIntoAKeptBufferGivesTheSameFrames) {
  // Sizes around the length-field steps, largest first and then smaller, so
  // the kept buffer both grows and shrinks.
  Bytes frame;
  for (const std::size_t n : {16'384u, 16'383u, 200u, 128u, 127u, 0u, 70'000u, 5u}) {
    SCOPED_TRACE(n);
    Bytes payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    const auto expected = encode(0x30, payload, 2);
    ASSERT_TRUE(vmsp_encode_into(0x30, payload, 2, frame).has_value());
    EXPECT_EQ(frame, expected);
    EXPECT_EQ(frame.size(), frame_size(n));
    // A payload with room behind it becomes the frame in place.
    Bytes roomy = payload;
    roomy.reserve(n + kMaxFramePrefix);
    EXPECT_EQ(encode(0x30, std::move(roomy), 2), expected);
  }
}

TEST(VmspCodec, FramesAreReadInPlace) {
  const Bytes body = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  PackageReader reader(0);
  reader.append(test::concat({encode(0x3B, body), encode(0xD0, {})}));

  auto r = reader.next_frame();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->header, VmspHeader::from_byte(0x3B));
  EXPECT_EQ(Bytes((*r)->payload.begin(), (*r)->payload.end()), body);
  EXPECT_TRUE(reader.more_pending());
  r = reader.next_frame();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->header.vmsp_type, VmspType::PingResp);
  EXPECT_TRUE((*r)->payload.empty());
  EXPECT_FALSE(reader.more_pending());
  r = reader.next_frame();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());

  // A bad frame stops frame reads and package reads alike.
  reader.append(Bytes{0x30, 0x00, 0x01, 0xAA});
  EXPECT_EQ(reader.next_frame().error(), VmspError::ChecksumFailed);
  EXPECT_EQ(reader.next().error(), VmspError::ChecksumFailed);
}

// Frames are descrambled where they were received in whole cache lines:
// payloads of every length around a line, starting at every offset within
// one, in reads that fill the room the reader gives to its last byte. The
// bytes around each payload (prefixes, other frames, the room's end) come out
// as they went in.
TEST(VmspCodec, FramesAreDescrambledInWholeLinesAtEveryOffset) {
  const std::uint8_t mode = 1;
  std::vector<Bytes> payloads;
  Bytes stream;
  for (std::size_t n = 0; n <= 130; ++n) payloads.emplace_back(n);
  for (const std::size_t n : {1024u, 1029u, 4000u}) payloads.emplace_back(n);
  for (std::size_t f = 0; f < payloads.size(); ++f) {
    for (std::size_t i = 0; i < payloads[f].size(); ++i) {
      payloads[f][i] = static_cast<std::uint8_t>(f * 7 + i * 13);
    }
    const auto frame = encode(0x30, payloads[f], mode);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  for (const std::size_t read : {PackageReader::kReadSize, std::size_t{1}, std::size_t{63},
                                 std::size_t{64}, std::size_t{65}, std::size_t{700}}) {
    SCOPED_TRACE(read);
    PackageReader reader(mode);
    std::size_t offset = 0;
    std::size_t got = 0;
    std::set<std::size_t> starts;
    while (offset < stream.size()) {
      auto room = reader.prepare(read);
      const std::size_t n = std::min(room.size(), stream.size() - offset);
      std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(offset), n, room.begin());
      reader.commit(n);
      offset += n;
      for (;;) {
        auto r = reader.next_frame();
        ASSERT_TRUE(r.has_value());
        if (!*r) break;
        ASSERT_LT(got, payloads.size());
        ASSERT_EQ(Bytes((*r)->payload.begin(), (*r)->payload.end()), payloads[got]) << got;
        starts.insert(reinterpret_cast<std::uintptr_t>((*r)->payload.data()) % 64);
        ++got;
      }
    }
    EXPECT_EQ(got, payloads.size());
    EXPECT_EQ(reader.unread(), 0u);
    if (read == PackageReader::kReadSize) EXPECT_EQ(starts.size(), 64u);
  }
}

TEST(VmspCodec, ReaderWaitsForFragmentedFrames) {
  const Bytes body(300, 0x5A);
  const auto frame = query_ack_frame(9, body, 1);
  PackageReader reader(1);
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    reader.append({&frame[i], 1});
    const auto r = reader.next();
    ASSERT_TRUE(r.has_value()) << i;
    ASSERT_FALSE(r->has_value()) << i;
    ASSERT_FALSE(reader.more_pending());
  }
  reader.append({&frame.back(), 1});
  const auto r = reader.next();
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(as_query_ack(**r).message_id, 9);
  EXPECT_EQ(as_query_ack(**r).body, body);
  EXPECT_EQ(reader.unread(), 0u);
}

// The socket reader logs why no package came out: a prefix still
// incomplete, a payload still incomplete, or a payload no package accepts.
TEST(VmspCodec, StepTellsWhyNoPackageCameOut) {
  const Bytes body(200, 0x11);
  const Bytes ack = query_ack_frame(5, body);      // payload 208 bytes: a two-byte length field
  const Bytes rejected = encode(0x50, {1, 2, 3});  // a Query, which only clients send
  const struct {
    const char* name;
    Bytes bytes;
    ReadStatus status;
    std::size_t payload_length;
  } cases[] = {
      {"nothing", {}, ReadStatus::HeaderIncomplete, 0},
      {"header and checksum", Bytes(ack.begin(), ack.begin() + 2), ReadStatus::HeaderIncomplete, 0},
      {"inside the length field", Bytes(ack.begin(), ack.begin() + 3), ReadStatus::HeaderIncomplete,
       0},
      {"payload cut short", Bytes(ack.begin(), ack.end() - 1), ReadStatus::PayloadIncomplete, 208},
      {"rejected payload", rejected, ReadStatus::Rejected, 3},
      {"package", ack, ReadStatus::Package, 208},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageReader reader(0);
    reader.append(c.bytes);
    const auto step = reader.step();
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(step->status, c.status);
    EXPECT_EQ(step->payload_length, c.payload_length);
    EXPECT_EQ(step->package.has_value(), c.status == ReadStatus::Package);
  }
}

TEST(VmspCodec, ReaderSplitsCoalescedFrames) {
  const auto a = query_ack_frame(1, {1, 2, 3});
  const auto b = query_ack_frame(2, {});
  PackageReader reader(0);
  reader.append(test::concat({a, b, Bytes(b.begin(), b.begin() + 2)}));

  auto r = reader.next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(as_query_ack(**r).message_id, 1);
  EXPECT_TRUE(reader.more_pending());
  r = reader.next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(as_query_ack(**r).message_id, 2);
  EXPECT_TRUE(as_query_ack(**r).body.empty());
  EXPECT_TRUE(reader.more_pending());  // two bytes of a third frame
  r = reader.next();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(reader.more_pending());
  reader.append(Bytes(b.begin() + 2, b.end()));
  r = reader.next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(as_query_ack(**r).message_id, 2);
  EXPECT_FALSE(reader.more_pending());
}

TEST(VmspCodec, ReaderAssemblesLargeFramesOverSeveralReads) {
  Bytes body(70'000);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i);
  const auto frame = query_ack_frame(77, body, 7);
  PackageReader reader(7);
  std::size_t offset = 0;
  int reads = 0;
  std::optional<VmspPackage> got;
  while (offset < frame.size()) {
    auto room = reader.prepare();
    // Once the frame's length is known, the room ends where the frame does.
    ASSERT_EQ(room.size(), offset == 0 ? PackageReader::kReadSize
                                       : std::min(PackageReader::kReadSize, frame.size() - offset));
    const std::size_t n = std::min(room.size(), frame.size() - offset);
    std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(offset), n, room.begin());
    reader.commit(n);
    offset += n;
    ++reads;
    auto r = reader.next();
    ASSERT_TRUE(r.has_value());
    if (*r) got = std::move(*r);
  }
  EXPECT_EQ(reads, 4);
  ASSERT_TRUE(got);
  EXPECT_EQ(as_query_ack(*got).body, body);
}

// A large payload stays where it was received: its body takes the reader's
// storage over, and the reader takes the storage the kept package held for
// its body, so large frames in a row alternate between two storages and
// nothing is copied or allocated. A large frame with bytes received behind
// it is copied out as any other.
TEST(VmspCodec, LargePayloadsAreDescrambledWhereTheyWereReceived) {
  const std::uint8_t mode = 2;
  std::vector<Bytes> bodies;
  for (int i = 0; i < 5; ++i) {
    // Each no longer than the one before: it fits the storage it gets back.
    Bytes body(PackageReader::kLargePayload + 5000 - 1000 * static_cast<std::size_t>(i));
    for (std::size_t j = 0; j < body.size(); ++j) body[j] = static_cast<std::uint8_t>(j * 7 + i);
    bodies.push_back(std::move(body));
  }
  PackageReader reader(mode);
  VmspPackage kept;
  std::vector<const std::uint8_t*> storage;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto frame = query_ack_frame(static_cast<std::uint16_t>(i), bodies[i], mode);
    std::size_t offset = 0;
    ReadStatus status = ReadStatus::HeaderIncomplete;
    while (offset < frame.size()) {
      auto room = reader.prepare();
      ASSERT_LE(room.size(), offset == 0 ? room.size() : frame.size() - offset);
      const std::size_t n = std::min(room.size(), frame.size() - offset);
      std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(offset), n, room.begin());
      reader.commit(n);
      offset += n;
      auto r = reader.step_into(kept);
      ASSERT_TRUE(r.has_value());
      status = r->status;
    }
    ASSERT_EQ(status, ReadStatus::Package);
    EXPECT_EQ(as_query_ack(kept).message_id, i);
    EXPECT_EQ(as_query_ack(kept).body, bodies[i]);
    storage.push_back(as_query_ack(kept).body.data());
  }
  EXPECT_NE(storage[1], storage[0]);
  EXPECT_EQ(storage[2], storage[0]);

  // Two large frames in one append: the first has the second behind it.
  reader.append(test::concat({query_ack_frame(3, bodies[3], mode),
                              query_ack_frame(4, bodies[4], mode)}));
  for (std::uint16_t id : {3, 4}) {
    auto r = reader.step_into(kept);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, ReadStatus::Package);
    EXPECT_EQ(as_query_ack(kept).message_id, id);
    EXPECT_EQ(as_query_ack(kept).body, bodies[id]);
  }
  EXPECT_EQ(reader.unread(), 0u);
}

// Storage a package gives back for the reader's also starts frames on its
// first cache line: when it is shorter than the way to that line it is
// lengthened within its capacity, and when it cannot hold a line there it is
// dropped. Frames read from it afterwards touch none of the bytes in front
// of it.
TEST(VmspCodec, StorageGivenBackStartsFramesOnALine) {
  const std::uint8_t mode = 1;
  Bytes large(PackageReader::kLargePayload + 100);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 3);
  const auto large_frame = query_ack_frame(2, large, mode);
  for (const bool holds_a_line : {true, false}) {
    SCOPED_TRACE(holds_a_line);
    PackageReader reader(mode);
    VmspPackage kept;
    reader.append(query_ack_frame(1, Bytes(2, 0x11), mode));
    ASSERT_TRUE(reader.step_into(kept).has_value());
    // The kept body: two bytes in storage that starts off a line, with or
    // without room for its first line. Small blocks are placed off a line
    // more often; the search keeps what it tried, so each try is new.
    std::vector<Bytes> tried;
    Bytes body;
    for (std::size_t capacity = 80; capacity < 400 && body.capacity() == 0; ++capacity) {
      Bytes v;
      v.reserve(holds_a_line ? capacity : 40);
      const std::size_t first = (64 - reinterpret_cast<std::uintptr_t>(v.data()) % 64) % 64;
      if (first != 0 && (first + 64 <= v.capacity()) == holds_a_line) {
        body = std::move(v);
      } else {
        tried.push_back(std::move(v));
      }
    }
    ASSERT_NE(body.capacity(), 0u);
    body.assign(2, 0x11);
    std::get<VmspQueryAck>(kept.value).body = std::move(body);

    // A large frame takes the reader's storage and gives the body's back.
    std::size_t offset = 0;
    while (offset < large_frame.size()) {
      auto room = reader.prepare();
      const std::size_t n = std::min(room.size(), large_frame.size() - offset);
      std::copy_n(large_frame.begin() + static_cast<std::ptrdiff_t>(offset), n, room.begin());
      reader.commit(n);
      offset += n;
      ASSERT_TRUE(reader.step_into(kept).has_value());
    }
    ASSERT_EQ(as_query_ack(kept).body, large);

    for (std::size_t n = 0; n <= 70; ++n) {
      Bytes payload(n);
      for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(n + i);
      reader.append(encode(0x30, payload, mode));
      auto r = reader.next_frame();
      ASSERT_TRUE(r && *r) << n;
      EXPECT_EQ(Bytes((*r)->payload.begin(), (*r)->payload.end()), payload);
    }
  }
}

// A read that claims more bytes than the room it was given: only that room
// counts, so bytes nobody wrote never become part of a frame.
TEST(VmspCodec, ReaderCommitsNoMoreThanThePreparedRoom) {
  const Bytes frame = query_ack_frame(9, {1, 2, 3});
  PackageReader reader(0);
  auto room = reader.prepare(4);
  ASSERT_EQ(room.size(), 4u);
  std::copy_n(frame.begin(), 4, room.begin());
  reader.commit(PackageReader::kReadSize);
  EXPECT_EQ(reader.unread(), 4u);
  reader.commit(100);  // nothing prepared
  EXPECT_EQ(reader.unread(), 4u);
  auto none = reader.next();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  reader.append(Bytes(frame.begin() + 4, frame.end()));
  auto r = reader.next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(as_query_ack(**r).body, (Bytes{1, 2, 3}));
}

TEST(VmspCodec, ReaderRefusesBadFrames) {
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"wrong checksum", {0xD0, 0xD1, 0x00}},
      // Zero written as 80 00, checksum taken over the long form and over the
      // short form: the long form fails either way.
      {"superfluous length byte", {0xD0, 0xD0 ^ 0x80, 0x80, 0x00}},
      {"superfluous length byte, short checksum", {0xD0, 0xD0, 0x80, 0x00}},
      {"fifth length byte", {0x60, 0x60, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"fourth byte continues, nothing behind", {0x60, 0x60, 0x80, 0x80, 0x80, 0x80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageReader reader(0);
    reader.append(c.bytes);
    EXPECT_EQ(reader.next().error(), VmspError::ChecksumFailed);
    // The stream stays refused, even when good frames follow.
    reader.append(query_ack_frame(1, {}));
    EXPECT_EQ(reader.next().error(), VmspError::ChecksumFailed);
  }
}

TEST(VmspCodec, ReaderRefusesOversizedFrameBeforeItsPayload) {
  const auto frame = query_ack_frame(1, Bytes(101, 0));
  PackageReader reader(0, 108);  // payload 109 bytes: one too many
  reader.append(Bytes(frame.begin(), frame.begin() + 3));
  EXPECT_EQ(reader.next().error(), VmspError::FrameTooLarge);

  PackageReader fits(0, 109);
  fits.append(frame);
  const auto r = fits.next();
  ASSERT_TRUE(r && *r);
}

TEST(VmspCodec, RejectedPayloadIsConsumedAndReadingGoesOn) {
  PackageReader reader(0);
  reader.append(test::concat({
      encode(0x50, Bytes(20, 1)),    // a Query: clients never receive one
      encode(0x60, Bytes{0, 1, 0}),  // a QueryAck too short
      query_ack_frame(5, {9}),
  }));
  for (int i = 0; i < 2; ++i) {
    const auto r = reader.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(reader.more_pending());
  }
  const auto r = reader.next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(as_query_ack(**r).message_id, 5);
}

TEST(VmspCodec, RandomStreamsInRandomChunks) {
  std::mt19937 rng(1234);
  const std::size_t sizes[] = {0, 1, 119, 120, 127, 128, 16'375, 16'376, 16'384, 30'000};
  for (int round = 0; round < 20; ++round) {
    const auto mode = static_cast<std::uint8_t>(rng() % 4);
    Bytes stream;
    std::vector<Bytes> bodies;
    for (int i = 0; i < 12; ++i) {
      Bytes body(sizes[rng() % std::size(sizes)]);
      for (auto& b : body) b = static_cast<std::uint8_t>(rng());
      const auto frame = query_ack_frame(static_cast<std::uint16_t>(i), body, mode);
      stream.insert(stream.end(), frame.begin(), frame.end());
      bodies.push_back(std::move(body));
    }
    PackageReader reader(mode);
    std::size_t offset = 0;
    std::size_t got = 0;
    while (offset < stream.size()) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 25'000, stream.size() - offset);
      reader.append({stream.data() + offset, n});
      offset += n;
      do {
        auto r = reader.next();
        ASSERT_TRUE(r.has_value());
        if (*r) {
          ASSERT_LT(got, bodies.size());
          EXPECT_EQ(as_query_ack(**r).message_id, got);
          EXPECT_EQ(as_query_ack(**r).body, bodies[got]);
          ++got;
        }
      } while (reader.more_pending());
    }
    EXPECT_EQ(got, bodies.size());
    EXPECT_EQ(reader.unread(), 0u);
  }
}

TEST(VmspStream, StringsAndIntegers) {
  VmpsStreamWriter w;
  ASSERT_TRUE(w.write_string("héllo"));
  w.write_u16(0xABCD);
  w.write_bytes(test::Bytes{0x00, 0x03, 'a', 0xFF, 'b'});  // invalid UTF-8 inside
  w.write_bytes(test::Bytes{0x00, 0x05, 'x'});             // cut short
  const auto bytes = w.take();
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0x06);

  VmspStreamReader r(bytes);
  EXPECT_EQ(r.read_string(), "héllo");
  EXPECT_EQ(r.read_u16(), 0xABCD);
  EXPECT_EQ(r.read_string(),
            "a\xEF\xBF\xBD"
            "b");
  const auto before = r.position();
  EXPECT_EQ(r.read_string(), std::nullopt);
  EXPECT_EQ(r.position(), before);
  EXPECT_EQ(r.read_u32(), std::nullopt);
  EXPECT_EQ(r.remaining(), 3u);
}

TEST(VmspStream, WriterRefusesOverlongStrings) {
  VmpsStreamWriter w;
  EXPECT_TRUE(w.write_string(std::string(65'535, 'a')));
  EXPECT_EQ(w.bytes().size(), 65'537u);
  EXPECT_EQ(w.write_string(std::string(65'536, 'a')).error(), VmspError::StringTooLong);
  EXPECT_EQ(w.bytes().size(), 65'537u);
}

}  // namespace
}  // namespace vlim
