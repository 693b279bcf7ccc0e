REM 
REM Example Event.SYS File for Quillpost NODE operation
REM 
REM Generated: 14:05:33 / 12-19-91
REM
    C:
    CD C:\QP
    CALL DC_NODE.BAT MYBBS BIGHUB P1-555-0100 45 Z
    D:
    CD D:\PCB
    BOARD.BAT
