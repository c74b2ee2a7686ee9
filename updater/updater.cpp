// Entry: start lines, the command line into the run settings, the network
// install test, and the hand-over to exactly one run mode.
#include "updater/updater.h"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include <klib/conf.h>

#include "core/log.hpp"
#include "updater/boot/boot.h"
#include "updater/check_full_volume.h"
#include "updater/hooks/updater_hook.h"
#include "updater/preflight/preflight.h"
#include "updater/shared/updater_exec.h"
#include "updater/shared/updater_lock.h"
#include "updater/shared/updater_mount.h"
#include "updater/shared/updater_progress.h"
#include "updater/shared/updater_settings.h"
#include "updater/staging/updater_stage.h"
#include "updater/updater_upgrade.h"

namespace {

// A colon marks a letter that takes an argument, so -v, -r, -d, -a, -f, -b, -k and -l need one and
// the rest are bare flags. getopt reports an unknown letter or a missing argument as '?', which
// parse_options rejects.
constexpr const char* kOptions = "hgxspv:ir:d:a:f:b:k:l:";

// The notice texts are kept out of the binary's plain strings: each
// character is stored shifted by a small constant of its own and unshifted
// as it is printed.
constexpr int shift_of(size_t i)
{
    // Yields 1, 2, 3, 4, 5 and starts again at 1 for index 5. The constructor and
    // print_unscrambled both call it, so a change here keeps storing and printing in step.
    return static_cast<int>(i % 5) + 1;
}

template <size_t N>
struct Scrambled {
    // N counts the literal's terminating zero, which is not stored: a 19-character text has N = 20
    // and 19 bytes here. Without a terminator, the bytes must be printed by size and never passed
    // on as a C string.
    std::array<char, N - 1> bytes{};
    consteval explicit Scrambled(const char (&plain)[N])
    {
        for (size_t i = 0; i + 1 < N; ++i) {
            // With the shifts 1 and 2, the 'C' at index 0 is stored as 'D' and the 'o' at index 1
            // as 'q'.
            bytes[i] = static_cast<char>(plain[i] + shift_of(i));
        }
    }
};

constexpr Scrambled kNoticeHead("Copyright (c) 2000-");
constexpr Scrambled kNoticeTail(" KOS Appliance Inc. Rights reserved.");
static_assert(kNoticeHead.bytes.size() == 19 && kNoticeTail.bytes.size() == 36);

template <size_t N>
void print_unscrambled(const Scrambled<N>& s)
{
    for (size_t i = 0; i < s.bytes.size(); ++i) {
        std::putchar(s.bytes[i] - shift_of(i));
    }
}

void print_notice()
{
    char date[16];
    UPDTCopyText(date, sizeof date, __DATE__);
    // __DATE__ has the form "Mmm dd yyyy", so the text after the last blank is the year. A day
    // below 10 brings a second blank before it, which a search from the end is not misled by.
    const char* blank = std::strrchr(date, ' ');
    if (blank == nullptr) {
        return;
    }
    print_unscrambled(kNoticeHead);
    std::fputs(blank + 1, stdout);
    print_unscrambled(kNoticeTail);
    std::putchar('\n');
}

void print_usage()
{
    print_notice();
    std::puts("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]");
    std::puts(" -g: for group update");
    std::puts(" -v: specify an avaible volume for upgrade task.");
    std::puts(" -x: decompress hda1.tgz to KestUpgrade.tar, default to mv hda1.tgz to KestUpgrade.tar.gz");
    std::puts(" -d: specify an upd@ter path and check version of system on disk.");
    std::puts(" -a: check the recover patch is available or not.");
    std::puts(" -k: execute pre/post hook");
}

// Must run before parse_options, whose choices it would wipe. emmcBoot is carried across the reset
// because UPDTMain has already read it from the configuration and the -g case depends on it.
void set_defaults()
{
    bool emmc = gRunSettings.emmcBoot;
    gRunSettings = UPDTRunSettings{};
    gRunSettings.emmcBoot = emmc;
    UPDTCopyText(gRunSettings.szUpgradeVolume, sizeof gRunSettings.szUpgradeVolume, UPDT_DEFAULT_VOLUME);
    UPDTCopyText(gRunSettings.szLanguage, sizeof gRunSettings.szLanguage, UPDT_DEFAULT_LANGUAGE);
}

enum class Parse { Run, Help, Invalid };

int reject_option(int letter)
{
    KLOG("updater: invalid option [%c]", letter);
    UPDTSetProgress(UPDT_STAGE_PREPARE, UPDT_PROGRESS_BAD_OPTION);
    return -1;
}

// Reads the options into the run settings. On Invalid, `result` holds the
// value to return.
Parse parse_options(int argc, char** argv, int& result)
{
    UPDTRunSettings& s = gRunSettings;
    int c;
    // -v, -r, -d and, on an eMMC system, -g all write szUpgradeVolume, so the last one given wins:
    // there "-v /volume1 -g" ends with /tmp, but "-g -v /volume1" ends with /volume1.
    while ((c = ::getopt(argc, argv, kOptions)) != -1) {
        switch (c) {
        case 'h':
            print_usage();
            // Ends the parsing at once: later options are not read, and settings made by earlier
            // ones are never acted on.
            return Parse::Help;
        case 'g':
            s.groupUpdate = true;
            if (s.emmcBoot) {
                UPDTCopyText(s.szUpgradeVolume, sizeof s.szUpgradeVolume, "/tmp");
            }
            break;
        case 'x':
            s.alwaysDecompress = true;
            break;
        case 's':
            s.finishWithS = true;
            break;
        case 'p':
            s.fullVolumeCheck = true;
            UPDTCopyText(s.szProgramPath, sizeof s.szProgramPath, argv[0]);
            break;
        case 'v':
            UPDTCopyText(s.szUpgradeVolume, sizeof s.szUpgradeVolume, optarg);
            break;
        case 'i':
            s.forceRecoverBackup = true;
            break;
        case 'r':
            s.smallUpdate = true;
            UPDTCopyText(s.szUpgradeVolume, sizeof s.szUpgradeVolume, optarg);
            break;
        case 'd':
            s.diskCheck = true;
            UPDTCopyText(s.szUpgradeVolume, sizeof s.szUpgradeVolume, optarg);
            break;
        case 'a':
            s.recoverCheck = true;
            UPDTCopyText(s.szRecoverRoot, sizeof s.szRecoverRoot, optarg);
            // A cut root would name another directory to verify.
            s.recoverRootCut = std::strlen(optarg) >= sizeof s.szRecoverRoot;
            break;
        case 'k':
            if (std::strcmp(optarg, "pre") == 0) {
                s.preHooks = true;
            } else if (std::strcmp(optarg, "post") == 0) {
                s.postHooks = true;
            } else {
                KLOG("updater: invalid option for -k [pre/post]");
                UPDTSetProgress(UPDT_STAGE_PREPARE, UPDT_PROGRESS_BAD_OPTION);
                result = -1;
                return Parse::Invalid;
            }
            break;
        case 'l':
            // An empty argument keeps the language that set_defaults put in.
            if (optarg[0] != '\0') {
                UPDTCopyText(s.szLanguage, sizeof s.szLanguage, optarg);
            }
            break;
        default:
            // '?' from getopt, and the reserved letters 'f' and 'b'.
            result = reject_option(c);
            return Parse::Invalid;
        }
    }
    return Parse::Run;
}

// A missing script is no error, and a failing one only goes without the log line; neither stops
// the run.
void disable_ncq()
{
    if (::access(UPDT_DISABLE_NCQ_SCRIPT, F_OK) != 0) {
        return;
    }
    if (UPDTShell(UPDT_DISABLE_NCQ_SCRIPT) == 0) {
        KLOG("Disable NCQ done");
    }
}

// The version of the system on a disk against the patch at the -d path,
// in the installation environment.
int disk_check()
{
    if (UPDTMountSystemPartition() != 0) {
        KLOG("fail to mount root partition at %s", UPDT_TMP_ROOT);
        // The unmount is tried after a failed mount too, so no way out of this function skips it.
        UPDTUmount(UPDT_TMP_ROOT);
        return UPDT_ERR_MOUNT_ROOT;
    }
    // A disk without a readable system accepts any patch.
    int result = 0;
    int code = 0;
    UPDTSystemVersion system{};
    UPDTPatchVersion patch{};
    if (UPDTGetSystemVersion(UPDT_TMP_ROOT, &system, &code) == 0) {
        // The test stops at the first failure, so the upgrade path is checked only once the patch
        // version has been read. szUpgradeVolume holds the -d argument here, not a volume to stage
        // on.
        if (UPDTGetPatchVersion(gRunSettings.szUpgradeVolume, &patch, &code) != 0 ||
            UPDTCheckUpgradePath(&system, &patch, true, true, &code) != 0) {
            result = code;
        }
    }
    UPDTUmount(UPDT_TMP_ROOT);
    return result;
}

int recover_check()
{
    char path[1024];
    // snprintf returns the length the whole text would have had, so n >= sizeof path means it was
    // cut. A root of "/mnt" gives "/mnt/.kest/patch".
    int n = std::snprintf(path, sizeof path, "%s%s", gRunSettings.szRecoverRoot, UPDT_RECOVER_PATCH_DIR);
    // recoverRootCut needs its own test: a root cut to its buffer can still fit in path and would
    // pass the length test.
    if (gRunSettings.recoverRootCut || n < 0 || static_cast<size_t>(n) >= sizeof path) {
        KLOG("fail to verify recover patch at %s: the root is longer than %zu characters", path,
             sizeof gRunSettings.szRecoverRoot - 1);
        return -1;
    }
    if (KESTBootVerifyPatch(path) == 0) {
        return 0;
    }
    KLOG("fail to verify recover patch at %s", path);
    return -1;
}

int select_mode(char** argv)
{
    const UPDTRunSettings& s = gRunSettings;
    // The first matching branch decides the mode, even when several options were given. In a
    // network install only -d and -a are looked at; with -p or -k alone the run goes on to the
    // upgrade.
    if (s.networkInstall) {
        disable_ncq();
        if (s.diskCheck) {
            return disk_check();
        }
        if (s.recoverCheck) {
            return recover_check();
        }
        return UPDTRunUpgrade(argv[0]);
    }
    // Outside a network install -d ends the run here, before -a, -p or -k are considered.
    if (s.diskCheck) {
        KLOG("Bad parameters: is network install: %d", 0);
        return -1;
    }
    if (s.recoverCheck) {
        return recover_check();
    }
    if (s.fullVolumeCheck) {
        return CheckPackageSizeFullVolume();
    }
    // Hooks change what an update relies on (the cluster, the vault): never
    // while one runs.
    if (s.preHooks || s.postHooks) {
        // A nonzero answer becomes the result of the run, and no hook is started.
        if (int busy = UPDTRefuseUnlessAlone(); busy != 0) {
            return busy;
        }
        // If -k was given once with each value, pre wins: the argument is 1 whenever preHooks is
        // set and 0 only for post alone.
        return UPDTRunHooks(s.preHooks ? 1 : 0);
    }
    return UPDTRunUpgrade(argv[0]);
}

}  // namespace

int UPDTMain(int argc, char** argv)
{
    // Children are waited for and their exit codes decide the run: an
    // inherited SIG_IGN would reap them unseen and turn every failure into
    // success.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGCHLD, &dfl, nullptr);

    // Has to come before set_defaults, which preserves this one field, and before parse_options,
    // which reads it for -g. Any answer other than 1 counts as no eMMC boot.
    gRunSettings.emmcBoot = KLIBCConfKeyIsYes("support_emmc_boot") == 1;
    KLOG("Start of the updater...");
    UPDTUpdateLog("Start of the update...");
    set_defaults();

    int result = 0;
    switch (parse_options(argc, argv, result)) {
    case Parse::Help:
        return 0;
    case Parse::Invalid:
        return result;
    case Parse::Run:
        break;
    }
    // Set after set_defaults, which would otherwise clear it, and before select_mode, which
    // branches on it first. A failed access to /initrd, as when it does not exist, means a network
    // install.
    gRunSettings.networkInstall = ::access(UPDT_INITRD, F_OK) != 0;
    return select_mode(argv);
}
