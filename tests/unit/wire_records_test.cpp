/*
 * Pins down the wire records: readers accept only records whose members have the expected JSON
 * types and bounds, and writers produce text the readers take back unchanged. The helpers beneath
 * them (strict base64, UTF-8 repair, billing-link checks) are tested on their own. Most cases are
 * tables run in a loop, with the offending text streamed into the failure message so a broken case
 * names itself.
 */
#include "voice/wire_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tomlet::voice {
namespace {

// A complete, valid me record with pair as its last member; every variant in the table below is
// derived from it by meWith.
constexpr std::string_view kMe =
    R"({"learnerId":"l-1","firstContact":true,"nudgeLines":["Hi!"],"secondsLeftToday":600.5,)"
    R"("subscription":{"status":"active","periodEnd":1767225600},"entitled":true,"pair":"fr-en"})";

// kMe with one member replaced (or removed when `value` is empty).
std::string meWith(std::string_view name, std::string_view value) {
  std::string text(kMe);
  const auto key = "\"" + std::string(name) + "\":";
  // The value ends at the first ',' or '}' after the key for flat members; subscription instead
  // ends just past its first '}', which lands on the comma that follows.
  const auto start = text.find(key);
  // Members are flat except subscription, whose object ends at the first '}'.
  auto end = name == "subscription" ? text.find('}', start) + 1 : text.find_first_of(",}", start);
  // The nudge array holds commas of its own, so it ends just past its ']'.
  if (name == "nudgeLines") end = text.find(']', start) + 1;
  if (value.empty()) {
    // Removal also takes one comma: the one after the member, or, for the last member (where end
    // sits on the closing '}'), the one before it, so removing pair erases from its leading comma
    // and leaves the '}'.
    const bool last = text[end] == '}';
    text.erase(last ? start - 1 : start, end - start + 1);
  } else {
    // Only the value's characters, from after the colon up to end, are swapped; the key stays.
    text.replace(start + key.size(), end - start - key.size(), value);
  }
  return text;
}

TEST(WireRecordsTest, MeMembersAndTheirBounds) {
  ASSERT_TRUE(readMe(kMe));
  // periodEnd reads back as a plain integer.
  EXPECT_EQ(readMe(kMe)->subscription, (Subscription{"active", 1767225600}));
  struct Case {
    std::string_view name;
    std::string_view value;  // empty: the member is missing
    bool valid;
  };
  // Strings must be nonempty, the nudge list nonempty with no empty line, seconds a finite
  // non-negative number, and each member of its exact type. pair may be null but not empty or
  // missing, while subscription may be missing, null or malformed and the record still reads.
  // 1e400 overflows a double and fails, while 1e-400 rounds to zero, which the bound allows.
  const Case cases[] = {
      {"learnerId", R"("")", false},
      {"learnerId", "", false},
      {"firstContact", "1", false},
      {"nudgeLines", "[]", false},
      {"nudgeLines", R"(["a",""])", false},
      {"nudgeLines", R"(["a","é"])", true},
      {"secondsLeftToday", "0", true},
      {"secondsLeftToday", "-0.5", false},
      {"secondsLeftToday", "1e400", false},
      {"secondsLeftToday", R"("5")", false},
      {"entitled", "null", false},
      {"pair", "null", true},
      {"pair", R"("")", false},
      {"pair", "", false},
      {"subscription", "", true},
      {"subscription", "null", true},
      {"subscription", R"({"status":"gone","periodEnd":1})", true},
      {"subscription", R"({"status":"paused","periodEnd":-1})", true},
      // Past a double's range: an infinite number fails a member, never the text.
      {"subscription", R"({"status":"active","periodEnd":1e400})", true},
      {"secondsLeftToday", "1e-400", true},
  };
  for (const auto& c : cases) {
    const auto text = meWith(c.name, c.value);
    EXPECT_EQ(readMe(text).has_value(), c.valid) << text;
  }
  // A missing or malformed subscription reads as none instead of failing the record.
  EXPECT_EQ(readMe(meWith("subscription", ""))->subscription, std::nullopt);
  // An unknown status such as "gone" makes the subscription none.
  EXPECT_EQ(readMe(meWith("subscription", R"({"status":"gone","periodEnd":1})"))->subscription,
            std::nullopt);
  // A null pair reads as none rather than failing the record.
  EXPECT_EQ(readMe(meWith("pair", "null"))->pair, std::nullopt);
  // An infinite periodEnd fails only the subscription, not the record.
  EXPECT_EQ(
      readMe(meWith("subscription", R"({"status":"active","periodEnd":1e400})"))->subscription,
      std::nullopt);
}

TEST(WireRecordsTest, EscapedSurrogatesWithoutTheirPairReadAsReplacementCharacters) {
  // A lone high surrogate escape becomes one U+FFFD replacement, encoded as EF BF BD.
  EXPECT_EQ(readStreamLine(R"({"type":"text","sentence":0,"text":"Oui \ud83d"})").event,
            StreamEvent(TextEvent{0, "Oui \xEF\xBF\xBD"}));
  EXPECT_EQ(readStreamLine(R"({"type":"text","sentence":0,"text":"\ude00\\ud83d"})").event,
            StreamEvent(TextEvent{0, "\xEF\xBF\xBD\\ud83d"}));
  // A pair is one character, as before.
  EXPECT_EQ(readStreamLine(R"({"type":"text","sentence":0,"text":"\ud83d\ude00"})").event,
            StreamEvent(TextEvent{0, "\xF0\x9F\x98\x80"}));
}

TEST(WireRecordsTest, FailureBodies) {
  // Members beyond code and message are ignored.
  EXPECT_EQ(readFailure(R"({"code":"over_budget","message":"Enough.","extra":1})"),
            (Failure{"over_budget", "Enough."}));
  // A code outside the list keeps its message.
  EXPECT_EQ(readFailure(R"({"code":"teapot","message":"Short and stout."})"),
            (Failure{"internal_error", "Short and stout."}));
  // The code must be a string and the message present and nonempty; text that is not JSON, or
  // nothing at all, reads as no failure.
  EXPECT_EQ(readFailure(R"({"code":418,"message":"x"})"), std::nullopt);
  EXPECT_EQ(readFailure(R"({"code":"not_found","message":""})"), std::nullopt);
  EXPECT_EQ(readFailure(R"({"code":"not_found"})"), std::nullopt);
  EXPECT_EQ(readFailure("<html>502</html>"), std::nullopt);
  EXPECT_EQ(readFailure(""), std::nullopt);
}

TEST(WireRecordsTest, StreamLines) {
  using Kind = StreamLine::Kind;
  struct Case {
    std::string_view line;
    Kind kind;
  };
  // sentence must be a whole number from 0 to 9007199254740991 (2^53 − 1), with 1.0 counting as
  // whole; text must be nonempty, transcripts may be empty. sampleRate runs from 8000 to 96000
  // inclusive, and data must be nonempty, padded base64 with no white space, no '-' or '_' and no
  // extra '='. done needs all four timings. Any members under an unknown type give unknownType. A
  // trailing '\r' is dropped, but a line that is only '\r' or starts with a byte order mark is
  // malformed.
  const Case cases[] = {
      {R"({"type":"transcript","text":""})", Kind::event},
      {R"({"type":"text","sentence":0,"text":"Bonjour."})", Kind::event},
      {R"({"type":"text","sentence":1.0,"text":"Bonjour."})", Kind::event},
      {R"({"type":"text","sentence":1.5,"text":"Bonjour."})", Kind::malformed},
      {R"({"type":"text","sentence":-1,"text":"Bonjour."})", Kind::malformed},
      {R"({"type":"text","sentence":9007199254740992,"text":"a"})", Kind::malformed},
      {R"({"type":"text","sentence":9007199254740991,"text":"a"})", Kind::event},
      {R"({"type":"text","sentence":0,"text":""})", Kind::malformed},
      {R"({"type":"audio","seq":0,"sampleRate":8000,"data":"AAAA"})", Kind::event},
      {R"({"type":"audio","seq":0,"sampleRate":96000,"data":"AA=="})", Kind::event},
      {R"({"type":"audio","seq":0,"sampleRate":7999,"data":"AAAA"})", Kind::malformed},
      {R"({"type":"audio","seq":0,"sampleRate":100000,"data":"AAAA"})", Kind::malformed},
      {R"({"type":"audio","seq":0,"sampleRate":24000,"data":""})", Kind::malformed},
      {R"({"type":"audio","seq":0,"sampleRate":24000,"data":"AAA"})", Kind::malformed},
      {R"({"type":"audio","seq":0,"sampleRate":24000,"data":"AA AA"})", Kind::malformed},
      {R"({"type":"audio","seq":0,"sampleRate":24000,"data":"AA-_"})", Kind::malformed},
      {R"({"type":"audio","seq":0,"sampleRate":24000,"data":"A==="})", Kind::malformed},
      {R"({"type":"audio","seq":0,"sampleRate":24000,"data":"AAAA\n"})", Kind::malformed},
      {R"({"type":"done","timings":{"transcriptionMs":1,"modelFirstTextMs":2,)"
       R"("voiceFirstAudioMs":3,"totalMs":4.5}})",
       Kind::event},
      {R"({"type":"done","timings":{"transcriptionMs":1,"modelFirstTextMs":2,"totalMs":4}})",
       Kind::malformed},
      {R"({"type":"done"})", Kind::malformed},
      {R"({"type":"error","code":"tts_failed","message":"No voice."})", Kind::event},
      {R"({"type":"error","code":7,"message":"No voice."})", Kind::malformed},
      {R"({"type":"progress","percent":"many"})", Kind::unknownType},
      {R"({"type":7})", Kind::malformed},
      {R"(["type","text"])", Kind::malformed},
      {"", Kind::malformed},
      {"\r", Kind::malformed},
      {"{\"type\":\"transcript\",\"text\":\"hi\"}\r", Kind::event},
      {"\xEF\xBB\xBF{\"type\":\"transcript\",\"text\":\"hi\"}", Kind::malformed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readStreamLine(c.line).kind, c.kind) << c.line;
  }
  // An unknown error code maps to internal_error, as in failure bodies.
  EXPECT_EQ(readStreamLine(R"({"type":"error","code":"teapot","message":"m"})").event,
            StreamEvent(ErrorEvent{{"internal_error", "m"}}));
}

// Long strings take a shorter road through the parser; it must read them the same.
TEST(WireRecordsTest, LongAudioLinesReadLikeShortOnes) {
  // 3000 bytes encode to 4000 base64 characters and 3 bytes to 4, so one data value is long and
  // the other short.
  const std::string data = encodeBase64(std::string(3000, '\x5A'));
  const std::string other = encodeBase64(std::string(3, '\x01'));
  const auto audio = [](std::string_view members) {
    return R"({"type":"audio","seq":2,"sampleRate":24000,)" + std::string(members) + "}";
  };
  EXPECT_EQ(readStreamLine(audio(R"("data":")" + data + "\"")).event,
            StreamEvent(AudioEvent{2, 24000, data}));
  // The last of repeated members counts, however its name is spelled.
  EXPECT_EQ(readStreamLine(audio(R"("data":")" + data + R"(","data":")" + other + "\"")).event,
            StreamEvent(AudioEvent{2, 24000, other}));
  EXPECT_EQ(readStreamLine(audio(R"("data":")" + data + R"(","d\u0061ta":")" + other + "\"")).event,
            StreamEvent(AudioEvent{2, 24000, other}));
  // With the order turned, the long value wins, so the last one counts whichever is long.
  EXPECT_EQ(readStreamLine(audio(R"("data":")" + other + R"(","data":")" + data + "\"")).event,
            StreamEvent(AudioEvent{2, 24000, data}));
  // A long string holding a raw control character, or left open, is no JSON.
  auto broken = data;
  // A raw tab inside the long value.
  broken[100] = '\t';
  EXPECT_EQ(readStreamLine(audio(R"("data":")" + broken + "\"")).kind, StreamLine::Kind::malformed);
  // Left unterminated here, and on the next line closed but followed by a dangling comma.
  EXPECT_EQ(readStreamLine(audio(R"("data":")" + data)).kind, StreamLine::Kind::malformed);
  EXPECT_EQ(readStreamLine(audio(R"("data":")" + data + "\",")).kind, StreamLine::Kind::malformed);
  // A long text with escapes reads them.
  const std::string sentence(300, 'a');
  // 300 characters push the text onto the long road, and its escaped \n must still become a real
  // newline.
  EXPECT_EQ(readStreamLine(R"({"type":"text","sentence":0,"text":")" + sentence + R"(\n"})").event,
            StreamEvent(TextEvent{0, sentence + "\n"}));
}

TEST(WireRecordsTest, BillingLinks) {
  struct Case {
    std::string_view url;
    std::optional<std::string> handedOn;
  };
  // White space around the link is trimmed, tabs and line breaks inside it are removed, and the
  // scheme's case, port, user, query and fragment are kept. Only https with a nonempty host free
  // of spaces and a port up to 65535 is handed on.
  const Case cases[] = {
      {"https://pay.example.com/c/1", "https://pay.example.com/c/1"},
      {" \n https://pay.example.com/c/1\t ", "https://pay.example.com/c/1"},
      {"\xC2\xA0https://pay.example.com/\xE3\x80\x80", "https://pay.example.com/"},
      {"https://pay.exa\tmple.com/c\r\n/1", "https://pay.example.com/c/1"},
      {"HTTPS://pay.example.com:443/x?y#z", "HTTPS://pay.example.com:443/x?y#z"},
      {"https://user@[::1]:8443/", "https://user@[::1]:8443/"},
      {"http://pay.example.com/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"/checkout", std::nullopt},
      {"https://", std::nullopt},
      {"https://pay example.com/", std::nullopt},
      {"https://pay.example.com:99999/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(billingUrl(c.url), c.handedOn) << c.url;
    // Wrapping a link in a billing-link record passes or fails exactly as billingUrl does.
    EXPECT_EQ(readBillingLink(writeBillingLink({std::string(c.url)})).has_value(),
              c.handedOn.has_value());
  }
}

TEST(WireRecordsTest, StrictBase64) {
  // Five bytes are one full three-byte group plus two bytes, hence one '='.
  EXPECT_EQ(decodeBase64("AAECAwQ="), std::string("\0\1\2\3\4", 5));
  EXPECT_EQ(encodeBase64(std::string("\0\1\2\3\4", 5)), "AAECAwQ=");
  EXPECT_EQ(decodeBase64("AAECAwQ"), std::nullopt);     // padding required
  EXPECT_EQ(decodeBase64("AAEC\nAwQ="), std::nullopt);  // no white space
  EXPECT_EQ(decodeBase64("AAECAwQ=AAAA"), std::nullopt);
  // Empty text does not count as strict base64.
  EXPECT_FALSE(isStrictBase64(""));
  // Bits left over by padding are dropped; '=' comes only at the end.
  EXPECT_EQ(decodeBase64("AAE="), std::string("\0\1", 2));
  // "AAF=" differs from "AAE=" only in bits the padding discards, so both give the same two bytes.
  EXPECT_EQ(decodeBase64("AAF="), std::string("\0\1", 2));
  EXPECT_EQ(decodeBase64("AB=="), std::string("\0", 1));
  // An '=' before data, or three '=' in a group, is rejected.
  EXPECT_EQ(decodeBase64("A=AA"), std::nullopt);
  EXPECT_EQ(decodeBase64("A==="), std::nullopt);
}

TEST(WireRecordsTest, Utf8DecodingReplacesEachInvalidSubpart) {
  EXPECT_EQ(utf8Text("caf\xC3\xA9"), "caf\xC3\xA9");
  // A stray invalid byte becomes one replacement and the text around it is kept.
  EXPECT_EQ(utf8Text("a\xFF"
                     "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one replacement; the byte after it stands.
  EXPECT_EQ(utf8Text("\xE2\x82"
                     "a"),
            "\xEF\xBF\xBD"
            "a");
  // Surrogates and overlong forms are not characters.
  EXPECT_EQ(utf8Text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // The encoded surrogate above and this overlong form give one replacement per byte, unlike the
  // truncated sequence, which gives one for the lot.
  EXPECT_EQ(utf8Text("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(isValidUtf8("plain ascii text, long enough for words \xF0\x9F\x91\xBB"));
  // Dropping the last byte of the closing four-byte sequence makes the whole text invalid.
  EXPECT_FALSE(isValidUtf8("plain ascii text, long enough for words \xF0\x9F\x91"));
  // The service's text reaches the learner with the replacement in place.
  EXPECT_EQ(readFailure("{\"code\":\"stt_failed\",\"message\":\"Oops \xFF\"}"),
            (Failure{"stt_failed", "Oops \xEF\xBF\xBD"}));
}

TEST(WireRecordsTest, WrittenRecordsReadBackTheSame) {
  Me me{"l-2", false,  {"Un café ?", "On parle ?"}, 0.25, Subscription{"trialing", 0},
        false, "es-fr"};
  EXPECT_EQ(readMe(writeMe(me)), me);
  // With both optional members cleared, writer and reader must still agree on how absence is
  // written.
  me.subscription.reset();
  me.pair.reset();
  EXPECT_EQ(readMe(writeMe(me)), me);

  LanguagePairs pairs{{{"fr-en", "English", "French"}, {"es-fr", "français", "espagnol"}}};
  EXPECT_EQ(readLanguagePairs(writeLanguagePairs(pairs)), pairs);
  // An empty pair list reads as nothing, as does an empty session id below.
  EXPECT_EQ(readLanguagePairs(R"({"pairs":[]})"), std::nullopt);
  EXPECT_EQ(readSessionStart(writeSessionStart({"s/1 é"})), SessionStart{"s/1 é"});
  EXPECT_EQ(readSessionStart(R"({"sessionId":""})"), std::nullopt);
  EXPECT_EQ(readFailure(writeFailure({"nothing_heard", "Say again?"})),
            (Failure{"nothing_heard", "Say again?"}));
  EXPECT_EQ(readPairChoice(writePairChoice("fr-en")), "fr-en");

  // An event without detail is written with no detail member at all, as the exact text below
  // shows.
  const EventBatch batch{"0.3.1", {{"app_started", std::nullopt}, {"talk_started", "key"}}};
  EXPECT_EQ(readEventBatch(writeEventBatch(batch)), batch);
  EXPECT_EQ(writeEventBatch(batch), R"({"version":"0.3.1","events":[{"name":"app_started"},)"
                                    R"({"name":"talk_started","detail":"key"}]})");
  // A two-part version is rejected, and so is a batch with no events.
  EXPECT_EQ(readEventBatch(R"({"version":"0.3","events":[{"name":"a"}]})"), std::nullopt);
  EXPECT_EQ(readEventBatch(R"({"version":"0.3.1","events":[]})"), std::nullopt);

  // One event of each kind, including an empty transcript, must come back as an event equal to the
  // one written.
  const std::vector<StreamEvent> events = {
      TranscriptEvent{""},
      TextEvent{3, "¿Qué tal?"},
      AudioEvent{7, 24000, encodeBase64("\x01\x02\x03")},
      DoneEvent{{1, 2.5, 3, 4}},
      ErrorEvent{{"llm_failed", "No words."}},
  };
  for (const auto& event : events) {
    const auto line = readStreamLine(writeStreamEvent(event));
    EXPECT_EQ(line.kind, StreamLine::Kind::event);
    EXPECT_EQ(line.event, event);
  }
}

}  // namespace
}  // namespace tomlet::voice
