:::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::
::   BUILD.BAT  : Version 1.7, Build Packets, Hub Only                         
::              :                                                              
:: Description  : Call this batch file when you want to add mail to your       
::              : node's packets.  This can be done in lieu of a build after   
::              : every mail transfer.                                         
::              :                                                              
:: Parameters   : %1 = Your SYSTEM id                                          
::              :                                                              
::              : Generated: 14:05:33 / 12-19-91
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
        COMPLETE /B
        GOTO END                                                               
::                                                                             
:MISSING                                                                       
        Echo SYSTEM ID Missing from command line!                              
:END                                                                           
