; The Windows installer: a per-user install (no administrator rights) of the
; installed shape, the folders Corvane\ and CorvaneLauncher\ side by side in
; the installation folder, with a Start menu entry and an uninstaller.
; The user's data (%APPDATA%\Corvane) is never touched, not even by the
; uninstaller. /S installs or uninstalls silently.
; scripts/windows-installer.sh passes these on the makensis command line:
;   APP_NAME, COMPANY_NAME, VERSION (x.y.z), SOURCE_DIR (the folder holding
;   Corvane\ and CorvaneLauncher\), OUT_FILE, and optionally ICON_FILE and
;   SIGN_COMMAND (run on the uninstaller before it is packed; %1 is its path).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "MUI2.nsh"
!include "LogicLib.nsh"

Name "${APP_NAME}"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
BrandingText "${COMPANY_NAME} ${APP_NAME} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP_NAME}"
VIAddVersionKey "CompanyName" "${COMPANY_NAME}"
VIAddVersionKey "FileDescription" "${APP_NAME} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${COMPANY_NAME}"
!ifdef ICON_FILE
  !define MUI_ICON "${ICON_FILE}"
  !define MUI_UNICON "${ICON_FILE}"
!endif
!ifdef SIGN_COMMAND
  !uninstfinalize '${SIGN_COMMAND}'
!endif

!define LAUNCHER "$INSTDIR\CorvaneLauncher\CorvaneLauncher.exe"
!define UNINSTALLER "$INSTDIR\Uninstall ${APP_NAME}.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_NAME}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

!define MUI_FINISHPAGE_RUN "${LAUNCHER}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP_NAME}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The program's folders are replaced whole, so they never go where the
; user's data folder is.
Function .onVerifyInstDir
  ${If} "$INSTDIR" == "$APPDATA"
    Abort
  ${EndIf}
FunctionEnd

Section "Install"
  ${If} "$INSTDIR" == "$APPDATA"
    MessageBox MB_ICONSTOP "${APP_NAME} cannot be installed into $APPDATA, where it keeps its data." /SD IDOK
    Abort
  ${EndIf}
  ; The program's own folders are replaced whole, so no file of an older
  ; version stays behind; nothing else in the installation folder is touched.
  RMDir /r "$INSTDIR\Corvane"
  RMDir /r "$INSTDIR\CorvaneLauncher"
  SetOutPath "$INSTDIR\Corvane"
  File /r "${SOURCE_DIR}\Corvane\*.*"
  SetOutPath "$INSTDIR\CorvaneLauncher"
  File /r "${SOURCE_DIR}\CorvaneLauncher\*.*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "${UNINSTALLER}"

  ; The Start menu entry starts the launcher, which restarts the program after a crash.
  CreateShortCut "$SMPROGRAMS\${APP_NAME}.lnk" "${LAUNCHER}" "" "$INSTDIR\Corvane\Corvane.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${COMPANY_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Corvane\Corvane.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ${If} "$INSTDIR" == "$APPDATA"
    Abort
  ${EndIf}
  ; Sign-in start would name a launcher that is gone.
  DeleteRegValue HKCU "${RUN_KEY}" "${APP_NAME}"
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  RMDir /r "$INSTDIR\Corvane"
  RMDir /r "$INSTDIR\CorvaneLauncher"
  Delete "${UNINSTALLER}"
  ; Only when empty: the folder may hold what the user put there.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
