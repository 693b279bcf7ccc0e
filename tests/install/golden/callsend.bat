REM
REM CALLSEND.BAT - Batch file to call get send and receive mail
REM                for NODE Operation
REM
REM Generated: 14:05:33 / 12-19-91
REM 
     C:
     CD C:\QP
     CALL DC_NODE MYBBS BIGHUB P1-555-0100 45 Z
     D:
     CD D:\PCB
