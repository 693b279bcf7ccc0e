REM Event.SYS File for Quillpost HUB operation
REM 
REM Generated: 14:05:33 / 12-19-91
REM
    C:
    CD C:\QP
    CALL DC_HUB.BAT MYBBS 45
    D:
    CD D:\PCB
    BOARD.BAT
