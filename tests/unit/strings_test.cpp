/*
 * Checks the English and French string tables and the language helpers. It checks that both tables
 * list the same keys in the same order, with no duplicates or empty text. It also checks that
 * sample texts match exactly and that slot texts fill in their arguments. Site addresses must come
 * from the build settings, and the language choice and the switch must follow their rules. keysOf
 * and textsOf flatten a table through entries(), so whole tables can be compared.
 */
#include "i18n/strings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "build_config.h"
#include "i18n/language.h"
#include "i18n/site_links.h"

namespace tomlet::i18n {
namespace {

// Keeps the order entries() gives, so the comparison of the two tables also checks that keys
// appear in the same order.
std::vector<std::string> keysOf(const Strings& strings) {
  std::vector<std::string> keys;
  for (const Entry& entry : entries(strings)) keys.push_back(entry.key);
  return keys;
}

// A map loses order and, for a repeated key, keeps the last text, so order and duplicates are
// checked only by the key test.
std::map<std::string, std::string> textsOf(const Strings& strings) {
  std::map<std::string, std::string> texts;
  for (const Entry& entry : entries(strings)) texts[entry.key] = entry.text;
  return texts;
}

TEST(StringsTest, BothTablesHaveTheSameKeysAndNoEmptyText) {
  const std::vector<std::string> keys = keysOf(english());
  EXPECT_EQ(keysOf(french()), keys);
  // The set collapses repeated keys, so a set smaller than the list means some key is listed
  // twice.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size())
      << "a key is listed twice";
  for (const Strings* table : {&english(), &french()}) {
    for (const Entry& entry : entries(*table)) {
      EXPECT_FALSE(entry.text.empty()) << entry.key;
    }
  }
}

// A sample of texts, chosen to cover every typographic rule of the two tables.
TEST(StringsTest, TextsAreExactlyThoseOfTheTable) {
  // One row per key, with the exact English and French texts; French rows keep the no-break space
  // before a colon and inside guillemets.
  struct Row {
    const char* key;
    const char* english;
    const char* french;
  };
  const Row rows[] = {
      {"signInProblems.provider_failed",
       "That sign-in did not go through. Try again, or use your email.",
       "Cette connexion n'a pas abouti. Réessayez ou utilisez votre courriel."},
      {"apiProblems.internal_error", "Something went wrong. Please try again.",
       "Un problème est survenu. Veuillez réessayer."},
      {"talkedEnough",
       "Tomlet has chatted so much today that its voice has gone all wispy. More tomorrow?",
       "Tomlet a tellement jasé aujourd'hui que sa voix est devenue toute vaporeuse. On continue "
       "demain?"},
      {"deletionWarning",
       "This deletes your account and everything Tomlet has learned about you, for good. Your "
       "subscription ends now. A refund is made only where the Terms give one.\n\nTo stop paying "
       "and keep Tomlet until the end of the time you paid for, choose \"Subscription…\" in the "
       "menu instead.",
       "Cette action supprime votre compte et tout ce que Tomlet a appris sur vous, pour de bon. "
       "Votre abonnement prend fin maintenant. Un remboursement n'est accordé que si les "
       "Conditions le prévoient.\n\nPour arrêter de payer et garder Tomlet jusqu'à la fin de la "
       "période payée, choisissez plutôt «\u00A0Abonnement…\u00A0» dans le menu."},
      {"deletion.title", "Delete your Tomlet account?", "Supprimer votre compte Tomlet?"},
      {"menu.subscription", "Subscription…", "Abonnement…"},
      {"menu.quiet", "Quiet from 10 pm to 8 am", "Silence de 22 h à 8 h"},
      {"menu.language", "Tomlet en français", "Tomlet in English"},
      {"talkKey.caps.0", "⌃", "⌃"},
      {"talkKey.caps.1", "⌥", "⌥"},
      {"talkKey.caps.2", "⌘", "⌘"},
      {"talkKey.caps.3", "Space", "Espace"},
      {"signIn.step", "Step {step} of {count}", "Étape {step} sur {count}"},
      {"signIn.loading", "One moment…", "Un instant…"},
      {"signIn.email.or", "or with your email", "ou avec votre courriel"},
      {"signIn.email.consent.before",
       "By continuing you confirm you are 18 or older, agree to the ",
       "En continuant, vous confirmez avoir 18 ans ou plus, acceptez les "},
      {"signIn.email.consent.between", ", and acknowledge the ", " et prenez connaissance de "},
      {"signIn.email.consent.after", ".", "."},
      {"signIn.email.ai", "Tomlet is an AI: its replies and its voice are made by computer.",
       "Tomlet est une IA\u00A0: ses réponses et sa voix sont produites par ordinateur."},
      {"signIn.code.sentTo", "Sent to {email}", "Envoyé à {email}"},
      {"signIn.languages.notExplainedIn",
       "Tomlet cannot explain in {missing} yet, so it will use {native}.",
       "Tomlet ne sait pas encore expliquer en {missing}. Il expliquera en {native}."},
      {"signIn.subscribe.plan.price", "$13.99", "13,99 $ US"},
      {"signIn.subscribe.plan.points.2", "First 14 days free (not in Quebec)",
       "14 premiers jours gratuits (sauf au Québec)"},
      {"signIn.subscribe.waiting",
       "Waiting for Stripe… Tomlet appears by itself once you have subscribed.",
       "En attente de Stripe… Tomlet apparaîtra de lui-même une fois l'abonnement confirmé."},
      {"signIn.setUp.works", "✓ That works.", "✓ Ça fonctionne."},
  };
  const auto englishTexts = textsOf(english());
  const auto frenchTexts = textsOf(french());
  for (const Row& row : rows) {
    // ASSERT ends the test on a missing key, because at() would otherwise throw; the French lookup
    // relies on the key test for the same keys.
    ASSERT_TRUE(englishTexts.contains(row.key)) << row.key;
    EXPECT_EQ(englishTexts.at(row.key), row.english) << row.key;
    EXPECT_EQ(frenchTexts.at(row.key), row.french) << row.key;
  }
}

// Slots in braces are replaced by name with the matching arguments, in the order the sentence
// needs.
TEST(StringsTest, TextsWithArgumentsPutEachValueInItsPlace) {
  EXPECT_EQ(english().signIn.step(3, 6), "Step 3 of 6");
  EXPECT_EQ(french().signIn.step(3, 6), "Étape 3 sur 6");
  EXPECT_EQ(french().signIn.code.sentTo("ana@example.com"), "Envoyé à ana@example.com");
  EXPECT_EQ(english().signIn.languages.notExplainedIn("Welsh", "English"),
            "Tomlet cannot explain in Welsh yet, so it will use English.");
  EXPECT_EQ(french().signIn.languages.explainsIn("anglais"), "Tomlet explique en anglais.");
  // A value is put in as it is, even when it looks like a slot itself.
  EXPECT_EQ(french().signIn.languages.notExplainedIn("{native}", "anglais"),
            "Tomlet ne sait pas encore expliquer en {native}. Il expliquera en anglais.");
  // A template built directly keeps everything but its two named slots: with (1, 2),
  // "{step}/{count} {other} {" becomes "1/2 {other} {", leaving the unknown slot and the lone
  // brace alone.
  EXPECT_EQ(StepText{"{step}/{count} {other} {"}(1, 2), "1/2 {other} {");
}

TEST(StringsTest, AddressesComeFromTheBuildSettings) {
  // sitePage drops trailing slashes from the base, so "//" plus "/fr/terms" still gives a single
  // slash.
  EXPECT_EQ(sitePage("https://tomlet.test//", "/fr/terms"), "https://tomlet.test/fr/terms");
  EXPECT_EQ(sitePage("https://tomlet.test", "/privacy"), "https://tomlet.test/privacy");

  // An empty path yields the bare base address, which serves as the prefix that every page must
  // share.
  const std::string site = sitePage(buildconfig::kSiteUrl, "");
  EXPECT_EQ(english().pages.privacy, site + "/privacy");
  EXPECT_EQ(english().pages.terms, site + "/terms");
  // French pages sit under /fr, while English pages sit directly under the site.
  EXPECT_EQ(french().pages.privacy, site + "/fr/privacy");
  EXPECT_EQ(french().pages.terms, site + "/fr/terms");
  // The placeholder addresses take their domain from the build settings; only the local part
  // differs by language.
  const std::string domain(buildconfig::kSampleEmailDomain);
  EXPECT_EQ(english().signIn.email.placeholder, "you@" + domain);
  EXPECT_EQ(french().signIn.email.placeholder, "vous@" + domain);
}

TEST(StringsTest, TableInForceFollowsTheLanguage) {
  // Comparing addresses shows that stringsFor hands back the table object itself for each
  // language.
  EXPECT_EQ(&stringsFor(Language::en), &english());
  EXPECT_EQ(&stringsFor(Language::fr), &french());
}

TEST(LanguageTest, ChooseLanguage) {
  struct Case {
    std::vector<std::string> system;
    std::optional<std::string> stored;
    Language expected;
  };
  // A stored value wins only when it is exactly "en" or "fr". Otherwise the first system tag
  // decides: French when its first subtag is fr in any case, English for anything else, including
  // an empty list or tag.
  const Case cases[] = {
      {{"fr-CA", "en-US"}, std::nullopt, Language::fr},
      {{"de-DE", "fr-FR"}, std::nullopt, Language::en},  // only the first language counts
      {{"fr-FR"}, "en", Language::en},
      {{"en-US"}, "fr", Language::fr},
      {{"fr-FR"}, "xx", Language::fr},  // not a choice: as if nothing were stored
      {{"en-GB"}, "xx", Language::en},
      {{"fr-FR"}, "EN", Language::fr},  // stored values are exactly en or fr
      {{"fr-FR"}, "", Language::fr},
      {{}, std::nullopt, Language::en},
      {{}, "fr", Language::fr},
      {{"FR"}, std::nullopt, Language::fr},
      {{"Fr-be"}, std::nullopt, Language::fr},
      {{"fr"}, std::nullopt, Language::fr},
      {{"fry-NL"}, std::nullopt, Language::en},  // Frisian, not French
      {{""}, std::nullopt, Language::en},
  };
  for (const Case& c : cases) {
    std::string system;
    // Joins the tags only for the failure message.
    for (const std::string& tag : c.system) system += tag + " ";
    EXPECT_EQ(chooseLanguage(c.system, c.stored), c.expected)
        << "system [" << system << "] stored " << c.stored.value_or("(none)");
  }
}

TEST(LanguageTest, SwitchStoresTheOtherLanguage) {
  // otherLanguage flips between the two languages, and code gives the stored form that
  // parseLanguage reads back.
  EXPECT_EQ(code(otherLanguage(Language::fr)), "en");
  EXPECT_EQ(code(otherLanguage(Language::en)), "fr");
  for (Language language : {Language::en, Language::fr}) {
    EXPECT_EQ(parseLanguage(code(language)), language);
  }
  // parseLanguage takes only the exact codes, so a region tag, other capitals or an empty string
  // give nullopt.
  EXPECT_EQ(parseLanguage("fr-CA"), std::nullopt);
  EXPECT_EQ(parseLanguage("En"), std::nullopt);
  EXPECT_EQ(parseLanguage(""), std::nullopt);
}

}  // namespace
}  // namespace tomlet::i18n
