// The French table. Typography: no space before a question mark; a no-break space before a
// colon and inside guillemets, written as an escape so that it shows in the source.
#include "build_config.h"
#include "i18n/site_links.h"
#include "i18n/strings.h"

namespace tomlet::i18n {

namespace {

// Fills the same tree as the English table, in the same field order, with the same list lengths:
// four talk-key caps and four plan points. entries therefore yields identical keys for both
// tables, and only the texts differ. The text-with-argument patterns keep the English slot names
// ({step}, {count}, {email}, {missing}, {native}), although their words move around them. Any slot
// name changed here would no longer be filled and would show up with its braces.
Strings makeFrench() {
  using buildconfig::kSampleEmailDomain;
  using buildconfig::kSiteUrl;
  // The no-break space escapes appear inside the guillemets of deletionWarning and before the
  // colon in signIn.email.ai. Both pages take paths under "/fr/" joined to the same build-setting
  // site, and the placeholder joins the fixed local part "vous" to the same configured domain. The
  // first three talk-key caps are the same symbols as in English, and only the last, the space
  // bar, is translated. menu.language is written in English, because it names the language the
  // switch offers from a French interface.
  return Strings{
      .signInProblems =
          {
              .bad_email = "Cette adresse courriel ne semble pas valide.",
              .bad_code = "Ce code est erroné ou a expiré. Vérifiez-le ou demandez-en un nouveau.",
              .too_many_requests = "Attendez une minute avant de demander un autre code.",
              .offline = "Pas de connexion. Vérifiez votre connexion Internet et réessayez.",
              .provider_failed =
                  "Cette connexion n'a pas abouti. Réessayez ou utilisez votre courriel.",
              .unknown = "Un problème est survenu. Veuillez réessayer.",
          },
      .apiProblems =
          {
              .unauthorized = "Veuillez vous reconnecter.",
              .unreachable =
                  "Impossible de joindre Tomlet. Vérifiez votre connexion Internet et réessayez.",
              .internal_error = "Un problème est survenu. Veuillez réessayer.",
          },
      .talkedEnough =
          "Tomlet a tellement jasé aujourd'hui que sa voix est devenue toute "
          "vaporeuse. On continue demain?",
      .refusals =
          {
              .over_budget = "C'est tout pour aujourd'hui. Tomlet revient demain.",
              .subscription_required = "Abonnez-vous pour parler avec Tomlet.",
          },
      .recorderProblems =
          {
              .microphone_denied = "Tomlet ne peut pas utiliser le micro. Autorisez-le dans "
                                   "Réglages Système, sous Confidentialité et sécurité, puis "
                                   "réessayez.",
              .no_microphone = "Aucun micro trouvé. Vérifiez-le et réessayez.",
              .unsupported = "Ce Mac ne peut pas enregistrer dans un format que Tomlet peut "
                             "utiliser.",
          },
      .playbackFailed = "La réponse n'a pas pu être lue. Veuillez réessayer.",
      .deletionWarning =
          "Cette action supprime votre compte et tout ce que Tomlet a appris sur vous, pour de "
          "bon. Votre abonnement prend fin maintenant. Un remboursement n'est accordé que si les "
          "Conditions le prévoient.\n"
          "\n"
          "Pour arrêter de payer et garder Tomlet jusqu'à la fin de la période payée, choisissez "
          "plutôt «\u00A0Abonnement…\u00A0» dans le menu.",
      .deletion =
          {
              .title = "Supprimer votre compte Tomlet?",
              .confirm = "Supprimer mon compte",
              .cancel = "Annuler",
              .notDeleted = "Votre compte n'a pas été supprimé",
          },
      .menu =
          {
              .call = "Appeler Tomlet",
              .subscription = "Abonnement…",
              .signOut = "Se déconnecter",
              .openAtLogin = "Ouvrir avec la session",
              .snooze = "Pause de 2 heures",
              .quiet = "Silence de 22 h à 8 h",
              .language = "Tomlet in English",
              .deleteAccount = "Supprimer mon compte…",
              .quit = "Quitter Tomlet",
          },
      .talkKey =
          {
              .text = "Contrôle + Option + Commande + Espace",
              .caps = {"⌃", "⌥", "⌘", "Espace"},
          },
      .pages =
          {
              .privacy = sitePage(kSiteUrl, "/fr/privacy"),
              .terms = sitePage(kSiteUrl, "/fr/terms"),
          },
      .pet =
          {
              .talk = "Parler",
              .send = "Envoyer",
              .notNow = "Non merci",
              .later = "Dans 10 min",
          },
      .signIn =
          {
              .step = {"Étape {step} sur {count}"},
              .loading = "Un instant…",
              .signedIn = "Connexion réussie.",
              .tryAgain = "Réessayer",
              .back = "Retour",
              .signOut = "Se déconnecter",
              .email =
                  {
                      .line = "Quel est votre courriel?",
                      .under = "Même étape pour tous. On vous envoie un code par courriel, sans "
                               "mot de passe.",
                      .apple = "Continuer avec Apple",
                      .google = "Continuer avec Google",
                      .or_ = "ou avec votre courriel",
                      .placeholder = sampleEmail("vous", kSampleEmailDomain),
                      .label = "Votre courriel",
                      .send = "M'envoyer un code",
                      .consent =
                          {
                              .before = "En continuant, vous confirmez avoir 18 ans ou plus, "
                                        "acceptez les ",
                              .terms = "Conditions",
                              .between = " et prenez connaissance de ",
                              .privacy = "l'Avis de confidentialité",
                              .after = ".",
                          },
                      .ai = "Tomlet est une IA\u00A0: ses réponses et sa voix sont produites par "
                            "ordinateur.",
                  },
              .code =
                  {
                      .line = "Entrez votre code",
                      .sentTo = {"Envoyé à {email}"},
                      .label = "Le code reçu par courriel",
                      .signIn = "Se connecter",
                      .resent = "Un nouveau code est en route.",
                      .resend = "Envoyer un nouveau code",
                      .otherEmail = "Utiliser un autre courriel",
                  },
              .languages =
                  {
                      .line = "Que voulez-vous apprendre?",
                      .targets = "La langue à apprendre",
                      .next = "Continuer",
                      .notExplainedIn = {"Tomlet ne sait pas encore expliquer en {missing}. Il "
                                         "expliquera en {native}."},
                      .explainsIn = {"Tomlet explique en {native}."},
                      .change = "Changer",
                      .native = "La langue dans laquelle Tomlet explique",
                  },
              .subscribe =
                  {
                      .line = "On se parle?",
                      .plan =
                          {
                              .name = "Standard",
                              .price = "13,99 $ US",
                              .per = "/mois",
                              .points =
                                  {
                                      "Parlez avec Tomlet chaque jour",
                                      "Il retient vos mots et vous les ramène",
                                      "14 premiers jours gratuits (sauf au Québec)",
                                      "Résiliez en tout temps",
                                  },
                          },
                      .subscribe = "S'abonner",
                      .waiting = "En attente de Stripe… Tomlet apparaîtra de lui-même une fois "
                                 "l'abonnement confirmé.",
                  },
              .setUp =
                  {
                      .microphone =
                          "Tomlet n'écoute que pendant que vous tenez la touche pour parler",
                      .microphoneUnder =
                          "Ou entre deux clics sur son bouton. Jamais à un autre moment.",
                      .allow = "Autoriser le micro",
                      .tryIt = "Cliquez sur l'onde et dites quelque chose",
                      .tryItUnder = "Cliquez de nouveau quand vous avez terminé.",
                      .stop = "Arrêter",
                      .orHold = "Ou tenez",
                      .works = "✓ Ça fonctionne.",
                      .meet = "Rencontrer Tomlet",
                      .opensAtLogin = "Tomlet s'ouvre quand vous ouvrez une session sur votre "
                                      "Mac. Si macOS le demande, gardez-le autorisé.",
                  },
          },
  };
}

}  // namespace

// Every call returns a reference to the same table, which lives until the program exits; callers
// may keep that reference.
const Strings& french() {
  // Built once on the first call, as a function-local static. Concurrent first calls wait for that
  // single build. French is never built if only English is ever requested.
  static const Strings table = makeFrench();
  return table;
}

}  // namespace tomlet::i18n
