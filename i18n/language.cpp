#include "i18n/language.h"

namespace tomlet::i18n {

std::string_view code(Language language) {
  switch (language) {
    case Language::fr:
      return "fr";
    case Language::en:
      break;
  }
  return "en";
}

std::optional<Language> parseLanguage(std::string_view value) {
  if (value == "en") return Language::en;
  if (value == "fr") return Language::fr;
  return std::nullopt;
}

Language chooseLanguage(const std::vector<std::string>& systemLanguages,
                        std::optional<std::string> stored) {
  if (stored) {
    if (auto choice = parseLanguage(*stored)) return *choice;
  }
  // Only the most preferred language counts: German then French still means English.
  if (systemLanguages.empty()) return Language::en;
  const std::string& tag = systemLanguages.front();
  std::string primary = tag.substr(0, tag.find('-'));
  // ASCII only: a locale-aware lower-casing could turn "I" into something else.
  for (char& c : primary) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return primary == "fr" ? Language::fr : Language::en;
}

Language otherLanguage(Language language) {
  return language == Language::fr ? Language::en : Language::fr;
}

}  // namespace tomlet::i18n
