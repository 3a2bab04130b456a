# Build settings, baked into a generated header. The defaults are the local
# profile: every service is the local service on loopback. A release build
# passes the real values with -D.
set(TOMLET_LOCAL_PORT "47613" CACHE STRING "Port of the local service on 127.0.0.1")
set(TOMLET_LOCAL_ORIGIN "https://127.0.0.1:${TOMLET_LOCAL_PORT}")

set(TOMLET_API_URL "${TOMLET_LOCAL_ORIGIN}/" CACHE STRING "Base URL of the service API")
set(TOMLET_SUPABASE_URL "${TOMLET_LOCAL_ORIGIN}/" CACHE STRING "Base URL of the auth service")
set(TOMLET_SUPABASE_PUBLISHABLE_KEY "sb_publishable_LocalServiceOnLoopbackTomlet001"
  CACHE STRING "Publishable client key of the auth service")
set(TOMLET_SENTRY_DSN
  "https://5f0c3a1e9b2d4c6e8a7b1d3f5e9c2a40@127.0.0.1:${TOMLET_LOCAL_PORT}/4500000000000001"
  CACHE STRING "DSN of the error-report service (empty disables reports)")
option(TOMLET_UPDATES "Whether the pet window checks for updates" ON)
set(TOMLET_UPDATE_FEED_URL "${TOMLET_LOCAL_ORIGIN}/releases/latest.json" CACHE STRING "Release feed")
# The key itself, or a key file: a path starting with /, ~/ or $XDG_DATA_HOME/.
# The local profile trusts the local service's release key.
set(TOMLET_UPDATE_PUBLIC_KEY "$XDG_DATA_HOME/tomlet-local-service/minisign.pub"
  CACHE STRING "minisign public key of releases, or the path of its key file")
# Pages the browser may open for billing: every path under these prefixes.
set(TOMLET_CHECKOUT_PAGES "${TOMLET_LOCAL_ORIGIN}/checkout/" CACHE STRING
  "Checkout pages (https://checkout.stripe.com/ in a release)")
set(TOMLET_BILLING_PAGES "${TOMLET_LOCAL_ORIGIN}/billing/" CACHE STRING
  "Billing-portal pages (https://billing.stripe.com/ in a release)")
set(TOMLET_APP_ID "com.example.Tomlet" CACHE STRING "Application id in reverse-domain form")
set(TOMLET_SITE_URL "https://tomlet.example.com" CACHE STRING "The product's web site (terms, privacy)")
set(TOMLET_SAMPLE_EMAIL_DOMAIN "example.com" CACHE STRING "Domain of the sample e-mail address")
# Certificate (PEM file) the build trusts in addition to the system's; the
# local profile trusts the local service's self-signed certificate only, which
# the service writes into its data folder on first start. A leading
# $XDG_DATA_HOME (or ~) is resolved when the app starts.
set(TOMLET_TRUSTED_CERT "$XDG_DATA_HOME/tomlet-local-service/cert.pem" CACHE STRING
  "Extra trusted certificate (PEM path), empty for none")

if(TOMLET_UPDATES)
  set(TOMLET_UPDATES_BOOL true)
else()
  set(TOMLET_UPDATES_BOOL false)
endif()

set(TOMLET_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.h.in
  ${TOMLET_GENERATED_DIR}/build_config.h @ONLY)
