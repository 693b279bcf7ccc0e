:::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::
::  DC_HUB.BAT  : Version 1.7, Direct Connect > AxleCall to LeafCall           
::              :                                                              
:: Description  : Quillpost HUB batch file for connection to nodes using       
::              : LEAFCALL.EXE to dial.                                        
::              :                                                              
:: Parameters   : %1 = Your SYSTEM id                                          
::              : %2 = AxleCall Time out                                       
::              :                                                              
::              : Generated: 14:05:33 / 12-19-91
:::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::
::                                                                             
@ECHO OFF
CLS                                                                            
ECHO           ÚÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ¿                             
ECHO           ³  QUILLPOST Processing Beginning ³                             
ECHO           ÀÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÙ                             
                                                                               
        C:
        CD C:\QP
        FORMCTL %1                                                             
::                                                                             
:: Pre-Processing code to make sure a mail packet exists for all nodes!        
::                                                                             
:: Build NodId.MSG files for all calling nodes based upon NodeId.NOD files,    
:: add NodId.MSG files to NodeId.ZIP file for immediate pull by node.          
::                                                                             
        POSTKIT /BUILD /NOSCREEN
        PACKAGE pkzip.exe $1$ $2$ extra.zip
        UPDATE /BUILD /NOSCREEN
::                                                                             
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
        CD C:\QP\WORK
        If Exist NODE.ZIP Del NODE.ZIP                                        
        If Exist NETMAIL.MSG Del NETMAIL.MSG                                  
        If Exist *.PKT Del *.PKT                                              
        If Exist %1.NEW Del %1.NEW                                            
        CD C:\QP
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
        If EXIST C:\QP\WORK\HUB.ZIP DEL C:\QP\WORK\HUB.ZIP
        CD C:\QP
        AXLEKIT /RENAME                                                        
::                                                                             
:: Begin mail event (Wait for nodes)                                           
::                                                                             
:WAIT_FOR_NODES                                                                
                                                                               
        AXLECALL %2
        If Errorlevel = 99 Goto END                                            
::
:: Select Function PreProcessing
::
        QUERYCTL /FUNCTION
        IF ERRORLEVEL = 1 GOTO EXTRACTONLINE
::
:: End Function Processing
::
        GOTO ENDFUNCTION
::
:: Function Logic Section
::
:EXTRACTONLINE
        POSTKIT /E
        AXLEKIT /EXTRACT                                 
        PACKAGE PKZIP.EXE $1$ $2$ extra.zip /REBUILD/    
        UPDATE
        LINEMAN R 2
        GOTO ENDFUNCTION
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
        AXLEKIT /NAME                                                          
        CD C:\QP\WORK
        SET DSZLOG=C:\QP\DSZRZ.LOG
        DSZ port 2 rz -o
        IF Errorlevel = 1 Goto RENAME_PACKET                                   
        ..\DELAY 8
        SET DSZLOG=C:\QP\DSZSZ.LOG
        DSZ port 2 sz C:\QP\NODE.ZIP
        IF Errorlevel = 1 Goto RENAME_PACKET                                   
        Goto CONTINUE                                                          
::                                                                             
:: Perform a BImodem transfer of mail packets                                   
::                                                                             
:BIMODEM_TRANSFER                                                               
        AXLEKIT /NAME                                                          
        CD C:\QP\WORK
        SET DSZLOG=C:\QP\DSZSZ.LOG
        ..\DELAY 4
        BIMODEM /CC:\QP\BI-H.CFG /L2 /UC:\QP\NODE.ZIP
        If Errorlevel = 1 Goto RENAME_PACKET
        Goto CONTINUE                                                          
::                                                                             
:: Perform a Y-ModemG transfer of mail packets                                 
::                                                                             
:YMODEMG_TRANSFER                                                              
        AXLEKIT /NAME                                                          
        CD C:\QP\WORK
        SET DSZLOG=C:\QP\DSZRZ.LOG
        DSZ port 2 rb -g -o
        IF Errorlevel = 1 Goto RENAME_PACKET                                   
        ..\DELAY 8
        SET DSZLOG=C:\QP\DSZSZ.LOG
        DSZ port 2 sb -g C:\QP\NODE.ZIP
        IF Errorlevel = 1 Goto RENAME_PACKET                                   
        Goto CONTINUE                                                          
::                                                                             
:: Perform a Puma v1 transfer of mail packets                                  
::                                                                             
:PUMA100_TRANSFER                                                              
        AXLEKIT /NAME                                                          
        CD C:\QP\WORK
        PUMA LC:\QP\dszrz.log P2 o+ r
        IF Errorlevel = 1 Goto RENAME_PACKET                                   
        ..\DELAY 8
        PUMA LC:\QP\dszsz.log P2 s C:\QP\NODE.ZIP
        IF Errorlevel = 1 Goto RENAME_PACKET                                   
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
:: Delete the ConnectId.SYS packet and the NODE.ZIP package.                   
::                                                                             
        AXLEKIT /DELETE                                                        
        DEL NODE.ZIP                                                           
::
:: Extract any previously entered mail since last rebuild
:: and save it for next mailrun before inserting new mail
::
        QUERYCTL /FUNCTION                               
        IF ERRORLEVEL = 1 GOTO SKIP                      
        POSTKIT /E
        AXLEKIT /EXTRACT                                 
:SKIP
        PACKAGE PKZIP.EXE $1$ $2$ extra.zip /REBUILD/    
::                                                                             
:: Un-Zip the mail packet and copy mail files to the processing directory.     
:: After the copy of each file, delete that file.  It is not needed anymore.   
::                                                                             
        CD C:\QP\WORK
        PKUNZIP -o HUB.ZIP                                                     
        If Exist HUB.ZIP Del HUB.ZIP                                           
                                                                               
        If Exist NETMAIL.MSG Copy NETMAIL.MSG C:\QP
        If Exist NETMAIL.MSG Del NETMAIL.MSG                                   
                                                                               
        If Exist *.PKT Copy *.PKT C:\QP
        If Exist *.PKT Del *.PKT                                               
                                                                               
        If Exist %1.NEW Copy %1.NEW C:\QP
        If Exist %1.NEW Del %1.NEW                                               
        CD C:\QP
::                                                                             
:: Toss any new mail into the PCBOARD conferences                              
::                                                                             
        POSTKIT /INSERT /NOSCREEN
        If Exist *.PKT Del *.PKT                                               
        If Exist NETMAIL.MSG Del NETMAIL.MSG                                   
::                                                                             
:: Update Callers pointer file and confernece request file.                    
::                                                                             
        UPDATE /NOSCREEN
        COMPLETE
        AXLEKIT /PASSWORD                                                      
        If Exist %1.NEW Del %1.NEW                                               
::                                                                             
:: Build NodId.MSG files for all calling nodes based upon NodeId.NOD files,    
:: add NodId.MSG files to NodeId.ZIP file for immediate pull by node.          
::                                                                             
        FORMCTL %1
        POSTKIT /BUILD
        PACKAGE pkzip.exe $1$ $2$ extra.zip                                    
        UPDATE /BUILD /NOSCREEN
        COMPLETE /B
::                                                                             
:: Return to AxleCall for more mail processing.                                
        Goto WAIT_FOR_NODES                                                    
::                                                                             
:END                                                                           
          SET DSZLOG=
Cls                                                                            
ECHO           ÚÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ¿                            
ECHO           ³  QUILLPOST Processing Completed  ³                            
ECHO           ÀÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÙ                            
::                                                                             
::::[ END OF BATCH PROCESS ]:::::::::::::::::::::::::::::::::::::::::::::::::::
