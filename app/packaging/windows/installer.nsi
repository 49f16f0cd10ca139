; Orvu VPN setup: the deploy folder, the service, the orvu:// scheme, the
; shortcuts and the Add/Remove Programs entry, and the matching uninstaller.
;
; CMake passes PRODUCT_VERSION, PUBLISHER, DIST_DIR, OUT_FILE and ICON_FILE.
; Switches: /S silent, /D=<folder> install folder, /NODESKTOP no desktop shortcut.
; Exit codes: 0 done; 1 nothing done (another setup running, the app still
; open); 2 failed, changes undone; 740 not run as an administrator.

Unicode true
; wine64 and 64-bit Windows only: the service and the app are 64-bit anyway.
Target amd64-unicode
RequestExecutionLevel admin
ManifestDPIAware true
SetCompressor /SOLID lzma
; A file in use stops setup (Retry/Cancel; cancel in silent mode) rather than
; leaving an old file beside new ones.
AllowSkipFiles off

!ifndef PRODUCT_VERSION | DIST_DIR | OUT_FILE | ICON_FILE
  !error "Pass -DPRODUCT_VERSION, -DDIST_DIR, -DOUT_FILE and -DICON_FILE"
!endif
!ifndef PUBLISHER
  !define PUBLISHER "Orvu Labs"
!endif

!define PRODUCT "Orvu VPN"
!define SERVICE "OrvuVPNService"
!define SERVICE_KEY "System\CurrentControlSet\Services\${SERVICE}"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvuVPN"
!define SCHEME_KEY "Software\Classes\orvu"
!define LINK_NAME "${PRODUCT}.lnk"
; Shared with the uninstaller: neither may run beside the other, in any
; session (administrators may create Global\ objects).
!define MUTEX "Global\OrvuVPNSetup"
!define ERROR_ALREADY_EXISTS 183
!define ERROR_ELEVATION_REQUIRED 740

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; An upgrade goes where the earlier version is; /D= still wins.
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${PRODUCT_VERSION}"
ShowInstDetails show
ShowUninstDetails show

Var OldDir
Var Touched   ; 1 once this run has changed the machine
Var Undone    ; 1 once those changes were undone

!define MUI_ICON "${ICON_FILE}"
!define MUI_UNICON "${ICON_FILE}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${PRODUCT_VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${PRODUCT_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${PRODUCT_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${PUBLISHER}"

; ---- shared by setup and uninstaller ----

!macro CHECK_ADMIN
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_ICONSTOP|MB_OK "${PRODUCT} setup needs administrator rights." /SD IDOK
    SetErrorLevel ${ERROR_ELEVATION_REQUIRED}
    Quit
  ${EndIf}
!macroend

; The handle stays open until the process ends, which releases the mutex.
!macro CHECK_SINGLE_INSTANCE
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "${MUTEX}") p .r0 ?e'
  Pop $1
  ${If} $1 = ${ERROR_ALREADY_EXISTS}
    MessageBox MB_ICONEXCLAMATION|MB_OK "${PRODUCT} setup is already running." /SD IDOK
    SetErrorLevel 1
    Quit
  ${EndIf}
!macroend

; Everything outside the program folder that setup writes.
!macro REMOVE_REGISTRATION
  DeleteRegKey HKLM "${SCHEME_KEY}"
  Delete "$SMPROGRAMS\${LINK_NAME}"
  Delete "$DESKTOP\${LINK_NAME}"
  DeleteRegKey HKLM "${UNINST_KEY}"
!macroend

; Stops and unregisters the service. Takes from the stack the folder whose
; orvusvc.exe is asked first; without it, or when it fails, the service
; manager is asked directly. Returns once the registration is gone (or after
; 20 s), since until then the service's process may still hold its files.
!macro REMOVE_SERVICE_FUNCTION un
Function ${un}RemoveService
  Exch $0
  Push $1
  Push $2
  StrCpy $1 "missing"
  ${If} ${FileExists} "$0\orvusvc.exe"
    DetailPrint "Stopping and removing the ${PRODUCT} service"
    nsExec::ExecToLog '"$0\orvusvc.exe" uninstall'
    Pop $1
  ${EndIf}
  ${If} $1 != 0
    ClearErrors
    ReadRegDWORD $2 HKLM "${SERVICE_KEY}" "Type"
    ${IfNot} ${Errors}
      DetailPrint "Removing the ${PRODUCT} service through the service manager"
      nsExec::ExecToLog '"$SYSDIR\sc.exe" stop ${SERVICE}'
      Pop $2
      nsExec::ExecToLog '"$SYSDIR\sc.exe" delete ${SERVICE}'
      Pop $2
    ${EndIf}
  ${EndIf}
  StrCpy $2 0
  ${Do}
    ClearErrors
    ReadRegDWORD $1 HKLM "${SERVICE_KEY}" "Type"
    ${IfThen} ${Errors} ${|} ${ExitDo} ${|}
    ${IfThen} $2 >= 40 ${|} ${ExitDo} ${|}
    Sleep 500
    IntOp $2 $2 + 1
  ${Loop}
  ; The process may still be ending after the manager let go of it.
  Sleep 1000
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro REMOVE_SERVICE_FUNCTION ""
!insertmacro REMOVE_SERVICE_FUNCTION "un."

; A running app keeps its program and DLLs open: setup would leave old files
; beside new ones, the uninstaller would leave them behind. Windows refuses
; to open a running program for writing, which tells. Takes the folder from
; the stack; on Cancel (the answer in silent mode) quits before any change.
!macro APP_CLOSED_FUNCTION un
Function ${un}RequireAppClosed
  Exch $0
  Push $1
  ${Do}
    ${IfNot} ${FileExists} "$0\orvu_vpn.exe"
      ${ExitDo}
    ${EndIf}
    ClearErrors
    FileOpen $1 "$0\orvu_vpn.exe" a
    ${IfNot} ${Errors}
      FileClose $1
      ${ExitDo}
    ${EndIf}
    MessageBox MB_ICONEXCLAMATION|MB_RETRYCANCEL "${PRODUCT} is running. Close it, then choose Retry." /SD IDCANCEL IDRETRY retry
    SetErrorLevel 1
    Quit
  retry:
  ${Loop}
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro APP_CLOSED_FUNCTION ""
!insertmacro APP_CLOSED_FUNCTION "un."

;; Security descriptors setup gives its folders. Owner Administrators: an
; elevated setup may name no other owner without enabling privileges, and
; the service, running as SYSTEM, takes the data directory over at its start.
; Nobody but SYSTEM and Administrators may change anything in either.
!define DATA_DIR_SDDL "O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
!define INST_DIR_SDDL "O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"

; Gives an existing folder (second on the stack) the security descriptor of
; the SDDL text on top, replacing what it inherited, and hands inheritable
; entries to what is already inside. Pushes 0 on success, else the Windows
; error code. Native calls, so no command-line tool runs for it.
Function ProtectFolder
  Exch $1 ; SDDL
  Exch
  Exch $0 ; folder
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w r1, i 1, *p .r2, p 0) i .r3 ?e'
  Pop $6
  ${If} $3 = 0
    StrCpy $3 $6
  ${Else}
    System::Call 'advapi32::GetSecurityDescriptorOwner(p r2, *p .r4, *i .r6)'
    System::Call 'advapi32::GetSecurityDescriptorDacl(p r2, *i .r6, *p .r5, *i .r6)'
    ; SE_FILE_OBJECT; OWNER | DACL | PROTECTED_DACL
    System::Call 'advapi32::SetNamedSecurityInfoW(w r0, i 1, i 0x80000005, p r4, p 0, p r5, p 0) i .r3'
    System::Call 'kernel32::LocalFree(p r2)'
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Exch $3
  Exch 3
  Pop $1
  Pop $2
  Pop $0
FunctionEnd

; Creates a folder that does not exist yet with the security descriptor of
; the SDDL text on top (folder second), in one step, so that it never holds
; what ProgramData would have handed down (users may create files there).
; Pushes 0 when made, else the Windows error code (183: already there).
Function CreateProtectedFolder
  Exch $1 ; SDDL
  Exch
  Exch $0 ; folder
  Push $2
  Push $3
  Push $4
  Push $5
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w r1, i 1, *p .r2, p 0) i .r3 ?e'
  Pop $5
  ${If} $3 = 0
    StrCpy $3 $5
  ${Else}
    ; SECURITY_ATTRIBUTES on x64: length, padding, descriptor, inherit flag, padding.
    System::Call '*(i 24, i 0, p r2, i 0, i 0) p .r4'
    System::Call 'kernel32::CreateDirectoryW(w r0, p r4) i .r3 ?e'
    Pop $5
    ${If} $3 = 0
      StrCpy $3 $5
    ${Else}
      StrCpy $3 0
    ${EndIf}
    System::Free $4
    System::Call 'kernel32::LocalFree(p r2)'
  ${EndIf}
  Pop $5
  Pop $4
  Exch $3
  Exch 3
  Pop $1
  Pop $2
  Pop $0
FunctionEnd

; ---- setup ----

Section "-Stop the earlier version"
  ClearErrors
  ReadRegStr $OldDir HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} ${Errors}
  ${OrIf} $OldDir == ""
    StrCpy $OldDir $INSTDIR
  ${EndIf}
  Push $OldDir
  Call RequireAppClosed
  Push $INSTDIR
  Call RequireAppClosed
  StrCpy $Touched 1
  Push $OldDir
  Call RemoveService
  ; Moving to another folder: the earlier one (ours, it has our uninstaller)
  ; would otherwise stay behind with no entry to remove it.
  ${If} $OldDir != $INSTDIR
  ${AndIf} ${FileExists} "$OldDir\uninstall.exe"
    RMDir /r "$OldDir"
  ${EndIf}
SectionEnd

Section "-Program files"
  ; Qt would load the earlier version's plugins and QML modules beside the new ones.
  RMDir /r "$INSTDIR\plugins"
  RMDir /r "$INSTDIR\qml"
  ; Program Files lets only administrators write; a folder chosen elsewhere
  ; (/D=) gets the same before anything the service runs as SYSTEM is in it.
  StrLen $0 "$PROGRAMFILES64\"
  StrCpy $1 "$INSTDIR" $0
  ${If} $1 != "$PROGRAMFILES64\"
    CreateDirectory "$INSTDIR"
    Push "$INSTDIR"
    Push "${INST_DIR_SDDL}"
    Call ProtectFolder
    Pop $0
    ${If} $0 != 0
      MessageBox MB_ICONSTOP|MB_OK "${PRODUCT} could not restrict who may change $INSTDIR (error $0). Setup will now undo its changes." /SD IDOK
      Call UndoInstall
      SetErrorLevel 2
      Abort
    ${EndIf}
  ${EndIf}
  SetOutPath "$INSTDIR"
  File /r "${DIST_DIR}/*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
SectionEnd

Section "-orvu:// links"
  WriteRegStr HKLM "${SCHEME_KEY}" "" "URL:${PRODUCT}"
  WriteRegStr HKLM "${SCHEME_KEY}" "URL Protocol" ""
  WriteRegStr HKLM "${SCHEME_KEY}\DefaultIcon" "" '"$INSTDIR\orvu_vpn.exe",0'
  WriteRegStr HKLM "${SCHEME_KEY}\shell\open\command" "" '"$INSTDIR\orvu_vpn.exe" "%1"'
SectionEnd

Section "-Start menu shortcut"
  CreateShortcut "$SMPROGRAMS\${LINK_NAME}" "$INSTDIR\orvu_vpn.exe" "" "$INSTDIR\orvu_vpn.exe" 0
SectionEnd

Section "Desktop shortcut" SecDesktop
  CreateShortcut "$DESKTOP\${LINK_NAME}" "$INSTDIR\orvu_vpn.exe" "" "$INSTDIR\orvu_vpn.exe" 0
SectionEnd

Section "-Add/Remove Programs entry"
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${PRODUCT_VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" '"$INSTDIR\orvu_vpn.exe",0'
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
SectionEnd

; The service's data directory (C:\ProgramData\OrvuVPN), made already
; closed when it is not there. One that is already there is left to the
; service, which moves it aside unless it is its own: giving it setup's
; security here would make whatever somebody left inside look trusted.
Section "-Data directory"
  Push "$APPDATA\OrvuVPN"
  Push "${DATA_DIR_SDDL}"
  Call CreateProtectedFolder
  Pop $0
  ${If} $0 != 0
  ${AndIf} $0 != 183
    DetailPrint "Could not create $APPDATA\OrvuVPN (error $0); the service makes it when it starts"
  ${EndIf}
SectionEnd

; Last, so that a service that will not install takes everything else back with it.
Section "-Service"
  DetailPrint "Registering and starting the ${PRODUCT} service"
  StrCpy $1 0
  ${Do}
    nsExec::ExecToLog '"$INSTDIR\orvusvc.exe" install'
    Pop $0
    IntOp $1 $1 + 1
    ${IfThen} $0 == 0 ${|} ${ExitDo} ${|}
    ${IfThen} $1 >= 3 ${|} ${ExitDo} ${|}
    ; The service manager may be busy starting other services (database
    ; locked) or not yet done with the old registration (marked for deletion).
    DetailPrint "Trying again in 5 seconds"
    Sleep 5000
  ${Loop}
  ${If} $0 != 0
    MessageBox MB_ICONSTOP|MB_OK "${PRODUCT} could not install its service (code $0). Setup will now undo its changes." /SD IDOK
    Call UndoInstall
    SetErrorLevel 2
    Abort
  ${EndIf}
SectionEnd

; A working system or a clean one: whatever this run put in place goes. The
; service's log in its data directory stays, since it tells why it failed.
Function UndoInstall
  ${If} $Undone == 1
    Return
  ${EndIf}
  StrCpy $Undone 1
  DetailPrint "Undoing the changes of this setup"
  Push $INSTDIR
  Call RemoveService
  SetOutPath "$TEMP"
  ; A file some other program holds open goes at the next restart.
  RMDir /r /REBOOTOK "$INSTDIR"
  !insertmacro REMOVE_REGISTRATION
FunctionEnd

; A folder that is neither empty nor an earlier install would be wiped by the
; uninstaller's RMDir /r: pushes 1 when $INSTDIR is fine, else 0. Uses $R0-$R2.
Function IsUsableInstDir
  StrCpy $R2 1
  ${IfNot} ${FileExists} "$INSTDIR\uninstall.exe"
  ${AndIfNot} ${FileExists} "$INSTDIR\orvusvc.exe"
  ${AndIfNot} ${FileExists} "$INSTDIR\orvu_vpn.exe"
    ClearErrors
    FindFirst $R0 $R1 "$INSTDIR\*"
    ${Do}
      ${IfThen} ${Errors} ${|} ${ExitDo} ${|}
      ${IfThen} $R1 == "" ${|} ${ExitDo} ${|}
      ${If} $R1 != "."
      ${AndIf} $R1 != ".."
        StrCpy $R2 0
        ${ExitDo}
      ${EndIf}
      FindNext $R0 $R1
    ${Loop}
    FindClose $R0
  ${EndIf}
  Push $R2
FunctionEnd

Function .onInit
  SetRegView 64
  SetShellVarContext all
  !insertmacro CHECK_ADMIN
  !insertmacro CHECK_SINGLE_INSTANCE
  ${If} ${Silent}
    Call IsUsableInstDir
    Pop $0
    ${If} $0 != 1
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NODESKTOP" $1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecDesktop}
  ${EndIf}
FunctionEnd

Function .onVerifyInstDir
  Call IsUsableInstDir
  Pop $0
  ${If} $0 != 1
    Abort
  ${EndIf}
FunctionEnd

; A file that could not be written (Cancel on Retry/Cancel) ends up here.
Function .onInstFailed
  ${If} $Touched == 1
    Call UndoInstall
  ${EndIf}
FunctionEnd

; ---- uninstaller ----

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  !insertmacro CHECK_ADMIN
  !insertmacro CHECK_SINGLE_INSTANCE
FunctionEnd

Section "Uninstall"
  Push $INSTDIR
  Call un.RequireAppClosed
  ; The tunnel's routes and IPv6 block go before the service that set them.
  ; No answer is fine: the service may not be running.
  ${If} ${FileExists} "$INSTDIR\orvuctl.exe"
    nsExec::ExecToLog /TIMEOUT=15000 '"$INSTDIR\orvuctl.exe" disconnect'
    Pop $0
  ${EndIf}
  Push $INSTDIR
  Call un.RemoveService
  ; The kill switch's block outlives a service that died, and nothing would
  ; lift it once the program is gone: removed whatever became of the service.
  ${If} ${FileExists} "$INSTDIR\orvusvc.exe"
    DetailPrint "Removing the ${PRODUCT} packet filter"
    nsExec::ExecToLog '"$INSTDIR\orvusvc.exe" unblock'
    Pop $0
    ${If} $0 != 0
      MessageBox MB_ICONEXCLAMATION|MB_OK "${PRODUCT} could not remove its packet filter (code $0). If this computer stays offline, install ${PRODUCT} again once the Base Filtering Engine service runs: its service removes the filter as it starts." /SD IDOK
    ${EndIf}
  ${EndIf}
  SetOutPath "$TEMP"
  RMDir /r /REBOOTOK "$INSTDIR"
  !insertmacro REMOVE_REGISTRATION
  ; The service's data directory (C:\ProgramData\OrvuVPN). Each user's own
  ; settings under HKCU stay: they are not this machine-wide uninstaller's.
  RMDir /r "$APPDATA\OrvuVPN"
  ; But the app's start at sign-in goes with the app it starts (for the user
  ; who runs the uninstaller: other accounts' entries then point at nothing).
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "Orvu VPN"
SectionEnd
