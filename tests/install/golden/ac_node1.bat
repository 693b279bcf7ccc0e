REM 
REM AC_NODE1.BAT - Already Connected Node
REM 
REM Generated: 14:05:33 / 12-19-91
REM
    C:
    CD C:\QP
    CALL AC_NODE2.BAT MYBBS BIGHUB P1-555-0100 45 Z
    D:
    CD D:\PCB
    BOARD.BAT
