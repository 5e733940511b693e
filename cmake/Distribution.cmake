# Values that belong to a distribution of the program, not to its source.
# A distribution sets them at configure time; no key or secret lives in the
# repository.

# The program's and its maker's names, shared by the build constants and the
# package metadata.
set(CORVANE_APP_NAME "Corvane")
set(CORVANE_COMPANY_NAME "Palisor")

set(CORVANE_WEBSITE_URL "https://corvane.example" CACHE STRING
    "https address of the maker's website root, without a trailing slash")
set(CORVANE_SUPPORT_EMAIL "support@corvane.example" CACHE STRING
    "Support e-mail address shown in messages")
set(CORVANE_GOOGLE_PROJECT_NUMBER "" CACHE STRING
    "Google Cloud project number of the distribution's OAuth client")
set(CORVANE_GOOGLE_PICKER_API_KEY "" CACHE STRING
    "Google Picker API key of the distribution")
option(CORVANE_PACKAGED_BUILD
    "Build the packaged (installed) form instead of a development run" OFF)
set(CORVANE_OAUTH_CLIENT_FILE "" CACHE FILEPATH
    "The distribution's Google OAuth client file, installed as assets/google-oauth-client.json")
if(CORVANE_OAUTH_CLIENT_FILE AND NOT EXISTS "${CORVANE_OAUTH_CLIENT_FILE}")
  message(FATAL_ERROR "CORVANE_OAUTH_CLIENT_FILE names no file: ${CORVANE_OAUTH_CLIENT_FILE}")
endif()
set(CORVANE_UPDATE_SIGNER "" CACHE STRING
    "Publisher name that every update installer's signer certificate must carry as both its CN and its O, or NO-UPDATES for a program that never checks for updates (empty, development builds only: the update manifest decides)")

# The value of CORVANE_UPDATE_SIGNER that builds a program without update checks.
set(CORVANE_NO_UPDATES "NO-UPDATES")
# An installed program must know whose installers it may run: without a pin
# the manifest's word would decide, and whoever answers for the website
# could hand it any signed program.
if(CORVANE_PACKAGED_BUILD AND CORVANE_UPDATE_SIGNER STREQUAL "")
  message(FATAL_ERROR
    "A packaged build needs CORVANE_UPDATE_SIGNER: the publisher name that every update "
    "installer's signer must carry as both its CN and its O (this repository's package pins "
    "\"${CORVANE_COMPANY_NAME}\"), or ${CORVANE_NO_UPDATES} for a program that never checks for "
    "updates.")
endif()
if(CORVANE_UPDATE_SIGNER STREQUAL CORVANE_NO_UPDATES)
  set(CORVANE_UPDATES_TURNED_OFF true)
  set(CORVANE_PINNED_UPDATE_SIGNER "")
else()
  set(CORVANE_UPDATES_TURNED_OFF false)
  set(CORVANE_PINNED_UPDATE_SIGNER "${CORVANE_UPDATE_SIGNER}")
endif()
