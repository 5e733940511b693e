# The Debian package of the packaged build (scripts/package.sh): the folders
# Corvane and CorvaneLauncher side by side under CORVANE_INSTALL_ROOT, plus the
# applications menu entry, its icon and the package's documents under /usr.

set(CORVANE_PACKAGE_NAME "corvane")
set(CORVANE_PACKAGE_SUMMARY "Keeps one-way copies of local folders in Google Drive")
set(CORVANE_INSTALL_ROOT "/opt/corvane" CACHE PATH
    "Where the package puts the Corvane and CorvaneLauncher folders")

# The distribution's OAuth client travels with the program's assets.
if(CORVANE_OAUTH_CLIENT_FILE)
  install(FILES "${CORVANE_OAUTH_CLIENT_FILE}" DESTINATION Corvane/assets
          RENAME google-oauth-client.json)
endif()

if(NOT CORVANE_PACKAGED_BUILD)
  return()
endif()

# The menu entry names the launcher by its absolute path without quoting, so
# keep the install root to characters that need none there.
if(NOT CORVANE_INSTALL_ROOT MATCHES "^/[A-Za-z0-9._/+-]+$")
  message(FATAL_ERROR "CORVANE_INSTALL_ROOT must be an absolute path of letters, digits and ._/+-")
endif()

set(CPACK_PACKAGE_CONTACT "${CORVANE_COMPANY_NAME} <${CORVANE_SUPPORT_EMAIL}>")

set(packaging_out "${CMAKE_BINARY_DIR}/packaging")
# Started through the launcher, which restarts the program after a crash.
set(CORVANE_DESKTOP_EXEC "${CORVANE_INSTALL_ROOT}/CorvaneLauncher/CorvaneLauncher")
configure_file(packaging/debian/corvane.desktop.in
               "${packaging_out}/${CORVANE_PACKAGE_NAME}.desktop" @ONLY)
string(TIMESTAMP CORVANE_COPYRIGHT_YEAR "%Y" UTC)
configure_file(packaging/debian/copyright.in "${packaging_out}/copyright" @ONLY)

# A native package carries its changelog compressed, without a time stamp in
# the gzip header so that two builds of one version give the same bytes.
# The date follows SOURCE_DATE_EPOCH when it is set.
string(TIMESTAMP CORVANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/debian/changelog.in "${packaging_out}/changelog" @ONLY)
execute_process(
  COMMAND gzip -9nf "${packaging_out}/changelog"
  RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "Could not compress the package changelog")
endif()

set(doc_dir "/usr/share/doc/${CORVANE_PACKAGE_NAME}")
install(FILES "${packaging_out}/${CORVANE_PACKAGE_NAME}.desktop" DESTINATION /usr/share/applications)
install(FILES "${PROJECT_SOURCE_DIR}/assets/app-icon.png"
        DESTINATION /usr/share/icons/hicolor/256x256/apps RENAME "${CORVANE_PACKAGE_NAME}.png")
install(FILES "${packaging_out}/copyright" "${packaging_out}/changelog.gz" DESTINATION "${doc_dir}")
install(FILES packaging/debian/lintian-overrides
        DESTINATION /usr/share/lintian/overrides RENAME "${CORVANE_PACKAGE_NAME}")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${CORVANE_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "${CORVANE_COMPANY_NAME}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CORVANE_PACKAGE_SUMMARY}")
# Relative install destinations land below the install root, the /usr ones
# where they say.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "${CORVANE_INSTALL_ROOT}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CORVANE_INSTALL_ROOT}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME "${CORVANE_PACKAGE_NAME}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CORVANE_WEBSITE_URL}/corvane.html")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# The summary above is the synopsis line; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "${CORVANE_APP_NAME} watches the local folders you map and uploads every file that is\n"
    "created or changed there into the matching folder below a Google Drive\n"
    "destination. It keeps a durable upload queue, retries failed uploads and\n"
    "never deletes anything in Drive. It runs in the notification area and can\n"
    "start by itself when you sign in.")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
# Library dependencies come from the linked binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
