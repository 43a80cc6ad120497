; Morvane's Windows installer, made by scripts/package-windows-cross with NSIS.
; Installs for the current user by default (no administrator rights needed):
; the program folder under %LOCALAPPDATA%\Programs, a Start-menu shortcut and
; an uninstaller. The settings in %APPDATA%\Morvane belong to the user and are
; never removed.
Unicode true
; A 64-bit installer for a 64-bit program (and one that wine64 alone can run).
Target amd64-unicode
SetCompressor /SOLID lzma
!include "MUI2.nsh"

!ifndef VERSION
  !define VERSION "1.0.0"
!endif
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Morvane"

Name "Morvane"
OutFile "${OUT_FILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Morvane"
InstallDirRegKey HKCU "Software\Brenholt\Morvane" "InstallDir"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Morvane"
VIAddVersionKey "CompanyName" "Brenholt"
VIAddVersionKey "FileDescription" "Morvane installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Brenholt"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\morvane.exe"
!insertmacro MUI_PAGE_LICENSE "${SOURCE_DIR}/LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  SetShellVarContext current
FunctionEnd
Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Morvane"
  SetOutPath "$INSTDIR"
  File /r "${SOURCE_DIR}/*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\Morvane.lnk" "$INSTDIR\morvane.exe" "" "$INSTDIR\morvane.exe" 0
  WriteRegStr HKCU "Software\Brenholt\Morvane" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "Morvane"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "Brenholt"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\morvane.exe"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  DeleteRegKey HKCU "${UNINST_KEY}"
  DeleteRegKey HKCU "Software\Brenholt\Morvane"
  DeleteRegKey /ifempty HKCU "Software\Brenholt"
  Delete "$SMPROGRAMS\Morvane.lnk"
  ; The program folder only, and last, so that its going means the rest is
  ; done: the settings live in %APPDATA%\Morvane.
  RMDir /r "$INSTDIR"
SectionEnd
