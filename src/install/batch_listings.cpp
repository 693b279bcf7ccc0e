// The listings of the generated batch files, as they read. Each line is
// written as shown, with these additions:
//  - {Name} inserts a value (batch_files.cpp lists them); {Name:n} inserts
//    the first n characters of the value. "REM␣" is "REM" and one blank.
//  - A marker at the right of a line is not written. [DC] / [AC]: only in
//    the direct-connect / already-connected file; [WAM] / [not WAM]: only
//    with / without a WAM Format Interface; (as shown): no trailing blanks;
//    (n): padded with blanks to n characters; +n blanks: n blanks follow.
//  - EV_NODE, EV_HUB, AC_NODE1 and CALLSEND carry no trailing blanks. In the
//    other files an unmarked line of fixed text is padded to 79 characters
//    (an empty line is 79 blanks) and a line with a value has none.
// The box characters are written in code page 437.
// clang-format off
#include "install/batch_files.h"

namespace qp::batch_internal {
namespace {

// EV_NODE.BAT
constexpr std::string_view kEvNodeListing = R"bat(
REM␣
REM Example Event.SYS File for Quillpost NODE operation
REM␣
REM Generated: {Stamp}
REM
    {CurrentDrive}:
    CD {CurrentDir}
    {CallPrefix} DC_NODE.BAT {SystemId} {HubId} {HubPhone} {TimeOut} {TransferProtocol}
    {BbsDrive}:
    CD {BbsDirectory}
    {BbsCommand}
)bat";

// EV_HUB.BAT
constexpr std::string_view kEvHubListing = R"bat(
REM Event.SYS File for Quillpost HUB operation
REM␣
REM Generated: {Stamp}
REM
    {CurrentDrive}:
    CD {CurrentDir}
    {CallPrefix} DC_HUB.BAT {SystemId} {TimeOut}
    {BbsDrive}:
    CD {BbsDirectory}
    {BbsCommand}
)bat";

// AC_NODE1.BAT
constexpr std::string_view kAcNode1Listing = R"bat(
REM␣
REM AC_NODE1.BAT - Already Connected Node
REM␣
REM Generated: {Stamp}
REM
    {CurrentDrive}:
    CD {CurrentDir}
    {CallPrefix} AC_NODE2.BAT {SystemId} {HubId} {HubPhone} {TimeOut} {TransferProtocol}
    {BbsDrive}:
    CD {BbsDirectory}
    {BbsCommand}
)bat";

// CALLSEND.BAT
constexpr std::string_view kCallSendListing = R"bat(
REM
REM CALLSEND.BAT - Batch file to call get send and receive mail
REM                for NODE Operation
REM
REM Generated: {Stamp}
REM␣
     {CurrentDrive}:
     CD {CurrentDir}
     {CallPrefix} DC_NODE {SystemId} {HubId} {HubPhone} {TimeOut} {TransferProtocol}
     {BbsDrive}:
     CD {BbsDirectory}
)bat";

// BUILD.BAT
constexpr std::string_view kBuildListing = R"bat(
:::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::
::   BUILD.BAT  : Version 1.7, Build Packets, Hub Only
::              :
:: Description  : Call this batch file when you want to add mail to your
::              : node's packets.  This can be done in lieu of a build after
::              : every mail transfer.
::              :
:: Parameters   : %1 = Your SYSTEM id
::              :
::              : Generated: {Stamp}
:::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::
::
        @ECHO OFF
        CLS
        IF '%1' == '' GOTO MISSING
        FORMCTL %1

:: Build NodId.MSG files for all calling nodes based upon NodeId.NOD files,
:: add NodId.MSG files to NodeId.ZIP file for immediate pull by node.
::
        Echo Building Packets!
        POSTKIT /BUILD /NOSCREEN
        PACKAGE pkzip.exe $1$ $2$ extra.zip
        UPDATE /BUILD /NOSCREEN
        COMPLETE /B                                          (as shown)
        GOTO END
::
:MISSING
        Echo SYSTEM ID Missing from command line!
:END
)bat";

// PACKET.BAT
constexpr std::string_view kPacketListing = R"bat(
:::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::
::  PACKET.BAT  : Version 1.7, Build a packet for ONE node
::              :
:: Description  : Call this batch file when you want to add or initalize
::              : a mail packet for a specific node.
::              :
:: Parameters   : %1 = Your SYSTEM id
::              : %2 = Node Id to Extract
::              : %3 = PhoneNumber (if Node)                  (as shown)
::              :
::              : Generated: {Stamp}
:::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::
::
        @ECHO OFF
        CLS
        IF '%1' == '' GOTO MISSING1
        IF '%2' == '' GOTO MISSING2
        FORMCTL %1 %2 %3

::
        Echo Building Packets!
        POSTKIT /E
        IF EXIST %2.MSG DEL %2.MSG
        RENAME NETMAIL.MSG %2.MSG
        PACKAGE pkzip.exe $1$ $2$ extra.zip /REBUILD/
        UPDATE
        GOTO END
::
:MISSING1
        Echo SYSTEM ID Missing from command line!
        GOTO END
::
:MISSING2
        Echo NODE ID Missing from command line!
        GOTO END
:END
)bat";

// DC_HUB.BAT and AC_HUB.BAT
constexpr std::string_view kHubListing = R"bat(
:::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::  [DC]
::  DC_HUB.BAT  : Version 1.7, Direct Connect > AxleCall to LeafCall             [DC]
::              :                                                                [DC]
:: Description  : Quillpost HUB batch file for connection to nodes using         [DC]
::              : LEAFCALL.EXE to dial.                                          [DC]
::              :                                                                [DC]
:: Parameters   : %1 = Your SYSTEM id                                            [DC]
::              : %2 = AxleCall Time out                                         [DC]
::              :                                                                [DC]
::              : Generated: {Stamp}                                             [DC]
:::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::  [DC]
:::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::  [AC]
::  AC_HUB.BAT  : Version 1.7, Hub Already Connected by Front End                [AC]
::              :                                                                [AC]
:: Description  : Quillpost HUB batch file for use with a front end processor.   [AC]
::              :                                                                [AC]
:: Parameters   : %1 = Your SYSTEM id                                            [AC]
::              :                                                                [AC]
::              : Generated: {Stamp}                                             [AC]
:::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::  [AC]
::
@ECHO OFF                                                                        (as shown)
CLS
ECHO           ┌─────────────────────────────────┐
ECHO           │  QUILLPOST Processing Beginning │
ECHO           └─────────────────────────────────┘

        {CurrentDrive}:
        CD {CurrentDir}
        FORMCTL %1
::                                                                               [DC]
:: Pre-Processing code to make sure a mail packet exists for all nodes!          [DC]
::                                                                               [DC]
:: Build NodId.MSG files for all calling nodes based upon NodeId.NOD files,      [DC]
:: add NodId.MSG files to NodeId.ZIP file for immediate pull by node.            [DC]
::                                                                               [DC]
        MESHKIT /BUILD                                                           [DC, WAM] (as shown)
        POSTKIT /BUILD /NOSCREEN                                                 [DC, not WAM] (as shown)
        PACKAGE pkzip.exe $1$ $2$ extra.zip                                      [DC] (as shown)
        MESHKIT /UPDATE_BUILD                                                    [DC, WAM] (as shown)
        UPDATE /BUILD /NOSCREEN                                                  [DC, not WAM] (as shown)
::                                                                               [DC]
:: =========================================================================
:: The next section of deletes is for security reasons, incase of an aborted
:: batch file or system error.  Normally these files would not exist at this
:: time.
::
:: Delete old mail packets from primary Quilldock directory
::
        If Exist NODE.ZIP Del NODE.ZIP
        If Exist NETMAIL.MSG Del NETMAIL.MSG
        IF Exist *.PKT Del *.PKT
        IF Exist %1.NEW Del %1.NEW
::
:: Delete old mail packets and files from temporary WORK directory
::
        CD {WorkDir}
        If Exist NODE.ZIP Del NODE.ZIP                                           (78)
        If Exist NETMAIL.MSG Del NETMAIL.MSG                                     (78)
        If Exist *.PKT Del *.PKT                                                 (78)
        If Exist %1.NEW Del %1.NEW                                               (78)
        CD {CurrentDir}
::
:: =========================================================================
::
:: Begin Processing, wait for nodes to connect
::
        Goto WAIT_FOR_NODES
::
:: Incase of a transfer error, rename NODE.ZIP back to ConnectId.ZIP.
::
:RENAME_PACKET
        If EXIST {WorkDir}\HUB.ZIP DEL {WorkDir}\HUB.ZIP
        CD {CurrentDir}
        AXLEKIT /RENAME
        GOTO END                                                                 [AC] (as shown)
::
:: Begin mail event (Wait for nodes)
::
:WAIT_FOR_NODES

        AXLECALL %2                                                              [DC] (as shown)
        AXLECALL /CD                                                             [AC] (as shown)
        If Errorlevel = 99 Goto END
::                                                                               (as shown)
:: Select Function PreProcessing                                                 (as shown)
::                                                                               (as shown)
        QUERYCTL /FUNCTION                                                       (as shown)
        IF ERRORLEVEL = 1 GOTO EXTRACTONLINE                                     (as shown)
::                                                                               (as shown)
:: End Function Processing                                                       (as shown)
::                                                                               (as shown)
        GOTO ENDFUNCTION                                                         (as shown)
::                                                                               (as shown)
:: Function Logic Section                                                        (as shown)
::                                                                               (as shown)
:EXTRACTONLINE                                                                   (as shown)
        MESHKIT /EXTRACT                                                         [WAM] (as shown)
        POSTKIT /E                                                               [not WAM] (as shown)
        AXLEKIT /EXTRACT                                                         (57)
        PACKAGE PKZIP.EXE $1$ $2$ extra.zip /REBUILD/                            (57)
        MESHKIT /UPDATE                                                          [WAM] (as shown)
        UPDATE                                                                   [not WAM] (as shown)
        LINEMAN R {ComPort}
        GOTO ENDFUNCTION                                                         (as shown)
::                                                                               (as shown)
:ENDFUNCTION                                                                     (as shown)
::
:: Select Protocol for mail transfer
::
        QUERYCTL /PROTOCOL
        If Errorlevel = 26 Goto ZMODEM_TRANSFER
        If Errorlevel = 16 Goto PUMA100_TRANSFER
        If Errorlevel = 7  Goto YMODEMG_TRANSFER
        If Errorlevel = 2  Goto BIMODEM_TRANSFER                                 (as shown)
::
:: Perform a Zmodem transfer of mail packets
::
:ZMODEM_TRANSFER
        AXLEKIT /NAME
        CD {WorkDir}
        SET DSZLOG={CurrentDir}\DSZRZ.LOG
        DSZ port {ComPort} rz -o
        IF Errorlevel = 1 Goto RENAME_PACKET
        ..\DELAY 8                                                               (as shown)
        SET DSZLOG={CurrentDir}\DSZSZ.LOG
        DSZ port {ComPort} sz {CurrentDir}\NODE.ZIP
        IF Errorlevel = 1 Goto RENAME_PACKET
        Goto CONTINUE
::
:: Perform a BImodem transfer of mail packets                                    (80)
::
:BIMODEM_TRANSFER                                                                (80)
        AXLEKIT /NAME
        CD {WorkDir}
        SET DSZLOG={CurrentDir}\DSZSZ.LOG
        ..\DELAY 4                                                               (as shown)
        BIMODEM /C{CurrentDir}\BI-{ModemType}.CFG /L{ComPort} /U{CurrentDir}\NODE.ZIP
        If Errorlevel = 1 Goto RENAME_PACKET                                     (as shown)
        Goto CONTINUE
::
:: Perform a Y-ModemG transfer of mail packets
::
:YMODEMG_TRANSFER
        AXLEKIT /NAME
        CD {WorkDir}
        SET DSZLOG={CurrentDir}\DSZRZ.LOG
        DSZ port {ComPort} rb -g -o
        IF Errorlevel = 1 Goto RENAME_PACKET
        ..\DELAY 8                                                               (as shown)
        SET DSZLOG={CurrentDir}\DSZSZ.LOG
        DSZ port {ComPort} sb -g {CurrentDir}\NODE.ZIP
        IF Errorlevel = 1 Goto RENAME_PACKET
        Goto CONTINUE
::
:: Perform a Puma v1 transfer of mail packets
::
:PUMA100_TRANSFER
        AXLEKIT /NAME
        CD {WorkDir}
        PUMA L{CurrentDir}\dszrz.log P{ComPort} o+ r
        IF Errorlevel = 1 Goto RENAME_PACKET
        ..\DELAY 8                                                               (as shown)
        PUMA L{CurrentDir}\dszsz.log P{ComPort} s {CurrentDir}\NODE.ZIP
        IF Errorlevel = 1 Goto RENAME_PACKET
        Goto CONTINUE
::
:: Continue after transfer of mail packets
::

:CONTINUE

        CD {CurrentDir}
        LINEMAN O {ComPort}
::
:: We are not OFF-LINE.
::
:: Delete the ConnectId.SYS packet and the NODE.ZIP package.
::
        AXLEKIT /DELETE
        DEL NODE.ZIP
::                                                                               (as shown)
:: Extract any previously entered mail since last rebuild                        (as shown)
:: and save it for next mailrun before inserting new mail                        (as shown)
::                                                                               (as shown)
        QUERYCTL /FUNCTION                                                       (57)
        IF ERRORLEVEL = 1 GOTO SKIP                                              (57)
        MESHKIT /EXTRACT                                                         [WAM] (as shown)
        POSTKIT /E                                                               [not WAM] (as shown)
        AXLEKIT /EXTRACT                                                         (57)
:SKIP                                                                            (as shown)
        PACKAGE PKZIP.EXE $1$ $2$ extra.zip /REBUILD/                            (57)
::
:: Un-Zip the mail packet and copy mail files to the processing directory.
:: After the copy of each file, delete that file.  It is not needed anymore.
::
        CD {WorkDir}
        PKUNZIP -o HUB.ZIP
        If Exist HUB.ZIP Del HUB.ZIP

        If Exist NETMAIL.MSG Copy NETMAIL.MSG {CurrentDir}
        If Exist NETMAIL.MSG Del NETMAIL.MSG

        If Exist *.PKT Copy *.PKT {CurrentDir}
        If Exist *.PKT Del *.PKT

        If Exist %1.NEW Copy %1.NEW {CurrentDir}
        If Exist %1.NEW Del %1.NEW                                               (81)
        CD {CurrentDir}
::
:: Toss any new mail into the PCBOARD conferences
::
        MESHKIT /INSERT                                                          [WAM] (as shown)
        POSTKIT /INSERT /NOSCREEN                                                [not WAM] (as shown)
        If Exist *.PKT Del *.PKT
        If Exist NETMAIL.MSG Del NETMAIL.MSG
::
:: Update Callers pointer file and confernece request file.
::
        MESHKIT /UPDATE                                                          [WAM] (as shown)
        UPDATE /NOSCREEN                                                         [not WAM] (as shown)
        COMPLETE                                                                 (as shown)
        AXLEKIT /PASSWORD
        If Exist %1.NEW Del %1.NEW                                               (81)
::
:: Build NodId.MSG files for all calling nodes based upon NodeId.NOD files,
:: add NodId.MSG files to NodeId.ZIP file for immediate pull by node.
::
        FORMCTL %1                                                               (as shown)
        MESHKIT /BUILD                                                           [WAM] (as shown)
        POSTKIT /BUILD                                                           [not WAM] (as shown)
        PACKAGE pkzip.exe $1$ $2$ extra.zip
        MESHKIT /UPDATE_BUILD                                                    [WAM] (as shown)
        UPDATE /BUILD /NOSCREEN                                                  [not WAM] (as shown)
        COMPLETE /B                                                              (as shown)
::
:: Return to AxleCall for more mail processing.                                  [DC]
        Goto WAIT_FOR_NODES                                                      [DC]
::
:END
          SET DSZLOG=                                                            (as shown)
Cls
ECHO           ┌──────────────────────────────────┐
ECHO           │  QUILLPOST Processing Completed  │
ECHO           └──────────────────────────────────┘
::
::::[ END OF BATCH PROCESS ]:::::::::::::::::::::::::::::::::::::::::::::::::::
{BbsDirectory:2}                                                                 [AC]
CD {BbsDirectory}                                                                [AC]
{BbsCommand}                                                                     [AC]
)bat";

// DC_NODE.BAT and AC_NODE2.BAT
constexpr std::string_view kNodeListing = R"bat(
:::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::  [DC]
::  DC_NODE.BAT : Version 1.7, Direct Connect > LeafCall to AxleCall             [DC]
::              :                                                                [DC]
:: Description  : Quillpost NODE batch file to connect with a HUB via            [DC]
::              : direct dial with LEAFCALL.EXE.                                 [DC]
::              :                                                                [DC]
:: Parameters   : %1 = Your SYSTEM id                                            [DC]
::              : %2 = System to call                                            [DC]
::              : %3 = Phone number to dial                                      [DC]
::              : %4 = LeafCall Time out                                         [DC]
::              : %5 = Protocol Request (Z=Zmodem, G=YmodemG)                    [DC]
::              :      [Note: Zmodem is default if not specified!]               [DC]
::              : %6 = Function Request (0=Mail, 1=Wait on line during extract)  [DC]
::              :                                                                [DC]
::              : Generated: {Stamp}                                             [DC]
:::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::  [DC]
:::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::  [AC]
:: AC_NODE2.BAT : Version 1.7, Already Connected LeafCall to AxleCall            [AC]
::              :                                                                [AC]
:: Description  : Quillpost NODE batch file to connect with a HUB via            [AC]
::              : direct dial with LEAFCALL.EXE.                                 [AC]
::              :                                                                [AC]
:: Parameters   : %1 = Your SYSTEM id                                            [AC]
::              : %2 = System to call                                            [AC]
::              : %3 = Phone number to dial                                      [AC]
::              : %4 = LeafCall Time out                                         [AC]
::              : %5 = Protocol Request (Z=Zmodem, G=YmodemG)                    [AC]
::              :      [Note: Zmodem is default if not specified!]               [AC]
::              : %6 = Function Request (0=Mail, 1=Wait on line during extract)  [AC]
::              :                                                                [AC]
::              : Generated: {Stamp}                                             [AC]
:::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::  [AC]
::
@Echo OFF
Cls
ECHO           ┌─────────────────────────────────┐
ECHO           │  QUILLPOST Processing Beginning │
ECHO           └─────────────────────────────────┘

        {CurrentDrive}:
        CD {CurrentDir}
::
:: =========================================================================
:: The next section of deletes is for security reasons, incase of an aborted
:: batch file or system error.  Normally these files would not exist at this
:: time.
::
:: Delete old mail packets from primary Quilldock directory
::
        If Exist HUB.ZIP Del HUB.ZIP
        If Exist NETMAIL.MSG Del NETMAIL.MSG
        IF Exist *.PKT Del *.PKT
::
:: Delete old mail packets and files from temporary WORK directory
:: Also delete files your hub sends to you.
::
        CD {WorkDir}
        If Exist HUB.ZIP Del HUB.ZIP                                             (as shown)
        If Exist NETMAIL.MSG Del NETMAIL.MSG
        If Exist *.PKT Del *.PKT
        CD {CurrentDir}
::
:: =========================================================================
::
::
:: Prepare new mail packets for transmission to your hub.
::
        FORMCTL %1 %2 %3 %5 %6                                                   (as shown)
        MESHKIT /EXTRACT                                                         [DC, WAM] (as shown)
        POSTKIT /E                                                               [DC, not WAM] (as shown)
        PACKAGE pkzip.exe -a $1$ $2$ %2.NEW                                      [DC]
        MESHKIT /UPDATE                                                          [DC, WAM] (as shown)
        UPDATE /NOSCREEN                                                         [DC, not WAM] (as shown)
        RENAME %2.ZIP HUB.ZIP
::
:: Begin mail event (Poll Hub)
::
:POLL_HUB
        If EXIST {WorkDir}\NODE.ZIP Del {WorkDir}\NODE.ZIP
        CD {CurrentDir}
        LEAFCALL %4                                                              [DC] (as shown)
        LEAFCALL /CD                                                             [AC] (as shown)
        If Errorlevel = 99 Goto END
::                                                                               (as shown)
:: Select function Pre-Processing                                                (as shown)
::                                                                               (as shown)
        QUERYCTL /FUNCTION                                                       (as shown)
        If Errorlevel = 1 GOTO HOLD                                              (as shown)
        GOTO ENDFUNCTION                                                         (as shown)
::                                                                               (as shown)
:: Function Processing Section                                                   (as shown)
::                                                                               (as shown)
:HOLD                                                                            (as shown)
        LINEMAN H {ComPort}
        GOTO ENDFUNCTION                                                         (as shown)
::                                                                               (as shown)
:: End Function Processing                                                       (as shown)
::                                                                               (as shown)
:ENDFUNCTION                                                                     (as shown)
::
:: Select Protocol for mail transfer
::
        QUERYCTL /PROTOCOL
        If Errorlevel = 26 Goto ZMODEM_TRANSFER                                  (as shown)
        If Errorlevel = 16 Goto PUMA100_TRANSFER                                 (as shown)
        If Errorlevel = 7  Goto YMODEMG_TRANSFER                                 (as shown)
        If Errorlevel = 2  Goto BIMODEM_TRANSFER                                 (as shown)
::
:: Perform a Zmodem transfer of mail packets
::
:ZMODEM_TRANSFER
        CD {WorkDir}
        SET DSZLOG={CurrentDir}\DSZSZ.LOG
        DSZ port {ComPort} sz {CurrentDir}\HUB.ZIP
        IF Errorlevel = 1 Goto POLL_HUB
        SET DSZLOG={CurrentDir}\DSZRZ.LOG
        DSZ port {ComPort} rz
        IF Errorlevel = 1 Goto POLL_HUB
        Goto CONTINUE
::
:: Perform a BIModem transfer of mail packets                                    (80)
::
:BIMODEM_TRANSFER                                                                (80)
        CD {WorkDir}
        SET DSZLOG={CurrentDir}\DSZSZ.LOG
        ..\DELAY 4                                                               (as shown)
        BIMODEM /C{CurrentDir}\BI-{ModemType}.CFG /L{ComPort} /U{CurrentDir}\HUB.ZIP
        If Errorlevel = 1 Goto POLL_HUB                                          (as shown)
        Goto CONTINUE
::
:: Perform a Y-ModemG transfer of mail packets
::
:YMODEMG_TRANSFER
        CD {WorkDir}
        SET DSZLOG={CurrentDir}\DSZSZ.LOG
        DSZ port {ComPort} sb -g {CurrentDir}\HUB.ZIP
        IF Errorlevel = 1 Goto POLL_HUB
        SET DSZLOG={CurrentDir}\DSZRZ.LOG
        DSZ port {ComPort} rb -g                                                 +63 blanks
        IF Errorlevel = 1 Goto POLL_HUB
        Goto CONTINUE
::
:: Perform a Puma v1 transfer of mail packets
::
:PUMA100_TRANSFER
        CD {WorkDir}
        PUMA L{CurrentDir}\dszsz.log P{ComPort} s {CurrentDir}\HUB.ZIP
        IF Errorlevel = 1 Goto POLL_HUB
        PUMA L{CurrentDir}\dszrz.log P{ComPort} o+ r
        IF Errorlevel = 1 Goto POLL_HUB
        Goto CONTINUE
::
:: Continue after transfer of mail packets
::

:CONTINUE
CD {CurrentDir}

        LINEMAN O {ComPort}
::
:: We are not OFF-LINE.
::
        DEL {CurrentDir}\HUB.ZIP
::
:: Un-Zip the mail packet and copy mail files to the processing directory.
:: After the copy of each file, delete that file.  It is not needed anymore.
::
        CD {WorkDir}
        PKUNZIP -o NODE.ZIP
        IF Exist NODE.ZIP Del NODE.ZIP

        If Exist NETMAIL.MSG Copy NETMAIL.MSG {CurrentDir}
        If Exist NETMAIL.MSG Del NETMAIL.MSG

        If Exist *.PKT Copy *.PKT {CurrentDir}
        If Exist *.PKT Del *.PKT
        CD {CurrentDir}
::
:: Toss any new mail into the PCBOARD conferences
::
        MESHKIT /INSERT                                                          [WAM] (as shown)
        POSTKIT /I /NOSCREEN                                                     [not WAM] (as shown)
        If Exist *.PKT Del *.PKT
        If Exist NETMAIL.MSG Del NETMAIL.MSG
::
:: Update message base pointers and netmail control file
::
        MESHKIT /UPDATE                                                          [WAM] (as shown)
        UPDATE /NOSCREEN                                                         [not WAM] (as shown)
        IF Exist %2.new Copy %2.NEW %2.HUB
        IF Exist %2.sys DEL %2.SYS
        COMPLETE
::
:END
:: If an error occured HUB.ZIP will remain.  Rename HUB.ZIP to %2.ZIP
::
        IF EXIST HUB.ZIP RENAME HUB.ZIP %2.ZIP
        SET DSZLOG=                                                              (as shown)
Cls
ECHO           ┌──────────────────────────────────┐
ECHO           │  QUILLPOST Processing Completed  │
ECHO           └──────────────────────────────────┘
::
::::[ END OF BATCH PROCESS ]:::::::::::::::::::::::::::::::::::::::::::::::::::
)bat";

}  // namespace

// Returns the listing exactly as it stands in the source: the {Name} marks, the markers at the
// right, the "REM␣" signs and the box characters are all still in it, and the caller has to
// resolve them. The view points at a constant that lives as long as the program, so it may be kept
// and nothing has to be freed. Each raw string opens with the newline that follows R"bat(, so the
// view starts with that newline before the first batch line. A reader must not confuse it with the
// truly empty lines inside BUILD or the hub listing, which stand for 79 blanks.
std::string_view ListingText(Listing listing) {
  // Eight listings serve ten batch files, because the hub and node listings each hold two files
  // whose lines are told apart by their markers. "AXLECALL %2" is marked [DC] and "AXLECALL /CD"
  // is marked [AC], so each hub file gets one of them, while [DC, WAM] needs both conditions. The
  // length rules differ by line: "CLS" in the hub file gets 76 blanks to reach 79, "COMPLETE /B"
  // with its indent stays at 19 characters, and the 38 characters of "If Exist NODE.ZIP Del
  // NODE.ZIP" with indent get 40 blanks when marked (78). Editing a line therefore means checking
  // its marker too.
  switch (listing) {
    // The five values after DC_NODE.BAT are read by position in the node listing: %1 system, %2
    // hub, %3 phone number, %4 the time-out given to LEAFCALL, %5 the protocol given to FORMCTL.
    // Their order here and there must change together. No sixth value is passed, so %6 expands to
    // nothing. The drive is switched on a line of its own because CD in DOS does not change the
    // current drive. The three BBS lines after the call run only if {CallPrefix} brings control
    // back, since a batch file started by its bare name does not return to its caller.
    case Listing::kEvNode: return kEvNodeListing;
    // Passes two values, since a hub waits for calls and needs no phone number: %1 is the system
    // and %2 the time-out, which the direct-connect hub file hands to AXLECALL. That file loops
    // back to WAIT_FOR_NODES after each exchange and also after a failed transfer, so the lines
    // that go back to the BBS directory and run {BbsCommand} are reached only once AXLECALL has
    // ended with exit code 99 or higher.
    case Listing::kEvHub: return kEvHubListing;
    // Takes the same steps as EV_NODE but starts AC_NODE2.BAT, the already-connected form of the
    // node listing. That form runs "LEAFCALL /CD" and makes no use of %4, yet the time-out must
    // still be passed: without it the protocol would move from %5 to %4, and "FORMCTL %1 %2 %3 %5
    // %6" would get an empty protocol.
    case Listing::kAcNode1: return kAcNode1Listing;
    // Runs the same node call as EV_NODE with the same five positions, but ends after the change
    // to the BBS directory and has no {BbsCommand} line, so whoever started it gets control back
    // there. DC_NODE is named without its extension. DOS then looks for a .COM and an .EXE file of
    // that name before the .BAT file, so no program called DC_NODE may be placed in the same
    // directory.
    case Listing::kCallSend: return kCallSendListing;
    // The quotes in "IF '%1' == ''" keep the comparison complete when no parameter was given;
    // without them the left side would vanish and DOS would report a syntax error. FORMCTL %1 runs
    // first, and the build steps then follow in the order used at the end of the hub listing:
    // POSTKIT, PACKAGE, UPDATE, COMPLETE. "GOTO END" keeps a good run from falling into the
    // MISSING message. The signs $1$ and $2$ reach PACKAGE as written, because only % marks a
    // batch parameter. No line depends on a WAM Format Interface, so the text is the same with and
    // without one.
    case Listing::kBuild: return kBuildListing;
    // Parameters 1 and 2 are required, each with its own message, while %3 may be left out. After
    // POSTKIT /E the file NETMAIL.MSG is renamed to the node's name, so with %2 = NODE7 it becomes
    // NODE7.MSG. The old NODE7.MSG is deleted first because RENAME in DOS refuses a target that
    // exists. The MISSING1 part needs its own "GOTO END", or it would run on into the message of
    // MISSING2. COMMAND.COM compares only the first eight characters of a label, so these two
    // names differ at the last place that counts, and a longer common stem would make them the
    // same.
    case Listing::kPacket: return kPacketListing;
    // The [DC] file loops from WAIT_FOR_NODES through transfer and unpacking until AXLECALL ends
    // with 99 or higher. The [AC] file serves its one caller and runs on into END, which starts
    // the BBS; a failed transfer takes it there through RENAME_PACKET. "IF ERRORLEVEL n" is true
    // for n and everything above, so the protocol tests must stay in falling order: code 16 fails
    // the test for 26 and goes to PUMA100, while in rising order the test for 2 would catch it. A
    // code below 2 passes all four tests and runs into ZMODEM_TRANSFER, which must therefore stand
    // directly behind them.
    case Listing::kHub: return kHubListing;
    // Mirrors the hub listing: here HUB.ZIP is sent before NODE.ZIP is received, while the hub
    // receives first, so both sides must change together, along with the protocol codes 26, 16, 7
    // and 2. A failed transfer jumps to POLL_HUB, which deletes a partly received NODE.ZIP and
    // connects again. HUB.ZIP is deleted only after CONTINUE, so if LEAFCALL gives up with 99 the
    // outgoing mail is still there, and END renames it back: with %2 = MAIN, HUB.ZIP becomes
    // MAIN.ZIP again. New labels in either listing must differ from the others within their first
    // eight characters.
    case Listing::kNode: return kNodeListing;
  }
  // Reached only by a value that no case names, such as an enumerator added without a case here or
  // a number cast to the type. Without this line such a value would run off the end of the
  // function, which is undefined behaviour. The empty view can be told from a real listing,
  // because each of those holds at least its opening newline.
  return {};
}

}  // namespace qp::batch_internal
// clang-format on
