// The updater's run settings, run modes and shared operations.
#pragma once

#include <cstddef>
#include <string>

// Filled once while the command line is read; every run mode only reads it.
struct UPDTRunSettings {
    char szUpgradeVolume[32];
    char szLanguage[8];
    char szProgramPath[1024];
    char szRecoverRoot[32];
    bool groupUpdate;
    bool smallUpdate;
    bool alwaysDecompress;
    bool finishWithS;
    bool forceRecoverBackup;
    bool fullVolumeCheck;
    bool preHooks;
    bool postHooks;
    bool diskCheck;
    bool recoverCheck;
    bool recoverRootCut;  // the -a value did not fit szRecoverRoot
    bool networkInstall;
    bool emmcBoot;
};

extern UPDTRunSettings gRunSettings;

inline constexpr const char* UPDT_DEFAULT_VOLUME = "/volume1";
inline constexpr const char* UPDT_DEFAULT_LANGUAGE = "enu";
inline constexpr const char* UPDT_INITRD = "/initrd";
inline constexpr const char* UPDT_DISABLE_NCQ_SCRIPT = "/usr/kest/etc/rc.d/J30DisableNCQ.sh";
inline constexpr const char* UPDT_TMP_ROOT = "/tmpRoot";
inline constexpr const char* UPDT_RECOVER_PATCH_DIR = "/.kest/patch";

// Copies `src` into a fixed buffer, cut to fit, always terminated.
void UPDTCopyText(char* dst, size_t size, const char* src);

// The process entry: start lines, command line, mode selection. The signed
// result whose low 8 bits are the exit status.
int UPDTMain(int argc, char** argv);

// Upgrade run. The result code (0 on success).
int UPDTRunUpgrade(const char* argv0);
// Mounts `device` on /tmpRoot. 0, or the failing command's exit code.
int UPDTMountRoot(const char* device);
// Unmounts `path`. The unmount command's exit code.
int UPDTUmount(const char* path);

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
// The argument list as one line, for log lines.
std::string UPDTCommandText(const char* const argv[]);
// The patch's small-update gate: the patch is for the installed model.
bool UPDTCheckSmallUpdateUnique(const char* patchDir);
void UPDTDumpPgsql();
