/*
 * Decides by object name what an outgoing message needs before it goes on. handle_send_message
 * asks the engine's message context whether the name is built-in: if so, handle_send_inner_message
 * compares it with the names that have a preparation; if not, the registered type's media flag
 * decides whether the host-media path runs. A branch that runs first casts the content to the
 * class its name calls for, and a null cast ends in wrong_content. No state is kept between calls,
 * so results show only in the message and the returned error.
 */
#include "engine/src/vmsp/message/handle_message_send.h"

#include <string>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/vmsp/message/content/file_message.h"
#include "engine/src/vmsp/message/content/gif_message.h"
#include "engine/src/vmsp/message/content/hqvc_message.h"
#include "engine/src/vmsp/message/content/image_message.h"
#include "engine/src/vmsp/message/content/media_prepare.h"
#include "engine/src/vmsp/message/content/sight_message.h"
#include "engine/src/vmsp/message/content/undef_media_message.h"
#include "engine/src/vmsp/message/content/voice_message.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/media_file.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {
namespace {

constexpr std::string_view kTarget = "vlim::vmsp::message::handle_message_send";

Result<void> wrong_content() {
  return std::unexpected(record_error(kTarget, EngineError::InvalidArgumentMessageContent));
}

// A host's media kind needs a local file until it has a remote URL, and
// takes its name from that file when it has none.
Result<void> handle_send_custom_media(UndefMediaMessage& media) {
  // A URL ends the work before the path or name is read, so remote media without a name keeps its
  // empty name.
  if (!media.get_media_url().empty()) return {};
  const std::string path = media.get_local_path();
  if (path.empty()) {
    return std::unexpected(record_error(kTarget, EngineError::InvalidArgumentMediaLocalPath));
  }
  std::string name = media.get_media_name();
  if (!name.empty()) return {};
  // The name is filled in a local copy and set on the media only after success, so a failure here
  // leaves the media as it was.
  if (auto filled = media_file::fill_media_name(name, path, kTarget); !filled) return filled;
  media.set_media_name(std::move(name));
  return {};
}

}  // namespace

boost::asio::awaitable<Result<void>> handle_send_inner_message(const EngineContext& engine,
                                                               std::string_view object_name,
                                                               MessageBox& message) {
  MessageContent& content = message.content;
  if (object_name == "VL:ImgMsg") {
    auto* image = content.content_as<ImageMessage>();
    if (image == nullptr) co_return wrong_content();
    co_return co_await handle_msg_before_send(engine, *image);
  }
  if (object_name == "VL:FileMsg") {
    auto* file = content.content_as<FileMessage>();
    if (file == nullptr) co_return wrong_content();
    co_return co_await handle_msg_before_send(engine, *file);
  }
  if (object_name == "VL:HQVCMsg") {
    auto* hqvc = content.content_as<HQVoiceMessage>();
    if (hqvc == nullptr) co_return wrong_content();
    co_return handle_msg_before_send(*hqvc);
  }
  if (object_name == "VL:VcMsg") {
    const auto* voice = content.content_as<VoiceMessage>();
    if (voice == nullptr) co_return wrong_content();
    // Voice is registered as non-media and is only read here: its duration is checked, and no file
    // is prepared.
    co_return check_voice_duration(voice->duration);
  }
  if (object_name == "VL:GIFMsg") {
    auto* gif = content.content_as<GifMessage>();
    if (gif == nullptr) co_return wrong_content();
    co_return co_await handle_msg_before_send(engine, *gif);
  }
  if (object_name == "VL:SightMsg") {
    auto* sight = content.content_as<SightMessage>();
    if (sight == nullptr) co_return wrong_content();
    co_return co_await handle_msg_before_send(engine, *sight);
  }
  // VL:CombineV2Msg also ends here: it is registered as media but has no branch above.
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> MessageHandler::handle_send_message(
    std::shared_ptr<EngineContext> engine, MessageBox& message) {
  // Copied into this coroutine's frame because the awaited call takes the name as a view, which
  // must stay valid while the content changes.
  const std::string object_name = message.content.msg_type().object_name;
  if (engine->message_context.is_inner_message(object_name)) {
    co_return co_await handle_send_inner_message(*engine, object_name, message);
  }
  const auto type = engine->message_context.get_support_message_type(object_name);
  // An unregistered name and a registered non-media type both succeed untouched.
  if (!type || !type->msg_type.is_media_msg) co_return Result<void>{};
  auto* media = message.content.content_as<UndefMediaMessage>();
  if (media == nullptr) co_return wrong_content();
  co_return handle_send_custom_media(*media);
}

}  // namespace vlim
