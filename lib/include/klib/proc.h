// Child processes: argument-list execution with a clean child, pipes to read
// a child's output, pid-file signalling, interrupted-call-safe I/O.
#pragma once

#include <sys/types.h>

#include <cstdio>

// Child setup flags, applied in the child in this order.
inline constexpr int KLIB_PROC_NULL_STDIO = 0x01;   // stdin/out/err on /dev/null
inline constexpr int KLIB_PROC_CLOSE_LOCKS = 0x02;  // close the named-lock files
inline constexpr int KLIB_PROC_CLOSE_FDS = 0x04;    // close lock files and every fd from 3 up
inline constexpr int KLIB_PROC_CLEAR_ENV = 0x08;    // empty environment but PATH
inline constexpr int KLIB_PROC_CHDIR_ROOT = 0x10;   // working directory "/"
inline constexpr int KLIB_PROC_SETSID = 0x20;       // new session
inline constexpr int KLIB_PROC_DETACH = 0x40;       // double fork; wait for the middle one only
inline constexpr int KLIB_PROC_RESET_NICE = 0x80;   // priority 0

inline constexpr int KLIB_PROC_DEFAULT = 0xBB;      // KLIBCProcRun and most callers
inline constexpr int KLIB_PROC_KEEP_CWD = 0xAB;     // for commands with relative paths
inline constexpr int KLIB_PROC_KEEP_ENV = 0xB3;

// Parent: the child's pid (with KLIB_PROC_DETACH: 1 if the middle process
// exited 0, else -1); -1 when no child was made (KLIB_ERR_FORK). Child: 0.
pid_t KLIBCProcFork(int flags);
// Runs `path` with the null-terminated arguments. The exit code 0..255, or
// -1 (KLIB_ERR_EXEC) when it could not be waited for or died by a signal. A
// program that cannot be executed gives 255.
int KLIBCProcExecl(const char* path, int flags, ...);
// KLIBCProcExecl with KLIB_PROC_DEFAULT and up to four arguments (null ends).
int KLIBCProcRun(const char* path, const char* a1 = nullptr, const char* a2 = nullptr, const char* a3 = nullptr,
                 const char* a4 = nullptr);
// Runs `argv` (argv[0] by convention the path) with /dev/null as stdio.
// With wait: the exit code or -1; without: 0, or -1 when no child was made.
int KLIBCProcExecv(const char* path, char* const argv[], bool wait);
// A stream on a pipe to (mode "w") or from (mode "r", with "B": stdout and
// stderr, "E": stderr only; "e": keep close-on-exec) the program. Null on
// failure (KLIB_ERR_BAD_ARGUMENT, KLIB_ERR_SYSTEM, KLIB_ERR_NO_MEMORY,
// KLIB_ERR_FORK, KLIB_ERR_OPEN).
FILE* KLIBCProcPopenv(const char* path, const char* mode, char* const argv[]);
FILE* KLIBCProcPopen(const char* path, const char* mode, ...);
// Closes a stream of KLIBCProcPopen and waits for its child: the raw wait
// status, 0 if the child was collected elsewhere, -1 (KLIB_ERR_WAIT, or
// KLIB_ERR_BAD_ARGUMENT) on failure.
int KLIBCProcPclose(FILE* stream);
// fork with stdio on /dev/null in the child.
pid_t KLIBCProcForkCloseIO();
// fgets, read and write retried up to 3 times on EINTR; errno as before the call.
char* KLIBCProcFgets(char* buf, int size, FILE* stream);
ssize_t KLIBCProcRead(int fd, void* buf, size_t count);
ssize_t KLIBCProcWrite(int fd, const void* buf, size_t count);
// The pid in a pid file ("%u\n"), 0 when it holds no number, -1 when the
// path is absent or does not open.
pid_t KLIBCProcReadPidFile(const char* path);
// 0, or -1 (KLIB_ERR_BAD_ARGUMENT, KLIB_ERR_OPEN, KLIB_ERR_SYSTEM).
int KLIBCProcSignalByPidFile(const char* path, int signal);
int KLIBCProcIsAliveByPidFile(const char* path);
