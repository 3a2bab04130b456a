/*
 * Fills the argument patterns of the text tables and flattens a table into keyed entries. Each
 * callable text type turns its arguments into strings and passes its pattern, with name and value
 * pairs, to one substitution helper that scans the pattern once. stringsFor picks one of the two
 * tables, each built on first request. entries walks a table's leaves in a fixed order and spells
 * each dotted key from the member path, so the English and French tables give lists that line up
 * key for key.
 */
#include "i18n/strings.h"

#include <initializer_list>
#include <utility>

#include "i18n/site_links.h"

namespace tomlet::i18n {

namespace {

// One argument for fill: the name written between the braces and its replacement. Both are views,
// so the strings behind them must outlive the call, which is why the callers keep their formatted
// numbers in locals.
struct Slot {
  std::string_view name;
  std::string_view value;
};

// One pass over the pattern, so a value that itself contains braces (an e-mail address can)
// is never taken for a slot. Braces that name no argument stay as they are.
std::string fill(std::string_view pattern, std::initializer_list<Slot> slots) {
  std::string out;
  out.reserve(pattern.size());
  std::size_t at = 0;
  // Each round copies the literal text up to the next '{', then either replaces a whole '{name}'
  // group or emits that lone '{' and resumes just after it. So at only moves forward, and inserted
  // values are never scanned again.
  while (at < pattern.size()) {
    const std::size_t open = pattern.find('{', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = pattern.find('}', open + 1);
    // A '{' with no '}' after it ends the scan, and the tail, brace included, is copied unchanged
    // after the loop.
    if (close == std::string_view::npos) break;
    out.append(pattern.substr(at, open - at));
    const std::string_view name = pattern.substr(open + 1, close - open - 1);
    const Slot* match = nullptr;
    for (const Slot& slot : slots) {
      // If two slots share a name, the later one wins, because the loop keeps the last match.
      if (slot.name == name) match = &slot;
    }
    if (match != nullptr) {
      out.append(match->value);
      at = close + 1;
    } else {
      // An unknown name keeps its brace, and the scan restarts just past it, so a doubled brace
      // still fills. In "{{step}", the first group's name is "{step", which matches nothing, so
      // '{' is emitted and the next round finds "{step}".
      out.push_back('{');
      at = open + 1;
    }
  }
  out.append(pattern.substr(at));
  return out;
}

}  // namespace

// std::to_string gives plain digits, with a '-' for negatives and no grouping. So "Step {step} of
// {count}" with 2 and 5 gives "Step 2 of 5", and a pattern lacking a slot simply drops that value.
std::string StepText::operator()(int step, int count) const {
  const std::string stepText = std::to_string(step);
  const std::string countText = std::to_string(count);
  return fill(pattern, {{"step", stepText}, {"count", countText}});
}

std::string SentToText::operator()(std::string_view email) const {
  return fill(pattern, {{"email", email}});
}

std::string NotExplainedInText::operator()(std::string_view missing,
                                           std::string_view native) const {
  return fill(pattern, {{"missing", missing}, {"native", native}});
}

std::string ExplainsInText::operator()(std::string_view native) const {
  return fill(pattern, {{"native", native}});
}

// An empty or all-slash site leaves path alone. path is not checked for its leading '/', so a path
// without one runs straight on from the site.
std::string sitePage(std::string_view site, std::string_view path) {
  while (!site.empty() && site.back() == '/') site.remove_suffix(1);
  std::string address(site);
  address.append(path);
  return address;
}

std::string sampleEmail(std::string_view localPart, std::string_view domain) {
  std::string address(localPart);
  address.push_back('@');
  address.append(domain);
  return address;
}

// Any value but fr, en included, gives the English table.
const Strings& stringsFor(Language language) {
  return language == Language::fr ? french() : english();
}

// Texts are copied into the result, so the vector does not refer back to the table. Its order is
// the order of the lines below, which follows the declaration order of Strings.
std::vector<Entry> entries(const Strings& s) {
  std::vector<Entry> out;
  const auto add = [&out](std::string key, const std::string& text) {
    out.push_back({std::move(key), text});
  };
  const auto addList = [&out](const std::string& key, const std::vector<std::string>& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      out.push_back({key + "." + std::to_string(i), texts[i]});
    }
  };
// The key is spelled by the member path itself, so the two cannot drift apart.
#define TOMLET_TEXT(path) add(#path, s.path)
// A list gives one entry per element, keyed path.index, so the four talk-key caps give
// talkKey.caps.0 to talkKey.caps.3. A text with arguments gives its raw pattern, braces included.
#define TOMLET_LIST(path) addList(#path, s.path)
#define TOMLET_PATTERN(path) add(#path, s.path.pattern)
  // A member added to Strings shows up in entries only once a line is added here. A misspelled
  // path fails to compile, because the same text names the member.
  TOMLET_TEXT(signInProblems.bad_email);
  TOMLET_TEXT(signInProblems.bad_code);
  TOMLET_TEXT(signInProblems.too_many_requests);
  TOMLET_TEXT(signInProblems.offline);
  TOMLET_TEXT(signInProblems.provider_failed);
  TOMLET_TEXT(signInProblems.unknown);
  TOMLET_TEXT(apiProblems.unauthorized);
  TOMLET_TEXT(apiProblems.unreachable);
  TOMLET_TEXT(apiProblems.internal_error);
  TOMLET_TEXT(talkedEnough);
  TOMLET_TEXT(refusals.over_budget);
  TOMLET_TEXT(refusals.subscription_required);
  TOMLET_TEXT(recorderProblems.microphone_denied);
  TOMLET_TEXT(recorderProblems.no_microphone);
  TOMLET_TEXT(recorderProblems.unsupported);
  TOMLET_TEXT(playbackFailed);
  TOMLET_TEXT(deletionWarning);
  TOMLET_TEXT(deletion.title);
  TOMLET_TEXT(deletion.confirm);
  TOMLET_TEXT(deletion.cancel);
  TOMLET_TEXT(deletion.notDeleted);
  TOMLET_TEXT(menu.call);
  TOMLET_TEXT(menu.subscription);
  TOMLET_TEXT(menu.signOut);
  TOMLET_TEXT(menu.openAtLogin);
  TOMLET_TEXT(menu.snooze);
  TOMLET_TEXT(menu.quiet);
  TOMLET_TEXT(menu.language);
  TOMLET_TEXT(menu.deleteAccount);
  TOMLET_TEXT(menu.quit);
  TOMLET_TEXT(talkKey.text);
  TOMLET_LIST(talkKey.caps);
  TOMLET_TEXT(pages.privacy);
  TOMLET_TEXT(pages.terms);
  TOMLET_TEXT(pet.talk);
  TOMLET_TEXT(pet.send);
  TOMLET_TEXT(pet.notNow);
  TOMLET_TEXT(pet.later);
  TOMLET_PATTERN(signIn.step);
  TOMLET_TEXT(signIn.loading);
  TOMLET_TEXT(signIn.signedIn);
  TOMLET_TEXT(signIn.tryAgain);
  TOMLET_TEXT(signIn.back);
  TOMLET_TEXT(signIn.signOut);
  TOMLET_TEXT(signIn.email.line);
  TOMLET_TEXT(signIn.email.under);
  TOMLET_TEXT(signIn.email.apple);
  TOMLET_TEXT(signIn.email.google);
  // This one is written out by hand because the member is or_, while the key must read "or".
  add("signIn.email.or", s.signIn.email.or_);
  TOMLET_TEXT(signIn.email.placeholder);
  TOMLET_TEXT(signIn.email.label);
  TOMLET_TEXT(signIn.email.send);
  TOMLET_TEXT(signIn.email.consent.before);
  TOMLET_TEXT(signIn.email.consent.terms);
  TOMLET_TEXT(signIn.email.consent.between);
  TOMLET_TEXT(signIn.email.consent.privacy);
  TOMLET_TEXT(signIn.email.consent.after);
  TOMLET_TEXT(signIn.email.ai);
  TOMLET_TEXT(signIn.code.line);
  TOMLET_PATTERN(signIn.code.sentTo);
  TOMLET_TEXT(signIn.code.label);
  TOMLET_TEXT(signIn.code.signIn);
  TOMLET_TEXT(signIn.code.resent);
  TOMLET_TEXT(signIn.code.resend);
  TOMLET_TEXT(signIn.code.otherEmail);
  TOMLET_TEXT(signIn.languages.line);
  TOMLET_TEXT(signIn.languages.targets);
  TOMLET_TEXT(signIn.languages.next);
  TOMLET_PATTERN(signIn.languages.notExplainedIn);
  TOMLET_PATTERN(signIn.languages.explainsIn);
  TOMLET_TEXT(signIn.languages.change);
  TOMLET_TEXT(signIn.languages.native);
  TOMLET_TEXT(signIn.subscribe.line);
  TOMLET_TEXT(signIn.subscribe.plan.name);
  TOMLET_TEXT(signIn.subscribe.plan.price);
  TOMLET_TEXT(signIn.subscribe.plan.per);
  TOMLET_LIST(signIn.subscribe.plan.points);
  TOMLET_TEXT(signIn.subscribe.subscribe);
  TOMLET_TEXT(signIn.subscribe.waiting);
  TOMLET_TEXT(signIn.setUp.microphone);
  TOMLET_TEXT(signIn.setUp.microphoneUnder);
  TOMLET_TEXT(signIn.setUp.allow);
  TOMLET_TEXT(signIn.setUp.tryIt);
  TOMLET_TEXT(signIn.setUp.tryItUnder);
  TOMLET_TEXT(signIn.setUp.stop);
  TOMLET_TEXT(signIn.setUp.orHold);
  TOMLET_TEXT(signIn.setUp.works);
  TOMLET_TEXT(signIn.setUp.meet);
  TOMLET_TEXT(signIn.setUp.opensAtLogin);
#undef TOMLET_TEXT
#undef TOMLET_LIST
#undef TOMLET_PATTERN
  return out;
}

}  // namespace tomlet::i18n
