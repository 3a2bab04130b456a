// Conversations: POST /v1/sessions starts one; POST .../turns takes a
// recording and streams the answer (transcript, then per sentence a text line
// and its voice in audio chunks as it is synthesized, then done with the
// timings); POST .../opening streams the greeting of a first contact.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "service/api_learner.h"
#include "service/http_util.h"
#include "service/recording.h"
#include "service/tutor.h"

namespace tomlet::service {

namespace {

using Clock = std::chrono::steady_clock;

// The limit is checked on the decoded duration after decoding, not on the body size.
constexpr double kMaxRecordingSeconds = 120;
// Quieter than this over its loudest 50 ms, a recording holds nothing said.
constexpr double kSilenceDb = -45;

// Uses the steady clock, so wall-clock changes cannot skew the reported timings.
double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

enum class RecordingKind { webm, mp4, other };

// Spaces are dropped and letters lower-cased before comparing, so "Audio/WebM; codecs=Opus" counts
// as webm. Webm must name opus exactly, with or without quotes, while mp4 accepts any parameters
// after the semicolon.
RecordingKind kindOf(std::string contentType) {
  std::string compact;
  for (char c : contentType) {
    if (c != ' ') compact += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (compact == "audio/webm;codecs=opus" || compact == "audio/webm;codecs=\"opus\"") {
    return RecordingKind::webm;
  }
  if (compact == "audio/mp4" || compact.starts_with("audio/mp4;")) return RecordingKind::mp4;
  return RecordingKind::other;
}

// What a streamed answer needs once the checks have passed.
struct Answer {
  // Set only once every check has passed; streamAnswer and the release callback dereference it.
  Service* service = nullptr;
  std::string learnerId;
  std::string sessionId;
  std::string voice;
  std::optional<std::string> transcript;  // none for the greeting
  std::vector<std::string> sentences;
  // Charged against the allowance together with the length of the synthesized reply.
  double recordingSeconds = 0;
  double transcriptionMs = 0;
  Clock::time_point start;
  std::optional<Fault> fault;  // a cut or a pause asked for by a test
};

// Marks the session busy, checking everything a streamed answer needs first.
// Answers the failure itself and returns nothing when a check fails.
std::optional<Account> claimSession(Service& service, const std::string& learnerId,
                                    const std::string& sessionId, bool countsAllowance,
                                    httplib::Response& response) {
  // The order of checks decides which refusal wins: a missing or foreign session is 404, then no
  // subscription 402, then no time left 403 (turns only), then no usable pair 400, then busy 409.
  // Only a request that passes all the earlier checks marks the session.
  enum class Refusal { none, notFound, notEntitled, overBudget, noPair, busy };
  // A copy filled inside the change call and handed back, so the caller can read the pair and
  // firstContact afterwards.
  Account account;
  const Refusal refusal = service.state.change([&](StateData& data) {
    const auto conversation = data.conversations.find(sessionId);
    if (conversation == data.conversations.end() || conversation->second.learnerId != learnerId) {
      return Refusal::notFound;
    }
    account = data.accounts.at(learnerId);
    const voice::Me me = meOf(account, service.options.allowanceSeconds);
    if (!me.entitled) return Refusal::notEntitled;
    if (countsAllowance && me.secondsLeftToday <= 0) return Refusal::overBudget;
    if (!account.pair || findPair(*account.pair) == nullptr) return Refusal::noPair;
    // turnsUnderWay holds each session at most once. If the insert finds the session already
    // there, that is the busy case.
    if (!data.turnsUnderWay.insert(sessionId).second) return Refusal::busy;
    return Refusal::none;
  });
  switch (refusal) {
    case Refusal::none:
      return account;
    case Refusal::notFound:
      sendFailure(response, 404, voice::kNotFound,
                  "This conversation has ended. Please start a new one.");
      break;
    case Refusal::notEntitled:
      sendFailure(response, 402, voice::kSubscriptionRequired,
                  "A subscription is needed to talk with Tomlet.");
      break;
    case Refusal::overBudget:
      sendFailure(response, 403, voice::kOverBudget,
                  "You have used today's talk time. Come back tomorrow!");
      break;
    case Refusal::noPair:
      sendFailure(response, 400, voice::kInvalidRequest, "Choose the languages to practise first.");
      break;
    case Refusal::busy:
      sendFailure(response, 409, voice::kTurnInProgress,
                  "Tomlet is still answering your last turn.");
      break;
  }
  return std::nullopt;
}

// Must run exactly once for each successful claimSession. Otherwise the session stays marked and
// every later turn gets 409.
void releaseSession(Service& service, const std::string& sessionId) {
  service.state.change([&](StateData& data) { data.turnsUnderWay.erase(sessionId); });
}

// Each stream event goes out as one JSON line ending in a newline.
std::string line(const voice::StreamEvent& event) { return voice::writeStreamEvent(event) + "\n"; }

// Writes the whole answer; false when the connection went or a cut was asked for.
bool streamAnswer(const Answer& answer, httplib::DataSink& sink, bool& finished) {
  Service& service = *answer.service;
  int linesSent = 0;
  // A cut makes send fail once fault->lines lines are out, just as a lost connection would. A slow
  // fault only delays the first line.
  const bool cut = answer.fault && answer.fault->kind == Fault::Kind::cut;
  if (answer.fault && answer.fault->kind == Fault::Kind::slow) {
    std::this_thread::sleep_for(std::chrono::milliseconds(answer.fault->delayMs));
  }
  // send returns false when the cut limit is reached or the sink refuses the write, and every
  // caller then returns false at once.
  auto send = [&](const voice::StreamEvent& event) {
    if (cut && linesSent >= answer.fault->lines) return false;
    const std::string text = line(event);
    if (!sink.write(text.data(), text.size())) return false;
    ++linesSent;
    return true;
  };
  if (answer.transcript && !send(voice::TranscriptEvent{*answer.transcript})) return false;
  double firstTextMs = -1;
  double firstAudioMs = -1;
  // seq numbers audio chunks across all sentences of one answer, not per sentence.
  std::int64_t seq = 0;
  std::size_t replySamples = 0;
  for (std::size_t i = 0; i < answer.sentences.size(); ++i) {
    if (!send(voice::TextEvent{static_cast<std::int64_t>(i), answer.sentences[i]})) return false;
    if (firstTextMs < 0) firstTextMs = msSince(answer.start);
    bool gone = false;
    // speak hands samples to the callback as they are made. Returning false from the callback is
    // how a failed write is passed back into speak; gone tells that case apart from a synthesis
    // failure.
    const bool spoken = service.speech.speak(
        answer.voice, answer.sentences[i], [&](std::span<const std::int16_t> samples) {
          // Samples are sent as their raw 16-bit bytes in the machine's byte order,
          // base64-encoded.
          const std::string bytes(reinterpret_cast<const char*>(samples.data()),
                                  samples.size() * sizeof(std::int16_t));
          if (!send(voice::AudioEvent{seq++, service.speech.sampleRateHz(),
                                      voice::encodeBase64(bytes)})) {
            gone = true;
            return false;
          }
          if (firstAudioMs < 0) firstAudioMs = msSince(answer.start);
          replySamples += samples.size();
          return true;
        });
    if (gone) return false;
    // A failed synthesis ends the stream with an error line and done. It returns true but does not
    // set finished and charges no usage.
    if (!spoken) {
      if (!send(voice::ErrorEvent{{std::string(voice::kTtsFailed),
                                   "Tomlet lost its voice for a moment. Please try again."}})) {
        return false;
      }
      sink.done();
      return true;
    }
  }
  const double totalMs = msSince(answer.start);
  // A first text or first audio that was never reached is reported as 0, as in an answer with no
  // sentences.
  const voice::Timings timings{answer.transcriptionMs, std::max(firstTextMs, 0.0),
                               std::max(firstAudioMs, 0.0), totalMs};
  if (!send(voice::DoneEvent{timings})) return false;
  sink.done();
  finished = true;
  // Reply length comes from the samples; for example, 48,000 samples at 24,000 Hz is 2 s. The max
  // with 1 keeps a rate of 0 from dividing by zero.
  const double replySeconds =
      static_cast<double>(replySamples) / std::max(service.speech.sampleRateHz(), 1);
  // Usage is charged only after done was written, and only for turns with a transcript. The
  // greeting therefore costs no allowance and leaves firstContact set.
  service.state.change([&](StateData& data) {
    const auto account = data.accounts.find(answer.learnerId);
    if (account == data.accounts.end()) return;  // deleted meanwhile
    if (answer.transcript) {
      rollUsageDay(account->second);
      // For example, a 6.5 s recording and a 2 s reply add 8.5 s to today's total, after
      // rollUsageDay has reset the total if the day changed.
      account->second.usedSecondsToday += answer.recordingSeconds + replySeconds;
      account->second.firstContact = false;
      const auto conversation = data.conversations.find(answer.sessionId);
      if (conversation != data.conversations.end()) ++conversation->second.turns;
    }
  });
  return true;
}

// The shared Answer is kept alive by both lambdas. The provider streams the whole answer in a
// single call. The releaser is called by httplib when the response is finished with, so the
// session is given back after success, an error or a dropped connection alike.
void startStream(httplib::Response& response, std::shared_ptr<Answer> answer) {
  response.status = 200;
  response.set_chunked_content_provider(
      std::string(kStreamType),
      [answer](std::size_t, httplib::DataSink& sink) {
        bool finished = false;
        return streamAnswer(*answer, sink, finished);
      },
      [answer](bool) { releaseSession(*answer->service, answer->sessionId); });
}

void startSession(Service& service, const httplib::Request& request, httplib::Response& response) {
  const auto learner = learnerOf(service, request, response);
  if (!learner) return;
  const std::string sessionId = randomUuid();
  // The entitlement check and the new conversation, which starts at 0 turns, happen in one change
  // call. The allowance is checked only per turn, not here.
  const bool entitled = service.state.change([&](StateData& data) {
    if (!meOf(data.accounts.at(*learner), service.options.allowanceSeconds).entitled) return false;
    data.conversations[sessionId] = {*learner, 0};
    return true;
  });
  if (!entitled) {
    sendFailure(response, 402, voice::kSubscriptionRequired,
                "A subscription is needed to talk with Tomlet.");
    return;
  }
  sendJson(response, 200, voice::writeSessionStart({sessionId}));
}

// Used when no transcriber is available: the transcript reports the recording length to one
// decimal, so 3.04 s reads "3.0 s".
std::string spokenFor(double seconds) {
  char text[96];
  std::snprintf(text, sizeof text, "(transcription is not available here: %.1f s of speech)",
                seconds);
  return text;
}

void turn(Service& service, const httplib::Request& request, httplib::Response& response) {
  // The start time is taken before any check, so the total time includes sign-in checking and
  // decoding.
  auto answer = std::make_shared<Answer>();
  answer->start = Clock::now();
  // The pending fault is taken and cleared on every request, even one refused before streaming, so
  // a fault applies to one request only.
  answer->fault = std::exchange(currentFault(), std::nullopt);
  const auto learner = learnerOf(service, request, response);
  if (!learner) return;
  // The content type is checked before the session is claimed, so a wrong type never marks the
  // session busy.
  const RecordingKind kind = kindOf(request.get_header_value("Content-Type"));
  if (kind == RecordingKind::other) {
    sendFailure(response, 415, voice::kInvalidRequest,
                "Send the recording as audio/webm;codecs=opus or audio/mp4.");
    return;
  }
  const std::string sessionId = request.matches[1];
  const auto account = claimSession(service, *learner, sessionId, true, response);
  if (!account) return;
  // From here on every way out gives the session back.
  auto refuse = [&](int status, std::string_view code, std::string_view message) {
    releaseSession(service, sessionId);
    sendFailure(response, status, code, message);
  };
  const auto decoded = decodeRecording(
      request.body, kind == RecordingKind::webm ? RecordingType::webmOpus : RecordingType::mp4);
  if (const auto* problem = std::get_if<RecordingProblem>(&decoded)) {
    refuse(400, voice::kInvalidRequest, problem->message);
    return;
  }
  const DecodedAudio& audio = std::get<DecodedAudio>(decoded);
  // The recording is capped at 120 s: 120.01 s is refused with 413, while exactly 120 s passes.
  if (audio.seconds() > kMaxRecordingSeconds) {
    refuse(413, voice::kInvalidRequest, "The recording is longer than two minutes.");
    return;
  }
  // A recording whose loudest 50 ms peaks at -50 dB is refused with 422 before any transcription
  // is tried.
  if (loudestLevelDb(audio) < kSilenceDb) {
    refuse(422, voice::kNothingHeard,
           "I didn't hear anything. Try again a bit closer to the microphone.");
    return;
  }
  const auto transcribing = Clock::now();
  std::string transcript;
  if (service.transcriber.available()) {
    const auto heard = service.transcriber.transcribe(audio.samples);
    // There are three outcomes: no result gives 502, empty text gives 422 as for silence, and
    // anything else becomes the transcript.
    if (!heard) {
      refuse(502, voice::kSttFailed, "Tomlet could not make out the recording. Please try again.");
      return;
    }
    if (heard->empty()) {
      refuse(422, voice::kNothingHeard, "I didn't catch any words. Could you say that again?");
      return;
    }
    transcript = *heard;
  } else {
    transcript = spokenFor(audio.seconds());
  }
  answer->transcriptionMs = msSince(transcribing);
  // Speech is checked only after transcribing, so a missing voice still spends the transcription
  // time but charges no allowance.
  if (!service.speech.available()) {
    refuse(503, voice::kTtsFailed, "Tomlet lost its voice for a moment. Please try again.");
    return;
  }
  // claimSession refused any account whose pair findPair does not know, which is what this
  // dereference relies on.
  const PairInfo& pair = *findPair(*account->pair);
  // The count is read before this turn is added, so the first turn of a conversation passes 0 to
  // replyTo.
  const int turns = service.state.read([&](const StateData& data) {
    const auto found = data.conversations.find(sessionId);
    return found == data.conversations.end() ? 0 : found->second.turns;
  });
  answer->service = &service;
  answer->learnerId = *learner;
  answer->sessionId = sessionId;
  answer->voice = voiceFor(pair.targetCode);
  answer->recordingSeconds = audio.seconds();
  // replyTo reads the transcript before it is moved into the answer on the next line.
  answer->sentences = replyTo(pair, transcript, turns);
  answer->transcript = std::move(transcript);
  startStream(response, std::move(answer));
}

void opening(Service& service, const httplib::Request& request, httplib::Response& response) {
  auto answer = std::make_shared<Answer>();
  answer->start = Clock::now();
  answer->fault = std::exchange(currentFault(), std::nullopt);
  const auto learner = learnerOf(service, request, response);
  if (!learner) return;
  const std::string sessionId = request.matches[1];
  const auto account = claimSession(service, *learner, sessionId, false, response);
  if (!account) return;
  // The greeting is only for a learner still on first contact, which ends after the first
  // completed turn. Each refusal here gives the claimed session back first.
  if (!account->firstContact) {
    releaseSession(service, sessionId);
    sendFailure(response, 400, voice::kInvalidRequest, "There is no greeting for this learner.");
    return;
  }
  if (!service.speech.available()) {
    releaseSession(service, sessionId);
    sendFailure(response, 503, voice::kTtsFailed, "Tomlet lost its voice for a moment.");
    return;
  }
  const PairInfo& pair = *findPair(*account->pair);
  answer->service = &service;
  answer->learnerId = *learner;
  answer->sessionId = sessionId;
  answer->voice = voiceFor(pair.targetCode);
  answer->sentences = greeting(pair);
  startStream(response, std::move(answer));
}

}  // namespace

// The path segment up to the next '/' is taken as the session id.
void addSessionRoutes(Router& server, Service& service) {
  using httplib::Request;
  using httplib::Response;
  server.Post("/v1/sessions",
              [&service](const Request& q, Response& a) { startSession(service, q, a); });
  server.Post(R"(/v1/sessions/([^/]+)/turns)",
              [&service](const Request& q, Response& a) { turn(service, q, a); });
  server.Post(R"(/v1/sessions/([^/]+)/opening)",
              [&service](const Request& q, Response& a) { opening(service, q, a); });
}

}  // namespace tomlet::service
