/* The conversation and typing functions driven by the C host: drafts make
 * two conversations of its own (a private one and a discussion), which it
 * then lists, pins, mutes, searches, counts, clears, syncs and removes; the
 * quiet hours are set, read and removed on the peer servers; the typing
 * status goes to the demo peer. Every function of the area is called. */
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "c_host.h"
#include "vlim.h"

/* An enum constant rather than a variable; it bounds the wait for each callback in seconds. */
enum { kWaitSeconds = 60 };

/* The callbacks look for this target id to set notes_found, so the calls and the checks have to
   use the same string. */
static const char* const kNotes = "demo-notes";
static const char* const kDiscussion = "demo-discussion";

/* What one call's callback handed over. The callback fills it, then raises
 * the latch; the host reads it once the latch was raised. */
struct Answer {
  /* Each call gets an Answer of its own, so its latch is raised once and needs no reset between
     calls. */
  struct HostLatch latch;
  int32_t code;
  /* Holds a flag, an unread count or a mute level; got_text stores 1 for a text and 0 for null. */
  int64_t number;
  int32_t count;
  int notes_found; /* a list held kNotes */
  char text[64];
};
/* The values follow the order of the fields: latch, code, number, count, notes_found, text. The -1
   values keep an unfilled answer from passing for success or for a count of 0, and the zeroed text
   is what keep_text relies on for its terminator. */
#define ANSWER_INIT                   \
  {                                   \
    HOST_LATCH_INIT, -1, -1, -1, 0, { \
      0                               \
    }                                 \
  }

static void keep_text(struct Answer* a, const char* text) {
  if (text == NULL) return;
  /* Copies at most 63 characters. strncpy adds no terminator when the text is longer, so the last
     byte must still be the 0 that ANSWER_INIT put there. */
  strncpy(a->text, text, sizeof a->text - 1);
}

static void got_code(void* context, int32_t code) {
  struct Answer* a = context;
  a->code = code;
  host_latch_raise(&a->latch);
}
/* A flag or a number; the C signatures differ, the keeping does not. */
static void got_number(void* context, int32_t code, int64_t value) {
  struct Answer* a = context;
  a->code = code;
  a->number = value;
  host_latch_raise(&a->latch);
}
/* A wrapper rather than a cast of got_number, because calling a function through an incompatible
   pointer type is undefined. The flag widens to 0 or 1. */
static void got_bool(void* context, int32_t code, bool value) {
  got_number(context, code, value);
}
static void got_int32(void* context, int32_t code, int32_t value) {
  got_number(context, code, value);
}
static void got_text(void* context, int32_t code, const char* text) {
  struct Answer* a = context;
  a->code = code;
  keep_text(a, text);
  /* Tells a null text from an empty one, which would look the same in text. */
  a->number = text == NULL ? 0 : 1;
  host_latch_raise(&a->latch);
}
static void got_conversation(void* context, int32_t code, const VlimConversation* conversation) {
  struct Answer* a = context;
  a->code = code;
  /* A missing conversation arrives as null and becomes a count of 0, which removal uses to prove
     that the conversation is gone. */
  a->count = conversation == NULL ? 0 : 1;
  if (conversation != NULL) {
    /* The record is read only inside this branch and before the raise; what the host needs later
       is copied into the Answer. */
    a->notes_found = strcmp(conversation->target_id, kNotes) == 0;
    a->number = conversation->mute_level;
    keep_text(a, conversation->draft);
  }
  host_latch_raise(&a->latch);
}
static void got_conversations(void* context, int32_t code, const VlimConversation* list,
                              int32_t count) {
  struct Answer* a = context;
  a->code = code;
  a->count = count;
  for (int32_t i = 0; i < count; ++i) {
    /* Only ever set, never cleared, so one match anywhere in the list is enough. */
    if (strcmp(list[i].target_id, kNotes) == 0) a->notes_found = 1;
  }
  host_latch_raise(&a->latch);
}
static void got_message(void* context, int32_t code, const VlimMessageBox* message) {
  struct Answer* a = context;
  a->code = code;
  a->count = message == NULL ? 0 : 1;
  host_latch_raise(&a->latch);
}
static void got_messages(void* context, int32_t code, const VlimMessageBox* list, int32_t count) {
  struct Answer* a = context;
  a->code = code;
  a->count = count;
  /* A null list and a count of 0 must come together. A failure is counted before the raise, so it
     is already recorded when the host goes on. */
  CHECK((list == NULL) == (count == 0));
  host_latch_raise(&a->latch);
}
/* The span lands in count and the level in number, which is where quiet_hours looks for them. */
static void got_quiet(void* context, int32_t code, const char* start, int32_t span, int32_t level) {
  struct Answer* a = context;
  a->code = code;
  keep_text(a, start);
  a->count = span;
  a->number = level;
  host_latch_raise(&a->latch);
}

/* Waits for the one callback of a call; 0 when it did not come. */
static int answered(struct Answer* a) {
  const int came = host_latch_wait(&a->latch, 1, kWaitSeconds);
  /* Counts the missing callback once; callers then skip the value checks, which would only repeat
     the failure. */
  CHECK(came);
  return came;
}

static int64_t now_ms(void) {
  struct timespec t;
  timespec_get(&t, TIME_UTC);
  /* The cast comes before the multiplication, so the product is formed in 64 bits even where
     time_t is narrower. With 12 seconds and 345678901 nanoseconds the result is 12000 + 345 =
     12345. */
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void typing(VlimEngine* engine, const struct Peers* peers) {
  /* Blocking: its callback has run when it returns (no wait needed). */
  struct Answer interval = ANSWER_INIT;
  vlim_engine_set_typing_status_interval(engine, 1000, &interval, got_code);
  /* The zero wait asks only whether the latch is raised already. The code is read only if it is,
     since && stops at the first false. */
  CHECK(host_latch_wait(&interval.latch, 1, 0) && interval.code == 0);
  struct Answer negative = ANSWER_INIT;
  vlim_engine_set_typing_status_interval(engine, -1, &negative, got_code);
  /* A negative interval is refused through the callback, like the other bad arguments here. */
  if (answered(&negative)) CHECK(negative.code == VlimEngineError_InvalidArgumentTimeInterval);

  struct Answer sent = ANSWER_INIT;
  vlim_engine_send_typing_status(engine, 1, peers->peer, NULL, "VL:TxtMsg", &sent, got_code);
  if (answered(&sent)) CHECK(sent.code == 0);
}

/* Drafts make the host's two conversations; the lists then hold them. */
static void drafts_and_lists(VlimEngine* engine) {
  /* Has to come before the pinning, muting and removal: saving the draft is what makes the
     conversation they work on. */
  struct Answer saved = ANSWER_INIT;
  vlim_engine_save_text_message_draft(engine, 1, kNotes, NULL, "a note", &saved, got_code);
  if (answered(&saved)) CHECK(saved.code == 0);
  struct Answer discussion = ANSWER_INIT;
  /* The channel is an empty string here and null for the notes; saving a draft accepts both. */
  vlim_engine_save_text_message_draft(engine, 2, kDiscussion, "", "later", &discussion, got_code);
  if (answered(&discussion)) CHECK(discussion.code == 0);

  struct Answer draft = ANSWER_INIT;
  vlim_engine_get_text_message_draft(engine, 1, kNotes, NULL, &draft, got_text);
  if (answered(&draft)) CHECK(draft.code == 0 && strcmp(draft.text, "a note") == 0);
  struct Answer one = ANSWER_INIT;
  vlim_engine_get_local_conversation(engine, 1, kNotes, NULL, &one, got_conversation);
  if (answered(&one)) CHECK(one.code == 0 && one.notes_found && strcmp(one.text, "a note") == 0);

  const int32_t types[] = {1, 2};
  struct Answer page = ANSWER_INIT;
  vlim_engine_get_local_conversations_by_page(engine, types, 2, 0, 50, &page, got_conversations);
  /* At least 2 rather than exactly 2, because the store may hold other conversations besides the
     host's own. */
  if (answered(&page)) CHECK(page.code == 0 && page.count >= 2 && page.notes_found);
  struct Answer no_count = ANSWER_INIT;
  vlim_engine_get_local_conversations_by_page(engine, types, 2, 0, 0, &no_count, got_conversations);
  if (answered(&no_count)) CHECK(no_count.code == VlimEngineError_InvalidArgumentCount);

  /* Only private, group and system conversations keep unread counts. */
  struct Answer unread = ANSWER_INIT;
  /* The count of 1 passes only the first type, so the discussion type is left out. The notes hold
     a draft but nothing unread, so they must not be listed. */
  vlim_engine_get_local_unread_conversation(engine, types, 1, &unread, got_conversations);
  if (answered(&unread)) CHECK(unread.code == 0 && !unread.notes_found);
  struct Answer search = ANSWER_INIT;
  vlim_engine_search_local_conversations(engine, types, 2, NULL, NULL, 0, "no such words", &search,
                                         got_conversations);
  /* Finding nothing is a success with a count of 0, not an error. */
  if (answered(&search)) CHECK(search.code == 0 && search.count == 0);
}

static void pin_and_mute(VlimEngine* engine) {
  /* This array comes from the engine's allocator, so it goes back through
     vlim_free_conversation_identifier_vec, after the last call that takes it. */
  VlimConversationIdentifier* notes = vlim_malloc_conversation_identifier_vec(1);
  notes[0].conv_type = 1;
  /* The field takes a plain char pointer, so the cast drops const; it points at kNotes itself, not
     at a copy. */
  notes[0].target_id = (char*)kNotes;
  const int32_t types[] = {1};

  struct Answer pinned = ANSWER_INIT;
  vlim_engine_pin_conversations(engine, notes, 1, 1, 0, 0, &pinned, got_code);
  if (answered(&pinned)) CHECK(pinned.code == 0);
  struct Answer status = ANSWER_INIT;
  /* The pin status needs a channel string, even an empty one. The same call with null is refused
     below, while the mute level further down accepts null. */
  vlim_engine_get_local_conversation_pin_status(engine, 1, kNotes, "", &status, got_bool);
  if (answered(&status)) CHECK(status.code == 0 && status.number == 1);
  struct Answer no_channel = ANSWER_INIT;
  vlim_engine_get_local_conversation_pin_status(engine, 1, kNotes, NULL, &no_channel, got_bool);
  if (answered(&no_channel)) CHECK(no_channel.code == VlimEngineError_InvalidArgumentChannelId);
  struct Answer pin_page = ANSWER_INIT;
  vlim_engine_get_local_pin_conversations_by_page(engine, types, 1, 0, 10, 1, &pin_page,
                                                  got_conversations);
  if (answered(&pin_page)) CHECK(pin_page.code == 0 && pin_page.notes_found);

  struct Answer muted = ANSWER_INIT;
  vlim_engine_mute_conversations(engine, notes, 1, VlimPushNotificationMuteLevel_5, &muted,
                                 got_code);
  if (answered(&muted)) CHECK(muted.code == 0);
  struct Answer no_level = ANSWER_INIT;
  /* 3 is not an accepted level. The refusal must leave the earlier setting alone, which the level
     read next confirms by still finding VlimPushNotificationMuteLevel_5. */
  vlim_engine_mute_conversations(engine, notes, 1, 3, &no_level, got_code);
  if (answered(&no_level)) {
    CHECK(no_level.code == VlimEngineError_InvalidArgumentPushNotificationMuteLevel);
  }
  struct Answer level = ANSWER_INIT;
  vlim_engine_get_local_conversation_mute_level(engine, 1, kNotes, NULL, &level, got_int32);
  if (answered(&level)) CHECK(level.code == 0 && level.number == VlimPushNotificationMuteLevel_5);
  /* The muted page is filtered by level as well as by type, so it has to name the level set above
     for the notes to be found. */
  const int32_t levels[] = {VlimPushNotificationMuteLevel_5};
  struct Answer muted_page = ANSWER_INIT;
  vlim_engine_get_local_muted_conversations_by_page(engine, types, 1, 0, 10, levels, 1, &muted_page,
                                                    got_conversations);
  if (answered(&muted_page)) CHECK(muted_page.code == 0 && muted_page.notes_found);
  vlim_free_conversation_identifier_vec(notes, 1);
}

static void quiet_hours(VlimEngine* engine) {
  struct Answer set = ANSWER_INIT;
  vlim_engine_set_no_disturbing(engine, "22:00:00", 480, VlimPushNotificationMuteLevel_5, &set,
                                got_code);
  if (answered(&set)) CHECK(set.code == 0);
  struct Answer read = ANSWER_INIT;
  vlim_engine_get_no_disturbing(engine, &read, got_quiet);
  if (answered(&read)) {
    /* Start, span and level must come back just as they were set: "22:00:00", 480 and 5. */
    CHECK(read.code == 0 && strcmp(read.text, "22:00:00") == 0);
    CHECK(read.count == 480 && read.number == 5);
  }
  struct Answer unset = ANSWER_INIT;
  vlim_engine_unset_no_disturbing(engine, &unset, got_code);
  if (answered(&unset)) CHECK(unset.code == 0);
  struct Answer none = ANSWER_INIT;
  vlim_engine_get_no_disturbing(engine, &none, got_quiet);
  /* With the quiet hours removed, reading them still succeeds, but with no start text and level 0. */
  if (answered(&none)) CHECK(none.code == 0 && none.text[0] == 0 && none.number == 0);
  struct Answer no_engine = ANSWER_INIT;
  vlim_engine_get_no_disturbing(NULL, &no_engine, got_quiet);
  /* Even without an engine the callback is called, so the wait works as usual. */
  if (answered(&no_engine)) CHECK(no_engine.code == VlimEngineError_InvalidArgumentEngineSync);
}

/* Counts answer on the engine's job thread; the conversation of the peer
 * may or may not exist yet, its count is read all the same. */
static void unread(VlimEngine* engine, const struct Peers* peers) {
  struct Answer total = ANSWER_INIT;
  vlim_engine_get_total_unread_count(engine, &total, got_number);
  /* Messages from elsewhere may have arrived, so only the sign of the total can be checked, not
     its value. */
  if (answered(&total)) CHECK(total.code == 0 && total.number >= 0);
  /* A single identifier on the stack serves as an array of one; the fields are type, target and
     channel. */
  VlimConversationIdentifier notes = {1, (char*)kNotes, NULL};
  struct Answer listed = ANSWER_INIT;
  vlim_engine_get_unread_count_by_conversations(engine, &notes, 1, &listed, got_number);
  /* Exactly 0 can be asked of the notes, since the host put only a draft there and no message. */
  if (answered(&listed)) CHECK(listed.code == 0 && listed.number == 0);
  struct Answer peer = ANSWER_INIT;
  vlim_engine_get_unread_count(engine, 1, peers->peer, NULL, &peer, got_number);
  if (answered(&peer)) CHECK(peer.code == 0 && peer.number >= 0);
  const int32_t types[] = {1, 2};
  struct Answer by_types = ANSWER_INIT;
  vlim_engine_get_unread_count_by_conversation_types(engine, types, 2, 1, &by_types, got_number);
  if (answered(&by_types)) CHECK(by_types.code == 0 && by_types.number >= 0);

  struct Answer cleared = ANSWER_INIT;
  vlim_engine_clear_messages_unread_status(engine, 1, kNotes, NULL, &cleared, got_code);
  /* Clearing a conversation that has nothing unread still counts as success. */
  if (answered(&cleared)) CHECK(cleared.code == 0);
  struct Answer by_time = ANSWER_INIT;
  vlim_engine_clear_messages_unread_status_by_send_time(engine, 1, kNotes, NULL, now_ms(), &by_time,
                                                        got_code);
  if (answered(&by_time)) CHECK(by_time.code == 0);
  struct Answer at_zero = ANSWER_INIT;
  vlim_engine_clear_messages_unread_status_by_send_time(engine, 1, kNotes, NULL, 0, &at_zero,
                                                        got_code);
  /* A send time of 0 is refused, while the present time just above is accepted. */
  if (answered(&at_zero)) CHECK(at_zero.code == VlimEngineError_InvalidArgumentTimestamp);
  struct Answer mentions = ANSWER_INIT;
  vlim_engine_get_unread_mentioned_messages(engine, 1, kNotes, NULL, 10, 0, &mentions,
                                            got_messages);
  /* got_messages also checks on this path that an empty result comes with a null list. */
  if (answered(&mentions)) CHECK(mentions.code == 0 && mentions.count == 0);
  struct Answer first = ANSWER_INIT;
  vlim_engine_get_first_unread_message(engine, 1, kNotes, NULL, &first, got_message);
  /* No unread message is reported as code 0 with a null message, which got_message turns into a
     count of 0. */
  if (answered(&first)) CHECK(first.code == 0 && first.count == 0);

  /* The discussion's read position goes to the user's other devices. */
  struct Answer synced = ANSWER_INIT;
  vlim_engine_sync_conversation_read_status(engine, 2, kDiscussion, NULL, now_ms(), &synced,
                                            got_code);
  if (answered(&synced)) CHECK(synced.code == 0);
}

/* The host's conversations go: the private one removed on the server, the
 * discussions cleared locally. */
static void removal(VlimEngine* engine) {
  VlimConversationIdentifier notes = {1, (char*)kNotes, NULL};
  struct Answer removed = ANSWER_INIT;
  vlim_engine_remove_conversations(engine, &notes, 1, &removed, got_code);
  if (answered(&removed)) CHECK(removed.code == 0);
  struct Answer gone = ANSWER_INIT;
  vlim_engine_get_local_conversation(engine, 1, kNotes, NULL, &gone, got_conversation);
  /* Looking up the removed conversation is no error; only the null record shows that it is gone. */
  if (answered(&gone)) CHECK(gone.code == 0 && gone.count == 0);

  const int32_t discussions[] = {2};
  struct Answer cleared = ANSWER_INIT;
  /* Clears by type rather than by target, so the page read afterwards can demand that no
     discussion is left at all. */
  vlim_engine_clear_local_conversations(engine, discussions, 1, &cleared, got_code);
  if (answered(&cleared)) CHECK(cleared.code == 0);
  struct Answer left = ANSWER_INIT;
  vlim_engine_get_local_conversations_by_page(engine, discussions, 1, 0, 10, &left,
                                              got_conversations);
  if (answered(&left)) CHECK(left.code == 0 && left.count == 0);
}

/* drafts_and_lists must run before pin_and_mute, unread and removal, which use its conversations,
   and removal must be last of these. typing and quiet_hours do not depend on them. */
void host_conversations(VlimEngine* engine, const struct Peers* peers) {
  typing(engine, peers);
  drafts_and_lists(engine);
  pin_and_mute(engine);
  quiet_hours(engine);
  unread(engine, peers);
  removal(engine);
}
