// Running other programs: through the shell for fixed command lines, from
// an argument list for anything built from paths or names.
#pragma once

#include <string>

// Runs `cmd` through /bin/sh. The command's exit code, or -1 when the shell
// could not be run or did not exit normally. Only for fixed command lines:
// anything built from paths or names goes through UPDTExecuteArgv.
int UPDTShell(const char* cmd);
// UPDTShell that logs a non-zero exit code. 0, or -1.
int UPDTExecute(const char* cmd);
// Runs a program from a null-terminated argument list (argv[0] is its
// path), without a shell, so that nothing in an argument is ever
// interpreted; the child's standard streams are the caller's. The exit code,
// or -1 when it could not be run or ended by a signal.
int UPDTRunArgv(const char* const argv[]);
// UPDTRunArgv that logs a non-zero result like UPDTExecute. 0, or -1.
int UPDTExecuteArgv(const char* const argv[]);
// UPDTRunArgv with the child's standard output on `outFd`.
int UPDTRunArgvTo(const char* const argv[], int outFd);
// UPDTRunArgv with the child's standard input on `inFd`.
int UPDTRunArgvFrom(const char* const argv[], int inFd);
// UPDTRunArgv with the child's standard input and output on `inFd` and
// `outFd` (-1: the caller's own).
int UPDTRunArgvIO(const char* const argv[], int inFd, int outFd);
// The argument list as one line, for log lines.
std::string UPDTCommandText(const char* const argv[]);
