// The program's exit codes, one per outcome: the same for one device, several and the station.
#pragma once

enum ConsoleExitCode {
    EXIT_UPGRADED = 0,         // "升级成功!"
    EXIT_USAGE = 1,            // bad command line
    EXIT_FILE_FAILED = 2,      // "打开文件失败", "文件太大!", "请先选择文件!"
    EXIT_PORT_FAILED = 3,      // "打开串口失败!"
    EXIT_NO_RESPONSE = 4,      // "下位机无响应!"
    EXIT_TRANSFER_FAILED = 5,  // "升级失败!"
    // Stopped by a signal: 128 plus its number, as a shell reports it.
    EXIT_HUNG_UP = 129,     // SIGHUP
    EXIT_STOPPED = 130,     // Ctrl-C
    EXIT_TERMINATED = 143,  // SIGTERM
};
