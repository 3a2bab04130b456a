// The English table.
#include "build_config.h"
#include "i18n/site_links.h"
#include "i18n/strings.h"

namespace tomlet::i18n {

namespace {

// Builds the whole table in one designated-initializer expression. Designators must follow the
// declaration order of Strings, so the fields here appear in exactly that order. A member left out
// would be value-initialized to an empty string or empty list rather than rejected, and entries
// would then report it with empty text. Each text with arguments is initialized as a braced
// string, which sets its pattern member; the brace names must match the slot names its call
// operator passes to fill.
Strings makeEnglish() {
  using buildconfig::kSampleEmailDomain;
  using buildconfig::kSiteUrl;
  // The two build settings are used only through sitePage and sampleEmail: each page gets the site
  // with trailing slashes stripped, followed by a path without a language prefix, and the
  // placeholder joins the fixed local part "you" to the configured domain. deletionWarning holds
  // two consecutive "\n" to leave the empty line between its paragraphs. talkKey.caps has four
  // entries, drawn in that order, matching the four keys spelled out in talkKey.text.
  // menu.language is written in French, because it names the language the switch offers.
  return Strings{
      .signInProblems =
          {
              .bad_email = "That does not look like an email address.",
              .bad_code = "That code is wrong or has expired. Check it, or ask for a new one.",
              .too_many_requests = "Please wait a minute before asking for another code.",
              .offline = "No connection. Check your internet and try again.",
              .provider_failed = "That sign-in did not go through. Try again, or use your email.",
              .unknown = "Something went wrong. Please try again.",
          },
      .apiProblems =
          {
              .unauthorized = "Please sign in again.",
              .unreachable = "Could not reach Tomlet. Check your internet and try again.",
              .internal_error = "Something went wrong. Please try again.",
          },
      .talkedEnough =
          "Tomlet has chatted so much today that its voice has gone all wispy. "
          "More tomorrow?",
      .refusals =
          {
              .over_budget = "That's all for today. Tomlet will be back tomorrow.",
              .subscription_required = "Subscribe to talk with Tomlet.",
          },
      .recorderProblems =
          {
              .microphone_denied = "Tomlet cannot use the microphone. Allow it in System "
                                   "Settings, under Privacy & Security, then try again.",
              .no_microphone = "No microphone was found. Check it and try again.",
              .unsupported = "This Mac cannot record in a format Tomlet can use.",
          },
      .playbackFailed = "The reply could not be played. Please try again.",
      .deletionWarning =
          "This deletes your account and everything Tomlet has learned about you, for good. "
          "Your subscription ends now. A refund is made only where the Terms give one.\n"
          "\n"
          "To stop paying and keep Tomlet until the end of the time you paid for, choose "
          "\"Subscription…\" in the menu instead.",
      .deletion =
          {
              .title = "Delete your Tomlet account?",
              .confirm = "Delete my account",
              .cancel = "Cancel",
              .notDeleted = "Your account was not deleted",
          },
      .menu =
          {
              .call = "Call Tomlet",
              .subscription = "Subscription…",
              .signOut = "Sign out",
              .openAtLogin = "Open at login",
              .snooze = "Snooze for 2 hours",
              .quiet = "Quiet from 10 pm to 8 am",
              .language = "Tomlet en français",
              .deleteAccount = "Delete my account…",
              .quit = "Quit Tomlet",
          },
      .talkKey =
          {
              .text = "Control + Option + Command + Space",
              .caps = {"⌃", "⌥", "⌘", "Space"},
          },
      .pages =
          {
              .privacy = sitePage(kSiteUrl, "/privacy"),
              .terms = sitePage(kSiteUrl, "/terms"),
          },
      .pet =
          {
              .talk = "Talk",
              .send = "Send",
              .notNow = "Not now",
              .later = "In 10 min",
          },
      .signIn =
          {
              .step = {"Step {step} of {count}"},
              .loading = "One moment…",
              .signedIn = "You are signed in.",
              .tryAgain = "Try again",
              .back = "Back",
              .signOut = "Sign out",
              .email =
                  {
                      .line = "What's your email?",
                      .under = "New or coming back, it's the same step. We email you a code, "
                               "no password.",
                      .apple = "Continue with Apple",
                      .google = "Continue with Google",
                      .or_ = "or with your email",
                      .placeholder = sampleEmail("you", kSampleEmailDomain),
                      .label = "Your email",
                      .send = "Send me a code",
                      .consent =
                          {
                              .before = "By continuing you confirm you are 18 or older, agree "
                                        "to the ",
                              .terms = "Terms",
                              .between = ", and acknowledge the ",
                              .privacy = "Privacy notice",
                              .after = ".",
                          },
                      .ai = "Tomlet is an AI: its replies and its voice are made by computer.",
                  },
              .code =
                  {
                      .line = "Enter your code",
                      .sentTo = {"Sent to {email}"},
                      .label = "The code we emailed you",
                      .signIn = "Sign in",
                      .resent = "A new code is on its way.",
                      .resend = "Send a new code",
                      .otherEmail = "Use another email",
                  },
              .languages =
                  {
                      .line = "What do you want to learn?",
                      .targets = "The language to learn",
                      .next = "Continue",
                      .notExplainedIn = {"Tomlet cannot explain in {missing} yet, so it will "
                                         "use {native}."},
                      .explainsIn = {"Tomlet explains in {native}."},
                      .change = "Change",
                      .native = "The language Tomlet explains in",
                  },
              .subscribe =
                  {
                      .line = "Ready to talk?",
                      .plan =
                          {
                              .name = "Standard",
                              .price = "$13.99",
                              .per = "/month",
                              .points =
                                  {
                                      "Talk with Tomlet every day",
                                      "It remembers your words and brings them back",
                                      "First 14 days free (not in Quebec)",
                                      "Cancel at any time",
                                  },
                          },
                      .subscribe = "Subscribe",
                      .waiting = "Waiting for Stripe… Tomlet appears by itself once you have "
                                 "subscribed.",
                  },
              .setUp =
                  {
                      .microphone = "Tomlet listens only while you hold the talk key",
                      .microphoneUnder =
                          "Or between two clicks on its button. Never at any other time.",
                      .allow = "Allow the microphone",
                      .tryIt = "Click the waveform and say something",
                      .tryItUnder = "Click it again when you're done.",
                      .stop = "Stop",
                      .orHold = "Or hold",
                      .works = "✓ That works.",
                      .meet = "Meet Tomlet",
                      .opensAtLogin = "Tomlet opens when you log in to your Mac. If macOS asks, "
                                      "keep it allowed.",
                  },
          },
  };
}

}  // namespace

// Every call returns a reference to the same table, which lives until the program exits.
const Strings& english() {
  // A function-local static is initialized once, on the first call. Concurrent first calls wait
  // for that single build instead of building twice. Later calls only return the reference.
  static const Strings table = makeEnglish();
  return table;
}

}  // namespace tomlet::i18n
