:::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::
::  PACKET.BAT  : Version 1.7, Build a packet for ONE node                     
::              :                                                              
:: Description  : Call this batch file when you want to add or initalize       
::              : a mail packet for a specific node.                           
::              :                                                              
:: Parameters   : %1 = Your SYSTEM id                                          
::              : %2 = Node Id to Extract                                      
::              : %3 = PhoneNumber (if Node)
::              :                                                              
::              : Generated: 14:05:33 / 12-19-91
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
