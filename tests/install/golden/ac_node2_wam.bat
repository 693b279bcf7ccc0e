:::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::
:: AC_NODE2.BAT : Version 1.7, Already Connected LeafCall to AxleCall          
::              :                                                              
:: Description  : Quillpost NODE batch file to connect with a HUB via          
::              : direct dial with LEAFCALL.EXE.                               
::              :                                                              
:: Parameters   : %1 = Your SYSTEM id                                          
::              : %2 = System to call                                          
::              : %3 = Phone number to dial                                    
::              : %4 = LeafCall Time out                                       
::              : %5 = Protocol Request (Z=Zmodem, G=YmodemG)                  
::              :      [Note: Zmodem is default if not specified!]             
::              : %6 = Function Request (0=Mail, 1=Wait on line during extract)
::              :                                                              
::              : Generated: 14:05:33 / 12-19-91
:::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::
::                                                                             
@Echo OFF                                                                      
Cls                                                                            
ECHO           ÚÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ¿                             
ECHO           ³  QUILLPOST Processing Beginning ³                             
ECHO           ÀÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÙ                             
                                                                               
        C:
        CD C:\QP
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
        CD C:\QP\WORK
        If Exist HUB.ZIP Del HUB.ZIP
        If Exist NETMAIL.MSG Del NETMAIL.MSG                                   
        If Exist *.PKT Del *.PKT                                               
        CD C:\QP
::                                                                             
:: =========================================================================   
::                                                                             
::                                                                             
:: Prepare new mail packets for transmission to your hub.                      
::                                                                             
        FORMCTL %1 %2 %3 %5 %6
        RENAME %2.ZIP HUB.ZIP                                                  
::                                                                             
:: Begin mail event (Poll Hub)                                                 
::                                                                             
:POLL_HUB                                                                      
        If EXIST C:\QP\WORK\NODE.ZIP Del C:\QP\WORK\NODE.ZIP
        CD C:\QP
        LEAFCALL /CD
        If Errorlevel = 99 Goto END                                            
::
:: Select function Pre-Processing
::
        QUERYCTL /FUNCTION
        If Errorlevel = 1 GOTO HOLD
        GOTO ENDFUNCTION
::
:: Function Processing Section
::
:HOLD
        LINEMAN H 2
        GOTO ENDFUNCTION
::
:: End Function Processing
::
:ENDFUNCTION
::                                                                             
:: Select Protocol for mail transfer                                           
::                                                                             
        QUERYCTL /PROTOCOL                                                     
        If Errorlevel = 26 Goto ZMODEM_TRANSFER
        If Errorlevel = 16 Goto PUMA100_TRANSFER
        If Errorlevel = 7  Goto YMODEMG_TRANSFER
        If Errorlevel = 2  Goto BIMODEM_TRANSFER
::                                                                             
:: Perform a Zmodem transfer of mail packets                                   
::                                                                             
:ZMODEM_TRANSFER                                                               
        CD C:\QP\WORK
        SET DSZLOG=C:\QP\DSZSZ.LOG
        DSZ port 2 sz C:\QP\HUB.ZIP
        IF Errorlevel = 1 Goto POLL_HUB                                        
        SET DSZLOG=C:\QP\DSZRZ.LOG
        DSZ port 2 rz
        IF Errorlevel = 1 Goto POLL_HUB                                        
        Goto CONTINUE                                                          
::                                                                             
:: Perform a BIModem transfer of mail packets                                   
::                                                                             
:BIMODEM_TRANSFER                                                               
        CD C:\QP\WORK
        SET DSZLOG=C:\QP\DSZSZ.LOG
        ..\DELAY 4
        BIMODEM /CC:\QP\BI-H.CFG /L2 /UC:\QP\HUB.ZIP
        If Errorlevel = 1 Goto POLL_HUB
        Goto CONTINUE                                                          
::                                                                             
:: Perform a Y-ModemG transfer of mail packets                                 
::                                                                             
:YMODEMG_TRANSFER                                                              
        CD C:\QP\WORK
        SET DSZLOG=C:\QP\DSZSZ.LOG
        DSZ port 2 sb -g C:\QP\HUB.ZIP
        IF Errorlevel = 1 Goto POLL_HUB                                        
        SET DSZLOG=C:\QP\DSZRZ.LOG
        DSZ port 2 rb -g                                                               
        IF Errorlevel = 1 Goto POLL_HUB                                        
        Goto CONTINUE                                                          
::                                                                             
:: Perform a Puma v1 transfer of mail packets                                  
::                                                                             
:PUMA100_TRANSFER                                                              
        CD C:\QP\WORK
        PUMA LC:\QP\dszsz.log P2 s C:\QP\HUB.ZIP
        IF Errorlevel = 1 Goto POLL_HUB                                        
        PUMA LC:\QP\dszrz.log P2 o+ r
        IF Errorlevel = 1 Goto POLL_HUB                                        
        Goto CONTINUE                                                          
::                                                                             
:: Continue after transfer of mail packets                                     
::                                                                             
                                                                               
:CONTINUE                                                                      
CD C:\QP
                                                                               
        LINEMAN O 2
::                                                                             
:: We are not OFF-LINE.                                                        
::                                                                             
        DEL C:\QP\HUB.ZIP
::                                                                             
:: Un-Zip the mail packet and copy mail files to the processing directory.     
:: After the copy of each file, delete that file.  It is not needed anymore.   
::                                                                             
        CD C:\QP\WORK
        PKUNZIP -o NODE.ZIP                                                    
        IF Exist NODE.ZIP Del NODE.ZIP                                         
                                                                               
        If Exist NETMAIL.MSG Copy NETMAIL.MSG C:\QP
        If Exist NETMAIL.MSG Del NETMAIL.MSG                                   
                                                                               
        If Exist *.PKT Copy *.PKT C:\QP
        If Exist *.PKT Del *.PKT                                               
        CD C:\QP
::                                                                             
:: Toss any new mail into the PCBOARD conferences                              
::                                                                             
        MESHKIT /INSERT
        If Exist *.PKT Del *.PKT                                               
        If Exist NETMAIL.MSG Del NETMAIL.MSG                                   
::                                                                             
:: Update message base pointers and netmail control file                       
::                                                                             
        MESHKIT /UPDATE
        IF Exist %2.new Copy %2.NEW %2.HUB                                     
        IF Exist %2.sys DEL %2.SYS                                             
        COMPLETE                                                               
::                                                                             
:END                                                                           
:: If an error occured HUB.ZIP will remain.  Rename HUB.ZIP to %2.ZIP          
::                                                                             
        IF EXIST HUB.ZIP RENAME HUB.ZIP %2.ZIP                                 
        SET DSZLOG=
Cls                                                                            
ECHO           ÚÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ¿                            
ECHO           ³  QUILLPOST Processing Completed  ³                            
ECHO           ÀÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÙ                            
::                                                                             
::::[ END OF BATCH PROCESS ]:::::::::::::::::::::::::::::::::::::::::::::::::::
