// The run settings, which the entry fills from the command line and
// everything below it reads, and the copy into their fixed buffers.
#pragma once

#include <cstddef>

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

// Copies `src` into a fixed buffer, cut to fit, always terminated.
void UPDTCopyText(char* dst, size_t size, const char* src);
