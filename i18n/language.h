// The interface language: English or French, chosen once when a window starts from the
// learner's stored choice or else from the system's most preferred language.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomlet::i18n {

enum class Language { en, fr };

// Key of the learner's choice in the key-value store shared by both windows.
inline constexpr std::string_view kLanguageKey = "language";

// "en" or "fr": the stored value and the document language.
std::string_view code(Language language);

// The language a stored value names; only "en" and "fr" name one.
std::optional<Language> parseLanguage(std::string_view value);

// A valid stored choice wins; otherwise French only when the system's first preferred
// language tag is French (any region), and English in every other case.
Language chooseLanguage(const std::vector<std::string>& systemLanguages,
                        std::optional<std::string> stored);

// The language the tray's switch offers.
Language otherLanguage(Language language);

}  // namespace tomlet::i18n
