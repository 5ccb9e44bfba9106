// Watches a COM port with WaitCommEvent(EV_RXCHAR) and tells how it woke: how many times with an
// empty mask before the first received byte, and when that byte came. Under wine on a pty it
// shows whether the modem-line shim is in place (without it the empty wakes never stop).
//   commevent_probe COM5 <seconds>   prints "ready" once it waits, then one line of results
// Build: x86_64-w64-mingw32-gcc -O2 -Wall -Wextra -Werror -o commevent_probe.exe commevent_probe.c
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: commevent_probe COMn <seconds>\n");
        return 2;
    }
    char path[64];
    snprintf(path, sizeof path, "\\\\.\\%s", argv[1]);
    const ULONGLONG limit = (ULONGLONG)atoi(argv[2]) * 1000u;
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "open %s failed: %lu\n", path, (unsigned long)GetLastError());
        return 1;
    }
    if (!SetCommMask(h, EV_RXCHAR)) {
        fprintf(stderr, "SetCommMask failed: %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    OVERLAPPED ov = {0};
    ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    printf("ready\n");
    fflush(stdout);

    const ULONGLONG start = GetTickCount64();
    unsigned long emptyWakes = 0;
    for (;;) {
        const ULONGLONG elapsed = GetTickCount64() - start;
        if (elapsed >= limit) {
            printf("empty wakes %lu; no EV_RXCHAR within %llu ms\n", emptyWakes, limit);
            return 3;
        }
        DWORD mask = 0, got = 0;
        ResetEvent(ov.hEvent);
        if (!WaitCommEvent(h, &mask, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                fprintf(stderr, "WaitCommEvent failed: %lu\n", (unsigned long)GetLastError());
                return 1;
            }
            if (WaitForSingleObject(ov.hEvent, (DWORD)(limit - elapsed)) != WAIT_OBJECT_0) {
                // A wait that stays pending until the limit: end it as SetCommMask does.
                SetCommMask(h, EV_RXCHAR);
                printf("empty wakes %lu; no EV_RXCHAR within %llu ms\n", emptyWakes, limit);
                return 3;
            }
            GetOverlappedResult(h, &ov, &got, FALSE);
        }
        if (mask & EV_RXCHAR) {
            printf("empty wakes %lu; EV_RXCHAR after %llu ms\n", emptyWakes,
                   GetTickCount64() - start);
            return 0;
        }
        ++emptyWakes;
    }
}
