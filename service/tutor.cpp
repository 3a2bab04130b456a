/*
 * Chooses the tutor's lines from a fixed phrase table with one entry per target language. Every
 * pair in languagePairs has a target code that is a key in that table, so the lookups here
 * dereference their find result without a check. replyTo lowercases the transcript and matches a
 * few English keywords against it. Each keyword that matches adds a canned answer; when none
 * match, the reply repeats what was heard. A question chosen by turn number always comes last.
 */
#include "service/tutor.h"

#include <algorithm>
#include <array>
#include <map>

namespace tomlet::service {

namespace {

// What a tutor says in one language.
struct Phrases {
  std::string hello;
  std::string wellBeing;
  std::string name;
  std::string thanks;
  // replyTo swaps the first "{}" for the transcript exactly as heard, not lowercased.
  std::string heard;  // "{}" stands for what was heard
  std::string heardNothingClear;
  // Picked in turn order and wrapping around; replyTo needs at least one entry to avoid dividing
  // by zero.
  std::vector<std::string> questions;
  std::vector<std::string> greeting;
  std::vector<std::string> nudges;
};

const std::map<std::string, Phrases, std::less<>>& phrases() {
  // std::less<> allows lookups by string_view without building a std::string.
  static const std::map<std::string, Phrases, std::less<>> kPhrases = {
      {"fr",
       {"Bonjour ! Ça me fait plaisir de t'entendre.",
        "Je vais très bien, merci !",
        "Je m'appelle Tomlet.",
        "De rien, avec plaisir !",
        "Tu as dit : « {} ». Très bien !",
        "Je t'ai bien entendu.",
        {"Qu'est-ce que tu as fait aujourd'hui ?", "Quel temps fait-il chez toi ?",
         "Qu'est-ce que tu aimes manger ?", "Tu as des projets pour ce week-end ?"},
        {"Bonjour ! Je suis Tomlet.", "On parle un peu en français ?"},
        {"On parle un peu en français ?", "Tu as deux minutes pour pratiquer ?",
         "Comment s'est passée ta journée ?"}}},
      {"es",
       {"¡Hola! Me alegra oírte.",
        "¡Estoy muy bien, gracias!",
        "Me llamo Tomlet.",
        "¡De nada, con gusto!",
        "Dijiste: «{}». ¡Muy bien!",
        "Te he oído bien.",
        {"¿Qué hiciste hoy?", "¿Qué tiempo hace donde vives?", "¿Qué te gusta comer?",
         "¿Tienes planes para el fin de semana?"},
        {"¡Hola! Soy Tomlet.", "¿Hablamos un poco en español?"},
        {"¿Hablamos un poco en español?", "¿Tienes dos minutos para practicar?",
         "¿Qué tal tu día?"}}},
      {"de",
       {"Hallo! Schön, dich zu hören.",
        "Mir geht es sehr gut, danke!",
        "Ich heiße Tomlet.",
        "Gern geschehen!",
        "Du hast gesagt: „{}“. Sehr gut!",
        "Ich habe dich gut gehört.",
        {"Was hast du heute gemacht?", "Wie ist das Wetter bei dir?", "Was isst du gern?",
         "Hast du Pläne für das Wochenende?"},
        {"Hallo! Ich bin Tomlet.", "Sprechen wir ein bisschen Deutsch?"},
        {"Sprechen wir ein bisschen Deutsch?", "Hast du zwei Minuten zum Üben?",
         "Wie war dein Tag?"}}},
      {"en",
       {"Hello! It's nice to hear you.",
        "I'm very well, thank you!",
        "My name is Tomlet.",
        "You're welcome!",
        "You said: \"{}\". Well done!",
        "I heard you well.",
        {"What did you do today?", "What is the weather like where you are?",
         "What do you like to eat?", "Do you have plans for the weekend?"},
        {"Hello! I'm Tomlet.", "Shall we speak a little English?"},
        {"Shall we speak a little English?", "Do you have two minutes to practise?",
         "How was your day?"}}},
  };
  return kPhrases;
}

// A match counts only if it has a space or the end of the text on both sides. "hi there" matches
// "hi", but "this" does not, because the "hi" inside it follows a 't'; "hello," does not match
// "hello" either.
bool hasWord(std::string_view text, std::string_view word) {
  std::size_t at = text.find(word);
  while (at != std::string_view::npos) {
    const bool startOk = at == 0 || text[at - 1] == ' ';
    const std::size_t end = at + word.size();
    const bool endOk = end == text.size() || text[end] == ' ';
    if (startOk && endOk) return true;
    // The search resumes one character past the rejected match, so a whole-word occurrence that
    // comes later is still found.
    at = text.find(word, at + 1);
  }
  return false;
}

// Lowercases one byte at a time, so non-ASCII letters pass through unchanged.
std::string lowerCased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

const std::vector<PairInfo>& languagePairs() {
  static const std::vector<PairInfo> kPairs = {
      {{"fr-en", "English", "French"}, "fr", "en"},
      {{"es-en", "English", "Spanish"}, "es", "en"},
      {{"de-en", "English", "German"}, "de", "en"},
      {{"en-fr", "français", "anglais"}, "en", "fr"},
      {{"es-fr", "français", "espagnol"}, "es", "fr"},
  };
  return kPairs;
}

// A linear search over the five pairs; returns null for an unknown id, and the pointer refers to
// the static table so it stays valid.
const PairInfo* findPair(std::string_view pair) {
  for (const PairInfo& info : languagePairs()) {
    if (info.names.pair == pair) return &info;
  }
  return nullptr;
}

std::vector<std::string> nudgeLines(const PairInfo* pair) {
  if (pair == nullptr) {
    return {"Shall we talk for a minute?", "Got two minutes to practise?",
            "How is your day going?"};
  }
  return phrases().find(pair->targetCode)->second.nudges;
}

std::vector<std::string> greeting(const PairInfo& pair) {
  return phrases().find(pair.targetCode)->second.greeting;
}

std::vector<std::string> replyTo(const PairInfo& pair, std::string_view transcript, int turn) {
  const Phrases& say = phrases().find(pair.targetCode)->second;
  const std::string heard = lowerCased(transcript);
  std::vector<std::string> reply;
  // Several keywords can match at once. "hi, what is your name" gives only the name line, because
  // "hi," fails the whole-word test; "hello how are you" gives both the greeting and the
  // well-being line.
  if (hasWord(heard, "hello") || hasWord(heard, "hi") || hasWord(heard, "hey")) {
    reply.push_back(say.hello);
  }
  // A substring search, not a whole-word one, so the phrase also matches when it appears inside
  // longer text.
  if (heard.find("how are you") != std::string::npos) reply.push_back(say.wellBeing);
  if (hasWord(heard, "name")) reply.push_back(say.name);
  if (hasWord(heard, "thanks") || hasWord(heard, "thank")) reply.push_back(say.thanks);
  if (reply.empty()) {
    // Lowercasing keeps the length, so this is empty exactly when the transcript was empty.
    if (heard.empty()) {
      reply.push_back(say.heardNothingClear);
    } else {
      std::string line = say.heard;
      line.replace(line.find("{}"), 2, std::string(transcript));
      reply.push_back(line);
    }
  }
  const auto& questions = say.questions;
  // Negative turns count as 0. With four questions, turn 5 picks index 1 and turn 4 wraps back to
  // index 0.
  reply.push_back(questions[static_cast<std::size_t>(std::max(turn, 0)) % questions.size()]);
  return reply;
}

// Only English needs a regional voice name; every other code is passed through as it is.
std::string voiceFor(std::string_view languageCode) {
  if (languageCode == "en") return "en-us";
  return std::string(languageCode);
}

}  // namespace tomlet::service
