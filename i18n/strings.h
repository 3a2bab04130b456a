// Every text the learner sees, in English and in French. A table is a tree of plain records
// whose shape mirrors the dotted keys (`signIn.email.line` is `strings.signIn.email.line`);
// both languages fill the same tree, and `entries` flattens it for comparison and inspection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "i18n/language.h"

namespace tomlet::i18n {

// Texts with arguments. `pattern` names each argument in braces ("Step {step} of {count}");
// the call puts the values in place wherever the language's word order has them.
struct StepText {
  std::string pattern;
  std::string operator()(int step, int count) const;
};

struct SentToText {
  std::string pattern;
  std::string operator()(std::string_view email) const;
};

struct NotExplainedInText {
  std::string pattern;
  std::string operator()(std::string_view missing, std::string_view native) const;
};

struct ExplainsInText {
  std::string pattern;
  std::string operator()(std::string_view native) const;
};

struct Strings {
  // One per sign-in problem code.
  struct SignInProblems {
    std::string bad_email;
    std::string bad_code;
    std::string too_many_requests;
    std::string offline;
    std::string provider_failed;
    std::string unknown;
  };

  // Messages of the failures the service client makes itself, by failure code.
  struct ApiProblems {
    std::string unauthorized;
    std::string unreachable;
    std::string internal_error;
  };

  // The pet's line when the service refuses a turn, by refusal code.
  struct Refusals {
    std::string over_budget;
    std::string subscription_required;
  };

  // One per recorder problem code.
  struct RecorderProblems {
    std::string microphone_denied;
    std::string no_microphone;
    std::string unsupported;
  };

  struct Deletion {
    std::string title;
    std::string confirm;
    std::string cancel;
    std::string notDeleted;
  };

  struct Menu {
    std::string call;
    std::string subscription;
    std::string signOut;
    std::string openAtLogin;
    std::string snooze;
    std::string quiet;
    std::string language;  // names the other language
    std::string deleteAccount;
    std::string quit;
  };

  struct TalkKey {
    std::string text;
    std::vector<std::string> caps;  // one per key, in the order they are drawn
  };

  // Addresses of the product's web pages, in the interface language.
  struct Pages {
    std::string privacy;
    std::string terms;
  };

  struct Pet {
    std::string talk;
    std::string send;
    std::string notNow;
    std::string later;
  };

  struct SignIn {
    struct Email {
      // The pieces of the consent line, joined around the two links.
      struct Consent {
        std::string before;
        std::string terms;
        std::string between;
        std::string privacy;
        std::string after;
      };

      std::string line;
      std::string under;
      std::string apple;
      std::string google;
      std::string or_;  // key `or`, a reserved word here
      std::string placeholder;
      std::string label;
      std::string send;
      Consent consent;
      std::string ai;
    };

    struct Code {
      std::string line;
      SentToText sentTo;
      std::string label;
      std::string signIn;
      std::string resent;
      std::string resend;
      std::string otherEmail;
    };

    struct Languages {
      std::string line;
      std::string targets;
      std::string next;
      NotExplainedInText notExplainedIn;
      ExplainsInText explainsIn;
      std::string change;
      std::string native;
    };

    struct Subscribe {
      struct Plan {
        std::string name;
        std::string price;
        std::string per;
        std::vector<std::string> points;
      };

      std::string line;
      Plan plan;
      std::string subscribe;
      std::string waiting;
    };

    struct SetUp {
      std::string microphone;
      std::string microphoneUnder;
      std::string allow;
      std::string tryIt;
      std::string tryItUnder;
      std::string stop;
      std::string orHold;
      std::string works;
      std::string meet;
      std::string opensAtLogin;
    };

    StepText step;
    std::string loading;
    std::string signedIn;
    std::string tryAgain;
    std::string back;
    std::string signOut;
    Email email;
    Code code;
    Languages languages;
    Subscribe subscribe;
    SetUp setUp;
  };

  SignInProblems signInProblems;
  ApiProblems apiProblems;
  std::string talkedEnough;
  Refusals refusals;
  RecorderProblems recorderProblems;
  std::string playbackFailed;
  std::string deletionWarning;  // two paragraphs separated by an empty line
  Deletion deletion;
  Menu menu;
  TalkKey talkKey;
  Pages pages;
  Pet pet;
  SignIn signIn;
};

const Strings& english();
const Strings& french();

// The table in force for a page whose interface language is `language`.
const Strings& stringsFor(Language language);

// One leaf of a table: its dotted key and its text. A list gives one entry per element, keyed
// with the element's index (`talkKey.caps.0`); a text with arguments gives its pattern.
struct Entry {
  std::string key;
  std::string text;

  bool operator==(const Entry&) const = default;
};

// Every leaf of `strings`, in the order of the table.
std::vector<Entry> entries(const Strings& strings);

}  // namespace tomlet::i18n
