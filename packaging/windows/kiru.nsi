; Kiru's installer for Windows 10 and 11 (x64): a per-user install that needs no administrator, into
; %LOCALAPPDATA%\Programs\Kiru, with its Start-menu entries and its entry among the user's installed programs.
; Made by cmake/windows.cmake (the `installer` target):
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.0.0 -DBUILD_DIR=<build tree> -DSOURCE_DIR=<sources> -DOUTFILE=<exe> kiru.nsi
; /S installs and uninstalls silently. The user's chats (%APPDATA%\com.kiru.desktop) and model settings
; (%APPDATA%\kiru) are the user's: the uninstaller leaves them.

; A 64-bit installer for the 64-bit program (Unicode, as every amd64 target is).
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS Win10
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define PRODUCT "Kiru"
!define PUBLISHER "Kiru developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kiru"
!define SETUP_LINK "Kiru — настройка модели"
; The WebView2 runtime's client in EdgeUpdate; its version ("pv") is there once the runtime is installed.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_URL "https://developer.microsoft.com/microsoft-edge/webview2/"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Kiru"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1049 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1049 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1049 "FileDescription" "Установка ${PRODUCT}"
VIAddVersionKey /LANG=1049 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "LegalCopyright" "MIT License"

!define MUI_ICON "${BUILD_DIR}/generated/kiru.ico"
!define MUI_UNICON "${BUILD_DIR}/generated/kiru.ico"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\kiru.exe"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${SOURCE_DIR}/LICENSE"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

; Reads a runtime's version ("pv") into $1 and sets $0 to 1 when it names one: missing or 0.0.0.0 is none.
!macro WEBVIEW2_CHECK ROOT KEY
  ReadRegStr $1 ${ROOT} "${KEY}" "pv"
  ${If} $1 != ""
  ${AndIf} $1 != "0.0.0.0"
    StrCpy $0 1
  ${EndIf}
!macroend

; Sets $0 to 1 when a WebView2 runtime is registered for the machine (in either registry view) or for this
; user, 0 otherwise.
Function WebView2Present
  StrCpy $0 0
  SetRegView 64
  !insertmacro WEBVIEW2_CHECK HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}"
  !insertmacro WEBVIEW2_CHECK HKLM "SOFTWARE\${WEBVIEW2_CLIENT}"
  !insertmacro WEBVIEW2_CHECK HKCU "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}"
  !insertmacro WEBVIEW2_CHECK HKCU "SOFTWARE\${WEBVIEW2_CLIENT}"
  SetRegView default
FunctionEnd

Section "Kiru" main
  SectionIn RO
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "${BUILD_DIR}/kiru.exe"
  File "${BUILD_DIR}/WebView2Loader.dll"
  File /oname=LICENSE.txt "${SOURCE_DIR}/LICENSE"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\Kiru.lnk" "$INSTDIR\kiru.exe" "" "$INSTDIR\kiru.exe" 0
  CreateShortCut "$SMPROGRAMS\${SETUP_LINK}.lnk" "$INSTDIR\kiru.exe" "--setup" "$INSTDIR\kiru.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kiru.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ; Kiru shows its page in the system's WebView2 runtime, which this installer does not bring.
  Call WebView2Present
  ${If} $0 == 0
    MessageBox MB_OK|MB_ICONINFORMATION "Для работы Kiru нужна среда выполнения Microsoft Edge WebView2, а на этом компьютере её нет.$\r$\n$\r$\nСкачайте и установите её со страницы ${WEBVIEW2_URL} (вариант Evergreen), затем запустите Kiru." /SD IDOK
  ${EndIf}
SectionEnd

; Exactly what the installer put here; the folder goes only if nothing else was left in it.
Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\Kiru.lnk"
  Delete "$SMPROGRAMS\${SETUP_LINK}.lnk"
  Delete "$INSTDIR\kiru.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
