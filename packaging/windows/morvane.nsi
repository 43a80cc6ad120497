; Morvane's Windows installer, made by scripts/package-windows-cross with NSIS.
; Installs for the current user by default (no administrator rights needed):
; the program folder under %LOCALAPPDATA%\Programs, a Start-menu shortcut and
; an uninstaller. The settings in %APPDATA%\Morvane belong to the user and are
; never removed.
;
; Only Morvane's own files are ever touched: the program goes into a folder of
; its own (a chosen folder that is not empty, or not named Morvane, gets a
; Morvane folder inside it), the files installed are listed in
; morvane-files.txt there, and the uninstaller (and the next version's
; installer, before it installs) removes exactly those, then the folders when
; they are empty. A running Morvane is closed first, the way Windows asks a
; program to close for an update; if it cannot be closed nothing is changed.
;
; Exit codes: 0 done; 1 cancelled; 2 not done: Morvane could not be closed,
; or one of its files could not be removed (the details name it; the
; uninstall entry stays, so the uninstaller can be run again).
;
; scripts/package-windows-cross defines VERSION, SOURCE_DIR, FILES_NSH (the
; File commands for every file of SOURCE_DIR), SIZE_KB, ICON and OUT_FILE.
Unicode true
; A 64-bit installer for a 64-bit program (and one that wine64 alone can run).
Target amd64-unicode
SetCompressor /SOLID lzma
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WinMessages.nsh"

!ifndef VERSION
  !define VERSION "1.0.0"
!endif
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Morvane"
!define APP_KEY "Software\Brenholt\Morvane"
!define FILE_LIST "morvane-files.txt"
; Held by every running Morvane of this user's session (src/app/win32/running.cpp).
!define RUNNING_MUTEX "Local\Brenholt.Morvane"
!define WINDOW_TITLE "Morvane ${U+2014} Brenholt"
!define ENDSESSION_CLOSEAPP 1
!define SYNCHRONIZE 0x00100000

Name "Morvane"
OutFile "${OUT_FILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Morvane"
InstallDirRegKey HKCU "${APP_KEY}" "InstallDir"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Morvane"
VIAddVersionKey "CompanyName" "Brenholt"
VIAddVersionKey "FileDescription" "Morvane installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Brenholt"

Var own_folder_chosen

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\morvane.exe"
!define MUI_LICENSEPAGE_TEXT_BOTTOM "Morvane is MIT-licensed. It comes with Qt (LGPLv3), the GCC runtime and winpthreads: THIRD-PARTY-NOTICES.txt in the program folder has their licences, and where Qt's source and our patches to it are."
!insertmacro MUI_PAGE_LICENSE "${SOURCE_DIR}/LICENSE.txt"
!define MUI_DIRECTORYPAGE_TEXT_TOP "Morvane is installed into a folder of its own: a folder you pick that is not empty, or not named Morvane, gets a Morvane folder inside it. Uninstalling removes only Morvane's files."
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE ChooseOwnFolder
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

; What the installer and the uninstaller share, once for each.
!macro MORVANE_SHARED un

; $R9 = 1 when a Morvane of this session runs.
Function ${un}MorvaneRunning
  StrCpy $R9 0
  System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${RUNNING_MUTEX}") p.r1'
  ${If} $1 != 0
    StrCpy $R9 1
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
FunctionEnd

; Asks every Morvane window to close as Windows does before an update
; (WM_ENDSESSION with ENDSESSION_CLOSEAPP): its run stops and the keys it holds
; are let go before it answers, then it closes as its close button does. Waits
; up to 15 s for every Morvane to end; $R9 = 1 when one still runs.
Function ${un}CloseMorvane
  StrCpy $2 0
  ${Do}
    FindWindow $0 "" "${WINDOW_TITLE}"
    ${If} $0 != 0
      SendMessage $0 ${WM_QUERYENDSESSION} 0 ${ENDSESSION_CLOSEAPP} $1 /TIMEOUT=5000
      SendMessage $0 ${WM_ENDSESSION} 1 ${ENDSESSION_CLOSEAPP} $1 /TIMEOUT=5000
    ${EndIf}
    Call ${un}MorvaneRunning
    ${If} $R9 == 0
      ${Break}
    ${EndIf}
    Sleep 250
    IntOp $2 $2 + 1
  ${LoopUntil} $2 >= 60
FunctionEnd

; Before a file changes: no Morvane may run. Asks first unless silent.
Function ${un}EnsureMorvaneClosed
  Call ${un}MorvaneRunning
  ${If} $R9 == 0
    Return
  ${EndIf}
  ${IfNot} ${Silent}
    MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "Morvane is running.$\n$\nOK closes it: a run stops and every key it holds is let go. Cancel leaves without changing anything." IDOK close
    SetErrorLevel 1
    Quit
  ${EndIf}
  close:
  DetailPrint "Closing Morvane"
  Call ${un}CloseMorvane
  ${If} $R9 == 1
    DetailPrint "Morvane could not be closed; nothing was changed"
    ${IfNot} ${Silent}
      MessageBox MB_OK|MB_ICONSTOP "Morvane could not be closed, so nothing was changed. Close Morvane, then run this again."
    ${EndIf}
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

; $R6 = 1 when the list entry $4 names something inside the program folder.
Function ${un}SafeEntry
  StrCpy $R6 0
  StrCpy $6 $4 1
  ${If} $6 == "\"
  ${OrIf} $6 == "/"
  ${OrIf} $6 == ""
    Return
  ${EndIf}
  StrCpy $7 0
  ${Do}
    StrCpy $6 $4 1 $7
    ${If} $6 == ""
      ${Break}
    ${EndIf}
    ${If} $6 == ":"
      Return
    ${EndIf}
    StrCpy $6 $4 2 $7
    ${If} $6 == ".."
      Return
    ${EndIf}
    IntOp $7 $7 + 1
  ${Loop}
  StrCpy $R6 1
FunctionEnd

; Removes what $INSTDIR\morvane-files.txt names: each file, then each folder
; when it is empty. $R7 = how many files stayed (in use, or not ours to
; remove: read-only).
Function ${un}RemoveListed
  StrCpy $R7 0
  ClearErrors
  FileOpen $3 "$INSTDIR\${FILE_LIST}" r
  ${If} ${Errors}
    Return
  ${EndIf}
  ${Do}
    ClearErrors
    FileRead $3 $4
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    ${Do}
      StrCpy $5 $4 1 -1
      ${If} $5 == "$\r"
      ${OrIf} $5 == "$\n"
        StrCpy $4 $4 -1
      ${Else}
        ${Break}
      ${EndIf}
    ${Loop}
    ${If} $4 == ""
      ${Continue}
    ${EndIf}
    Call ${un}SafeEntry
    ${If} $R6 == 0
      DetailPrint "Skipped '$4' in ${FILE_LIST}: not a path inside the program folder"
      ${Continue}
    ${EndIf}
    StrCpy $5 $4 1 -1
    ${If} $5 == "\"
      RMDir "$INSTDIR\$4"
    ${Else}
      Delete "$INSTDIR\$4"
      ${If} ${FileExists} "$INSTDIR\$4"
        DetailPrint "Could not remove $INSTDIR\$4"
        IntOp $R7 $R7 + 1
      ${EndIf}
    ${EndIf}
  ${Loop}
  FileClose $3
FunctionEnd

!macroend
!insertmacro MORVANE_SHARED ""
!insertmacro MORVANE_SHARED "un."

; $R8 = 1 when $INSTDIR is missing or empty. Uses $R0 and $R1 only.
Function FolderEmpty
  StrCpy $R8 1
  ClearErrors
  FindFirst $R0 $R1 "$INSTDIR\*"
  ${DoUntil} $R1 == ""
    ${If} $R1 != "."
    ${AndIf} $R1 != ".."
      StrCpy $R8 0
      ${Break}
    ${EndIf}
    FindNext $R0 $R1
  ${Loop}
  FindClose $R0
FunctionEnd

; A folder of Morvane's own: the chosen one when it holds Morvane already
; (an upgrade) or is an empty folder named Morvane, else a Morvane folder
; inside it. Once per run: the directory page and the install both call it.
Function ChooseOwnFolder
  ${If} $own_folder_chosen == 1
    Return
  ${EndIf}
  StrCpy $own_folder_chosen 1
  StrCpy $0 $INSTDIR 1 -1
  ${If} $0 == "\"
    StrCpy $INSTDIR $INSTDIR -1
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\${FILE_LIST}"
    Return
  ${EndIf}
  ; Installed by a version from before the list: the folder the uninstall
  ; entry names, with that version's uninstaller in it.
  ReadRegStr $0 HKCU "${UNINST_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
  ${AndIf} ${FileExists} "$INSTDIR\uninstall.exe"
    Return
  ${EndIf}
  ${GetFileName} $INSTDIR $1
  Call FolderEmpty
  ${If} $1 == "Morvane"
  ${AndIf} $R8 == 1
    Return
  ${EndIf}
  StrCpy $INSTDIR "$INSTDIR\Morvane"
FunctionEnd

Section "Morvane"
  Call ChooseOwnFolder
  Call EnsureMorvaneClosed
  ; An upgrade: the files of the version installed go first, so that none it
  ; shipped and this one no longer does stays behind.
  ${If} ${FileExists} "$INSTDIR\${FILE_LIST}"
    DetailPrint "Removing the files of the version installed"
    Call RemoveListed
    ${If} $R7 > 0
      ${IfNot} ${Silent}
        MessageBox MB_OK|MB_ICONSTOP "$R7 files of the installed Morvane could not be removed (see the details). Close what uses them, then run setup again."
      ${EndIf}
      SetErrorLevel 2
      Abort "$R7 files of the installed Morvane could not be removed"
    ${EndIf}
  ${EndIf}
  !include "${FILES_NSH}"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\Morvane.lnk" "$INSTDIR\morvane.exe" "" "$INSTDIR\morvane.exe" 0
  WriteRegStr HKCU "${APP_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "Morvane"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "Brenholt"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\morvane.exe"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  ; In KiB, as "Installed apps" reads it: the files and the uninstaller.
  ${GetSize} "$INSTDIR" "/M=uninstall.exe /S=0K /G=0" $0 $1 $2
  IntOp $0 $0 + ${SIZE_KB}
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Call un.EnsureMorvaneClosed
  ; The program's files first: the uninstall entry and the shortcut go only
  ; once they are gone, so that a file in use never leaves files without an
  ; uninstaller.
  Call un.RemoveListed
  ${If} $R7 > 0
    ${IfNot} ${Silent}
      MessageBox MB_OK|MB_ICONSTOP "$R7 files of Morvane could not be removed (see the details). Close what uses them, then uninstall again."
    ${EndIf}
    SetErrorLevel 2
    Abort "$R7 files of Morvane could not be removed"
  ${EndIf}
  Delete "$SMPROGRAMS\Morvane.lnk"
  DeleteRegKey HKCU "${UNINST_KEY}"
  DeleteRegKey HKCU "${APP_KEY}"
  DeleteRegKey /ifempty HKCU "Software\Brenholt"
  ; The uninstaller and its list last, then the folder, only when empty:
  ; files of the user's own keep it.
  Delete "$INSTDIR\${FILE_LIST}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
