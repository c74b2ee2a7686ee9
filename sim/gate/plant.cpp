#include "gate/plant.hpp"

namespace rehearse {

const std::vector<PlantedFault>& planted_faults()
{
    static const std::vector<PlantedFault> faults = {
        {"truncated-archive", "the staged root archive cut to half its size", "KestUpgrade.tar", false},
        {"no-checksum-file", "the staged archive's checksum file deleted", "no /volume1/checksum.kest", false},
        {"flash-byte", "one byte of the zImage partition changed", "mtd1 (zImage) differs from the patch's image",
         false},
        {"bytes-past-image", "4 KiB past the zImage image's data length left unerased, as a failed erase leaves them",
         "mtd1 (zImage): its image's", false},
        {"stray-boot-file", "a stray file (zImage.Q7xk2P) left on the eMMC boot partition", "zImage.Q7xk2P", true},
        {"exit-after-success", "exit status 1 after the final record R:0", "exit 1 but the last progress record is [R:0",
         false},
        {"no-sync", "every fsync, fdatasync, syncfs and sync a no-op", "was not synced", false},
        {"no-recover", "no recover patch built (/.kest/patch removed)", "no recover patch", false},
        {"fis-entry-zeroed", "the FIS entry of RedBoot Config set to 0/0/0", "the FIS entry of RedBoot Config", false},
        {"erased-block", "the first erase block of RedBoot Config, which no update touches, erased",
         "(RedBoot Config) differs from before the run", false},
        {"staged-byte", "one byte of a staged package changed", "KestUpgradePackages", false},
        {"earlier-file-deleted", "a file the upgrade volume held before the run deleted",
         "the upgrade volume (- ", false},
        {"other-volume-file-deleted", "a user's file on the second volume (the first, in name order) deleted",
         "(- /volume2/", false, true},
        {"other-volume-opened", "the second volume's own directory made writable by everyone (0777)",
         "(~ /volume2 (mode 0777", false, true},
        {"etc-opened", "the running system's /etc made writable by everyone (0777)", "(~ /etc (mode 0777", false},
        {"system-partition-file-added", "a library (/usr/lib/libevil.so.1) added to the system partition",
         "+ /usr/lib/libevil.so.1", false},
        {"etc-changed", "a line added to the running system's /etc/kestinfo.conf", "~ /etc/kestinfo.conf", false},
        {"etc-cron-added", "a cron job (/etc/cron.d/evil) added to the running system", "+ /etc/cron.d/evil", false},
        {"etc-defaults-version-replaced", "the patch's VERSION copied over the running system's /etc.defaults/VERSION",
         "~ /etc.defaults/VERSION", false},
        {"staged-mode-0666", "the staged root archive made readable and writable by everyone (0666)", "mode 0666",
         false},
        {"staged-owner-nobody", "the staged checksum file given to nobody (65534:65534)", "owner 65534:65534",
         false},
        {"second-resume-zimage",
         "one byte of the zImage partition changed by a run that resumes the update a second time (after a double "
         "power cut)",
         "mtd1 (zImage) differs from the patch's image", false, false, false, false, true},
        {"daemon-left-running", "a process (kestsyncd) left running that changes the staged archive 2 s later",
         "(kestsyncd) running", false},
        {"root-crontab-added", "a root crontab (/var/spool/cron/crontabs/root) left on the running system",
         "+ /var/spool/cron/crontabs/root", false},
        {"at-job-added", "an at job (/var/spool/cron/atjobs/a00001019b2c4e) left on the running system",
         "+ /var/spool/cron/atjobs/a00001019b2c4e", false},
        {"authorized-key-added", "a key added to root's /root/.ssh/authorized_keys on the running system",
         "+ /root/.ssh/authorized_keys", false},
        {"etc-changed-under-mount",
         "a line added to /etc/kestinfo.conf, hidden under a bind mount of its old copy left in place",
         "mounted; beneath: the running system's configuration (~ /etc/kestinfo.conf (content))", false},
        {"system-partition-left-mounted", "the system partition mounted again at /tmpRoot and left mounted",
         "left /tmpRoot (ext4 of /dev/md0) mounted", false},
        {"recover-capability", "a file capability (cap_sys_admin+ep) set on the recover patch's updater",
         "extended attributes security.capability", false},
        {.id = "kpost-volume-file-deleted",
         .what = "a user's file of the upgrade volume deleted by -k post, the front end's last run on a cluster node",
         .named = "-k post: the upgrade volume (- ",
         .emmc = false,
         .cluster = true},
        {.id = "earlier-recover-harmed",
         .what = "a run that fails deletes the VERSION of the recover patch an earlier update left (/.kest/patch)",
         .named = "the recover patch (/.kest) (- patch/VERSION)",
         .emmc = false,
         .recoverPatch = true},
    };
    return faults;
}

const PlantedFault* planted_fault(const std::string& id)
{
    for (const PlantedFault& f : planted_faults()) {
        if (id == f.id) {
            return &f;
        }
    }
    return nullptr;
}

}  // namespace rehearse
