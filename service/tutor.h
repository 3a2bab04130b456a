// The tutor's words: the language pairs on offer, the nudge lines, the
// opening greeting and a short reply to what the learner said, always in the
// language the learner is learning.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "voice/wire_records.h"

namespace tomlet::service {

struct PairInfo {
  voice::LanguagePair names;  // pair id "<target>-<native>" and display names
  std::string targetCode;
  std::string nativeCode;
};

const std::vector<PairInfo>& languagePairs();
const PairInfo* findPair(std::string_view pair);

// Lines the pet may offer; English ones before a pair is chosen.
std::vector<std::string> nudgeLines(const PairInfo* pair);
std::vector<std::string> greeting(const PairInfo& pair);
// Two or three sentences answering `transcript` (English words, as heard).
std::vector<std::string> replyTo(const PairInfo& pair, std::string_view transcript, int turn);

// The espeak-ng voice for a language code.
std::string voiceFor(std::string_view languageCode);

}  // namespace tomlet::service
