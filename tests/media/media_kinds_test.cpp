// The media contents' JSON (stored and sent forms, strict reading), the path
// rules of their names and types, and the preparations that need no engine:
// voice and high-quality voice checks, the file's fields, the GIF's name and
// size limit.

#include <gtest/gtest.h>

#include <limits>

#include "engine/src/vmsp/message/content/file_message.h"
#include "engine/src/vmsp/message/content/gif_message.h"
#include "engine/src/vmsp/message/content/hqvc_message.h"
#include "engine/src/vmsp/message/content/image_message.h"
#include "engine/src/vmsp/message/content/image_processing.h"
#include "engine/src/vmsp/message/content/sight_message.h"
#include "engine/src/vmsp/message/content/voice_message.h"
#include "engine/src/vmsp/message/media_file.h"
#include "tests/media/media_test_util.h"
#include "tests/message_content/content_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/temp_dir.h"

namespace vlim {
namespace {

using Words = std::optional<std::vector<std::string>>;

// Input, stored form (kRefused when reading fails) and sent form.
struct FormCase {
  // Handed as it is to from_json; what comes out is compared as exact text, so key order counts as
  // well as values.
  std::string_view input;
  // Decides how far the row is checked: with kRefused here, the sent form is never looked at.
  std::string_view stored;
  // Left empty in refused rows, where there is no content to send.
  std::string_view sent;
};

// Runs one table of JSON texts through a content kind. For each row it reads and rewrites the
// text, then compares the sent form, then reads the stored form once more and compares the two
// contents as values. The last step catches a field that is written under a key, or in a shape,
// that the reader does not take back.
template <class Kind>
void expect_forms(const std::vector<FormCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(reencode<Kind>(c.input), c.stored) << c.input;
    // A refused text leaves no content behind, so the steps below, which dereference the result of
    // the read, must not run for it.
    if (c.stored == kRefused) continue;
    // Read here a second time because reencode hands back the stored text, while the checks below
    // need the content itself.
    const auto read = Kind::from_json(c.input);
    EXPECT_EQ(read->encode_for_send(), c.sent) << c.input;
    // The stored form reads back to the same content.
    EXPECT_EQ(Kind::from_json(*read->encode()), *read) << c.input;
  }
}

// A base part of every kind of key, to show where base keys go.
constexpr std::string_view kBase =
    R"("user":{"name":"n","id":"i"},"burnDuration":3,"extra":"e","mentionedInfo":{"userIdList":["u"],"type":1,"mentionedContent":"m"})";

// Wraps a kind's own members, given without braces, into one object with the base members behind
// them. The comma is added only when there are own members: an empty text gives {"user":...}, not
// {,"user":...}. Since the base comes last here and first in the stored form, the tables show that
// the writer fixes the key order and does not copy the input's.
std::string with_base(std::string_view own) {
  return "{" + std::string(own) + (own.empty() ? "" : ",") + std::string(kBase) + "}";
}

// The sent form is the stored one, in the same key order and with nothing dropped. The duration
// must be an integer literal that fits 32 bits: 4294967295 passes and 4294967296 does not, and 1e1
// is refused although its value is 10. A repeated key, text after the object and an array in place
// of the object are refused too, whereas a missing key takes its default.
TEST(MediaKindsTest, VoiceWritesBothFormsAlike) {
  expect_forms<VoiceMessage>({
      {R"({"duration":10,"content":"QUJD"})", R"({"content":"QUJD","duration":10})",
       R"({"content":"QUJD","duration":10})"},
      {R"({})", R"({"content":"","duration":0})", R"({"content":"","duration":0})"},
      {R"({"duration":7,"extra":"e","burnDuration":5})",
       R"({"extra":"e","burnDuration":5,"content":"","duration":7})",
       R"({"extra":"e","burnDuration":5,"content":"","duration":7})"},
      {R"({"duration":4294967295})", R"({"content":"","duration":4294967295})",
       R"({"content":"","duration":4294967295})"},
      {R"({"duration":-1})", kRefused, ""},
      {R"({"duration":1.5})", kRefused, ""},
      {R"({"duration":1e1})", kRefused, ""},
      {R"({"duration":"15"})", kRefused, ""},
      {R"({"duration":null})", kRefused, ""},
      {R"({"duration":4294967296})", kRefused, ""},
      {R"({"content":1})", kRefused, ""},
      {R"({"content":"a","content":"b"})", kRefused, ""},
      {R"({"content":"a"} x)", kRefused, ""},
      {R"(["a"])", kRefused, ""},
  });
}

// The two forms differ in order as well as in content. Stored, the base part comes first and the
// kind's own keys follow in a fixed order; sent, the keys are sorted by name, also inside
// "mentionedInfo", and "localPath" is gone. The user's "portrait" is written as null though the
// input does not mention it.
TEST(MediaKindsTest, HighQualityVoiceDropsItsLocalPathWhenSent) {
  expect_forms<HQVoiceMessage>({
      {with_base(R"("duration":10,"remoteUrl":"https://r","localPath":"/p/a.aac","name":"a.aac")"),
       R"({"user":{"id":"i","name":"n","portrait":null},"mentionedInfo":{"type":1,"userIdList":["u"],"mentionedContent":"m"},"extra":"e","burnDuration":3,"name":"a.aac","localPath":"/p/a.aac","remoteUrl":"https://r","duration":10})",
       R"({"burnDuration":3,"duration":10,"extra":"e","mentionedInfo":{"mentionedContent":"m","type":1,"userIdList":["u"]},"name":"a.aac","remoteUrl":"https://r","user":{"id":"i","name":"n","portrait":null}})"},
      {R"({})", R"({"name":"","localPath":"","remoteUrl":"","duration":0})",
       R"({"duration":0,"name":"","remoteUrl":""})"},
      {R"({"duration":"10"})", kRefused, ""},
      {R"({"remoteUrl":null})", kRefused, ""},
      {R"({"name":"a","name":"a"})", kRefused, ""},
  });
}

// A missing "content" and a null one both mean that no thumbnail is held, and neither form then
// writes the key. Unlike the short video's, this kind's "isFull" is part of the sent form, and it
// must be a real boolean: 1 and "true" are refused. Unknown keys such as "url" are skipped without
// failing the read.
TEST(MediaKindsTest, ImageWritesItsThumbnailOnlyWhenHeld) {
  expect_forms<ImageMessage>({
      {with_base(R"("isFull":true,"content":"QQ==","imageUri":"u","localPath":"/l","name":"n")"),
       R"({"user":{"id":"i","name":"n","portrait":null},"mentionedInfo":{"type":1,"userIdList":["u"],"mentionedContent":"m"},"extra":"e","burnDuration":3,"name":"n","localPath":"/l","imageUri":"u","content":"QQ==","isFull":true})",
       R"({"burnDuration":3,"content":"QQ==","extra":"e","imageUri":"u","isFull":true,"mentionedInfo":{"mentionedContent":"m","type":1,"userIdList":["u"]},"name":"n","user":{"id":"i","name":"n","portrait":null}})"},
      {R"({})", R"({"name":"","localPath":"","imageUri":"","isFull":false})",
       R"({"imageUri":"","isFull":false,"name":""})"},
      {R"({"content":null})", R"({"name":"","localPath":"","imageUri":"","isFull":false})",
       R"({"imageUri":"","isFull":false,"name":""})"},
      // An empty thumbnail is a thumbnail.
      {R"({"content":""})",
       R"({"name":"","localPath":"","imageUri":"","content":"","isFull":false})",
       R"({"content":"","imageUri":"","isFull":false,"name":""})"},
      // Only "imageUri" is the address.
      {R"({"remoteUrl":"r","url":"r"})",
       R"({"name":"","localPath":"","imageUri":"","isFull":false})",
       R"({"imageUri":"","isFull":false,"name":""})"},
      {R"({"isFull":1})", kRefused, ""},
      {R"({"isFull":"true"})", kRefused, ""},
      {R"({"imageUri":5})", kRefused, ""},
      {R"({"content":5})", kRefused, ""},
      {R"({"imageUri":"a","imageUri":"b"})", kRefused, ""},
  });
}

// The data size must keep all 64 bits: 18446744073709551615 has to come back digit for digit, and
// would not if it passed through a double, which rounds it up by one. Width and height stop at 32
// bits, so 4294967296 is refused, and 2.0 is no integer here even though it has no fraction.
TEST(MediaKindsTest, GifWritesSizesAsIntegers) {
  expect_forms<GifMessage>({
      {with_base(
           R"("gifDataSize":18446744073709551615,"height":2,"width":4294967295,"remoteUrl":"r","localPath":"/g.gif","name":"g.gif")"),
       R"({"user":{"id":"i","name":"n","portrait":null},"mentionedInfo":{"type":1,"userIdList":["u"],"mentionedContent":"m"},"extra":"e","burnDuration":3,"name":"g.gif","localPath":"/g.gif","remoteUrl":"r","width":4294967295,"height":2,"gifDataSize":18446744073709551615})",
       R"({"burnDuration":3,"extra":"e","gifDataSize":18446744073709551615,"height":2,"mentionedInfo":{"mentionedContent":"m","type":1,"userIdList":["u"]},"name":"g.gif","remoteUrl":"r","user":{"id":"i","name":"n","portrait":null},"width":4294967295})"},
      {R"({})", R"({"name":"","localPath":"","remoteUrl":"","width":0,"height":0,"gifDataSize":0})",
       R"({"gifDataSize":0,"height":0,"name":"","remoteUrl":"","width":0})"},
      {R"({"width":"100"})", kRefused, ""},
      {R"({"width":4294967296})", kRefused, ""},
      {R"({"gifDataSize":-1})", kRefused, ""},
      {R"({"gifDataSize":2.0})", kRefused, ""},
      {R"({"height":null})", kRefused, ""},
  });
  EXPECT_EQ(GifMessage::get_msg_type(),
            (MessageType{"VL:GIFMsg", MessageFlag::Count, true, false, false}));
}

// The looseness has limits. A number may come as a string ("15" reads as 15), and "isFull" may be
// 1 or "TRUE"; but 1.5, -1, values beyond the field's range and the word "yes" are refused, and
// the text fields stay strict. A null is accepted for "content", where it means no thumbnail, but
// not for "sightUrl". Numbers read from strings are written back as plain numbers.
TEST(MediaKindsTest, ShortVideoReadsLooseNumbersAndKeepsIsFullLocal) {
  expect_forms<SightMessage>({
      {R"({"duration":"15","size":"2048","isFull":1})",
       R"({"name":"","localPath":"","sightUrl":"","size":2048,"duration":15,"isFull":true})",
       R"({"duration":15,"name":"","sightUrl":"","size":2048})"},
      {with_base(
           R"("isFull":false,"duration":3,"size":9,"content":"QUJD","sightUrl":"s","localPath":"/v.mp4","name":"v.mp4")"),
       R"({"user":{"id":"i","name":"n","portrait":null},"mentionedInfo":{"type":1,"userIdList":["u"],"mentionedContent":"m"},"extra":"e","burnDuration":3,"name":"v.mp4","localPath":"/v.mp4","sightUrl":"s","content":"QUJD","size":9,"duration":3,"isFull":false})",
       R"({"burnDuration":3,"content":"QUJD","duration":3,"extra":"e","mentionedInfo":{"mentionedContent":"m","type":1,"userIdList":["u"]},"name":"v.mp4","sightUrl":"s","size":9,"user":{"id":"i","name":"n","portrait":null}})"},
      {R"({"isFull":"TRUE","content":null})",
       R"({"name":"","localPath":"","sightUrl":"","size":0,"duration":0,"isFull":true})",
       R"({"duration":0,"name":"","sightUrl":"","size":0})"},
      {R"({"duration":-1})", kRefused, ""},
      {R"({"duration":4294967296})", kRefused, ""},
      {R"({"size":1.5})", kRefused, ""},
      {R"({"isFull":"yes"})", kRefused, ""},
      {R"({"name":1})", kRefused, ""},
      {R"({"sightUrl":null})", kRefused, ""},
  });
  EXPECT_EQ(SightMessage::get_msg_type(),
            (MessageType{"VL:SightMsg", MessageFlag::Count, true, false, false}));
}

// Reading derives nothing: with only a local path of "/x/report.PDF", name and type stay empty.
// Filling them in is the work of prepare_file_message. Unlike the short video's, the size given as
// a string is refused.
TEST(MediaKindsTest, FileSearchesByItsName) {
  expect_forms<FileMessage>({
      {with_base(R"("size":12,"type":"pdf","fileUrl":"f","localPath":"/r.pdf","name":"r.pdf")"),
       R"({"user":{"id":"i","name":"n","portrait":null},"mentionedInfo":{"type":1,"userIdList":["u"],"mentionedContent":"m"},"extra":"e","burnDuration":3,"name":"r.pdf","localPath":"/r.pdf","fileUrl":"f","type":"pdf","size":12})",
       R"({"burnDuration":3,"extra":"e","fileUrl":"f","mentionedInfo":{"mentionedContent":"m","type":1,"userIdList":["u"]},"name":"r.pdf","size":12,"type":"pdf","user":{"id":"i","name":"n","portrait":null}})"},
      {R"({"localPath":"/x/report.PDF"})",
       R"({"name":"","localPath":"/x/report.PDF","fileUrl":"","type":"","size":0})",
       R"({"fileUrl":"","name":"","size":0,"type":""})"},
      {R"({"size":"100"})", kRefused, ""},
      {R"({"size":-1})", kRefused, ""},
      {R"({"type":null})", kRefused, ""},
  });
  // A file without a name still yields a list of one empty word, not an absent or an empty list.
  EXPECT_EQ(FileMessage::from_json(R"({})")->get_searchable_words(), Words({""}));
  EXPECT_EQ(FileMessage::from_json(R"({"name":"r.pdf"})")->get_searchable_words(),
            Words({"r.pdf"}));
}

// A host's text is never changed silently: invalid UTF-8 fails both forms.
TEST(MediaKindsTest, InvalidUtf8FailsBothForms) {
  // The byte 0xFF occurs nowhere in valid UTF-8, so this text is invalid whatever follows it.
  const std::string bad = "a\xff";
  // Takes the content through its common interface, so one check serves all the kinds. Both forms
  // are tried because they are produced by separate calls and either could let the text through.
  const auto expect_fails = [](const MessageContentTrait& m) {
    EXPECT_EQ(m.encode(), std::unexpected(EngineError::JsonParserFailed)) << m.debug();
    EXPECT_EQ(m.encode_for_send(), std::unexpected(EngineError::JsonParserFailed)) << m.debug();
  };
  // From here on each content is default-built and gets a single bad field, so that field alone
  // can be the cause of the failure. The field varies between thumbnail or voice text, name,
  // address and type.
  VoiceMessage voice;
  voice.base64 = bad;
  expect_fails(voice);
  HQVoiceMessage hqvc;
  hqvc.media_name = bad;
  expect_fails(hqvc);
  ImageMessage image;
  image.base64 = bad;
  expect_fails(image);
  GifMessage gif;
  gif.remote_url = bad;
  expect_fails(gif);
  SightMessage sight;
  sight.media_name = bad;
  expect_fails(sight);
  FileMessage file;
  file.file_type = bad;
  expect_fails(file);
  // Also in the base part.
  FileMessage with_base;
  // The base part is optional and absent by default; it has to be created before its fields can be
  // set.
  with_base.base_info = BaseInfo{};
  with_base.base_info->base_extra = bad;
  expect_fails(with_base);
}

// Goes through pointers to the interface, as code that does not know the kind would. The address
// is checked by its getter and not in the JSON, because its key differs between kinds:
// "remoteUrl", "imageUri", "sightUrl" or "fileUrl".
TEST(MediaKindsTest, MediaFieldsThroughTheContentInterface) {
  std::vector<std::unique_ptr<MessageContentTrait>> kinds;
  kinds.push_back(std::make_unique<HQVoiceMessage>());
  kinds.push_back(std::make_unique<ImageMessage>());
  kinds.push_back(std::make_unique<GifMessage>());
  kinds.push_back(std::make_unique<SightMessage>());
  kinds.push_back(std::make_unique<FileMessage>());
  for (auto& kind : kinds) {
    kind->set_media_url("u");
    kind->set_local_path("/l");
    kind->set_media_name("n");
    EXPECT_EQ(kind->get_media_url(), "u");
    EXPECT_EQ(kind->get_local_path(), "/l");
    EXPECT_EQ(kind->get_media_name(), "n");
    EXPECT_NE(kind->encode()->find(R"("localPath":"/l")"), std::string::npos) << kind->debug();
    EXPECT_EQ(kind->encode_for_send()->find("localPath"), std::string::npos) << kind->debug();
  }
  // The voice is no media kind: its text stays inside the message.
  VoiceMessage voice;
  // The call is accepted and has no effect, so generic code may make it on any of these contents
  // without asking for the kind first.
  voice.set_local_path("/l");
  EXPECT_EQ(voice.get_local_path(), "");
}

// Trailing slashes and "." parts are skipped before the last part is taken, so "a/b/./" gives "b".
// A path that ends in ".." names no file and gives nothing, and so does one whose last part is not
// valid UTF-8.
TEST(MediaPathTest, FinalComponentAndExtension) {
  struct Case {
    std::string_view path;
    std::optional<std::string> last;
  };
  const Case cases[] = {
      {"/a/b/report.pdf", "report.pdf"},
      {"report", "report"},
      {"/a/b/", "b"},
      {"/a/b//", "b"},
      {"a/b/.", "b"},
      {"a/b/./", "b"},
      {"./x", "x"},
      {"a//b", "b"},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"a/..", std::nullopt},
      {"..", std::nullopt},
      {"/a/\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_file::final_component(c.path), c.last) << c.path;
  }
  // The raw variant keeps bytes that are not UTF-8 and reports a missing name as empty text
  // instead of an absent value. A type can thus still be found for a file whose name cannot be
  // used as text.
  EXPECT_EQ(media_file::last_component("/a/\xff.pdf/"), "\xff.pdf");
  EXPECT_EQ(media_file::last_component("/a/.."), "");

  struct ExtCase {
    std::string_view name;
    std::optional<std::string_view> ext;
  };
  // The extension is what follows the last dot, in its own case, unless that dot is the first
  // character: ".profile" has none, while "..abc" has "abc". An empty extension ("file.") is not
  // the same as none ("README"), and the file's type depends on the difference.
  const ExtCase exts[] = {
      {"report.PDF", "PDF"}, {"archive.tar.gz", "gz"}, {"file.", ""},
      {"..abc", "abc"},      {"README", std::nullopt}, {".profile", std::nullopt},
  };
  for (const auto& c : exts) {
    EXPECT_EQ(media_file::extension(c.name), c.ext) << c.name;
  }
}

// Both bounds are inclusive. The valid values also have to stay silent in the log.
TEST(MediaPrepareTest, VoiceDurationFromOneToSixty) {
  auto& log = test::DevLogRecorder::install();
  for (std::uint32_t ok : {1u, 60u}) {
    EXPECT_TRUE(check_voice_duration(ok)) << ok;
  }
  EXPECT_TRUE(log.take().empty());
  for (std::uint32_t bad : {0u, 61u}) {
    EXPECT_EQ(check_voice_duration(bad), std::unexpected(EngineError::InvalidArgumentAudioDuration))
        << bad;
    // Taking the records empties the recorder, so each round counts its own two.
    const auto records = log.take();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0],
              (test::DevLogRecord{1, "invalid 'content.duration': " + std::to_string(bad)}));
    // Just the start is compared: the error's name is fixed here, the rest of the text is not.
    EXPECT_TRUE(records[1].text.starts_with("Error: InvalidArgumentAudioDuration, "));
  }
}

// Rows with two faults show which check speaks first. With neither path nor a valid duration, the
// path is reported; an address already present ends the checks at once, even with a duration of 0.
// For "/a/clip.aac" with 61 seconds the name is still empty afterwards, so the name is filled in
// only once the duration has passed.
TEST(MediaPrepareTest, HighQualityVoiceChecksInOrder) {
  auto& log = test::DevLogRecorder::install();
  struct Case {
    std::string_view name;
    std::string local_path;
    std::string remote_url;
    std::string media_name;
    std::uint32_t duration;
    Result<void> result;
    // Checked after failures too, to show what a refused call leaves in the content.
    std::string name_after;
  };
  const Case cases[] = {
      {"uploaded passes unchecked", "", "https://r", "", 0, {}, ""},
      {"name from the path", "/a/b/clip.aac", "", "", 10, {}, "clip.aac"},
      {"given name stays", "/a/b/clip.aac", "", "mine", 10, {}, "mine"},
      {"path before duration", "", "", "", 0,
       std::unexpected(EngineError::InvalidArgumentMediaLocalPath), ""},
      {"no usable name", "/a/b/..", "", "", 10,
       std::unexpected(EngineError::InvalidArgumentMediaLocalPath), ""},
      {"too long", "/a/clip.aac", "", "", 61,
       std::unexpected(EngineError::InvalidArgumentAudioDuration), ""},
  };
  for (const auto& c : cases) {
    HQVoiceMessage m;
    m.local_path = c.local_path;
    m.remote_url = c.remote_url;
    m.media_name = c.media_name;
    m.duration = c.duration;
    EXPECT_EQ(handle_msg_before_send(m), c.result) << c.name;
    EXPECT_EQ(m.media_name, c.name_after) << c.name;
  }
  // Drops what the refused rows logged, so it does not stay in the recorder.
  log.take();
}

// The three fields are filled in the order name, type, size, each only if it was not given. A
// failure stops the rest but undoes nothing: for "gone.doc" the name and the type "doc" stay while
// the size remains 0.
TEST(MediaPrepareTest, FileFillsNameTypeAndSize) {
  auto& log = test::DevLogRecorder::install();
  test::TempDir dir;
  struct Case {
    std::string file;  // created with five bytes unless empty
    FileMessage given;
    Result<void> result;
    std::string name;
    std::string type;
    std::uint64_t size;
  };
  const auto local = [](std::string path) {
    FileMessage m;
    m.local_path = std::move(path);
    return m;
  };
  // Name, type and size are all given here, so nothing is left to derive and the missing file goes
  // unnoticed.
  FileMessage named = local(dir.file("missing.bin"));
  named.media_name = "shown.txt";
  named.file_type = "txt";
  named.size = 12;
  // A given name skips the naming step. Without it, the paths with invalid bytes would be refused
  // there and the choice of type could not be tested.
  const auto shown = [&local](std::string path) {
    FileMessage m = local(std::move(path));
    m.media_name = "shown";
    return m;
  };
  FileMessage uploaded;
  uploaded.remote_url = "https://f";
  // No extension gives the type "bin", and so does one that is not text; a bare trailing dot gives
  // an empty type. The rows build on each other: the file "\xff\xfe.pdf" made for the first row
  // that uses it still exists for the next, so that refusal comes from its name and not from a
  // missing file.
  const Case cases[] = {
      {"report.PDF", local(dir.file("report.PDF")), {}, "report.PDF", "PDF", 5},
      {"README", local(dir.file("README")), {}, "README", "bin", 5},
      {".profile", local(dir.file(".profile")), {}, ".profile", "bin", 5},
      {"archive.tar.gz", local(dir.file("archive.tar.gz")), {}, "archive.tar.gz", "gz", 5},
      {"file.", local(dir.file("file.")), {}, "file.", "", 5},
      // Only the extension has to be text for the type; the name from such a
      // path is refused before the type is looked at.
      {"\xff\xfe.pdf", shown(dir.file("\xff\xfe.pdf")), {}, "shown", "pdf", 5},
      {"", local(dir.file("\xff\xfe.pdf")),
       std::unexpected(EngineError::InvalidArgumentMediaLocalPath), "", "", 0},
      {"report.\xff", shown(dir.file("report.\xff")), {}, "shown", "bin", 5},
      // A non-zero size is trusted: the missing file is not looked at.
      {"", named, {}, "shown.txt", "txt", 12},
      {"", uploaded, {}, "", "", 0},
      {"", FileMessage{}, std::unexpected(EngineError::InvalidArgumentMediaLocalPath), "", "", 0},
      // Name and type are kept when measuring fails.
      {"", local(dir.file("gone.doc")), std::unexpected(EngineError::InvalidArgumentMediaLocalPath),
       "gone.doc", "doc", 0},
      {"", local(dir.file("..")), std::unexpected(EngineError::InvalidArgumentMediaLocalPath), "",
       "", 0},
      {"", local(dir.path().string()), std::unexpected(EngineError::InvalidArgumentMediaLocalPath),
       dir.path().filename().string(), "bin", 0},
  };
  for (const auto& c : cases) {
    if (!c.file.empty()) test::write_file(dir.file(c.file), "12345");
    // The preparation writes into the content it is given, so it works on a copy and the row keeps
    // the original for the messages.
    FileMessage m = c.given;
    EXPECT_EQ(prepare_file_message(m), c.result) << c.given.debug();
    EXPECT_EQ(m.media_name, c.name) << c.given.debug();
    EXPECT_EQ(m.file_type, c.type) << c.given.debug();
    EXPECT_EQ(m.size, c.size) << c.given.debug();
  }
  log.take();
}

// The image's name has 32 hex digits whatever the path's length, even for an empty path. The GIF's
// name is URL-safe base64 without padding, so it may be shorter: the 13 bytes of "/sdcard/a.gif"
// give 18 characters, and no path gives more than the 32 that 24 bytes need. The two camera paths
// differ only after their 24th byte and share a name, so equal names do not mean equal paths.
TEST(MediaPrepareTest, SaveFileNames) {
  EXPECT_EQ(build_image_save_file_name(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(build_image_save_file_name("/sdcard/DCIM/photo.jpg"),
            "4ac350c61ebc723229271db2c8b7f2df");

  struct Case {
    std::string_view path;
    std::string_view name;
  };
  const Case cases[] = {
      {"", ""},
      {"/sdcard/a.gif", "L3NkY2FyZC9hLmdpZg"},
      {"\xfb\xff", "-_8"},
      // Only the first 24 bytes count.
      {"/sdcard/DCIM/Camera/IMG_0001.gif", "L3NkY2FyZC9EQ0lNL0NhbWVyYS9JTUdf"},
      {"/sdcard/DCIM/Camera/IMG_0002.gif", "L3NkY2FyZC9EQ0lNL0NhbWVyYS9JTUdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_gif_save_file_name(c.path), c.name) << c.path;
  }
}

// The limit is in units of 1024 bytes, and a size equal to it still passes: 2048 allows 2097152
// bytes and refuses one more. Without a configured value it is 3072, or 3145728 bytes. A limit of
// 0 lets through only an empty file, and a negative one not even that.
TEST(MediaPrepareTest, GifLimitComparedExactly) {
  struct Case {
    std::uint64_t size;
    std::optional<std::int64_t> kb;
    bool over;
  };
  constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();
  // Paired with the largest size, this limit shows that the product must not wrap. Times 1024 it
  // is far above 64 bits and nothing can exceed it; cut to 64 bits it would become 2^64 - 1024,
  // and the largest size would wrongly count as over. With 2^53 the product is 2^63, which fits,
  // and the same size is rightly over.
  constexpr auto kMaxI64 = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {3'145'728, std::nullopt, false},
      {3'145'729, std::nullopt, true},
      {2'097'152, 2048, false},
      {2'097'153, 2048, true},
      {0, 0, false},
      {1, 0, true},
      {0, -1, true},
      {kMaxU64, kMaxI64, false},
      {kMaxU64, 1LL << 53, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gif_size_over_limit(c.size, c.kb), c.over) << c.size;
  }
}

}  // namespace
}  // namespace vlim
