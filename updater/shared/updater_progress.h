// The channels to the upgrade front end: progress file, message file,
// update log.
#pragma once

inline constexpr const char* UPDT_PROGRESS_FILE = "/tmp/update.progress";
inline constexpr const char* UPDT_MESSAGE_FILE = "/tmp/update.message";
inline constexpr const char* UPDT_UPDATE_LOG = "/var/log/kestupdate.log";
inline constexpr const char* UPDT_MESSAGE_KEY = "extramsg";
inline constexpr const char* UPDT_MESSAGE_FORMAT = "%s=\"%s\"\n";

// Stage letters of the progress record.
inline constexpr char UPDT_STAGE_PREPARE = 'A';
inline constexpr char UPDT_STAGE_BOOT = 'P';
inline constexpr char UPDT_STAGE_STAGING = 'C';
inline constexpr char UPDT_STAGE_DONE = 'R';
inline constexpr char UPDT_STAGE_DONE_S = 'S';

// Result codes of the upgrade run.
enum : int {
    UPDT_OK = 0,
    UPDT_ERR_OPEN_CWD = 1,
    UPDT_ERR_RETURN_CWD = 2,
    UPDT_ERR_CHDIR = 3,
    UPDT_ERR_MOUNT_ROOT = 5,
    UPDT_ERR_SMALL_UNIQUE = 12,
    UPDT_ERR_BACKUP_IMAGES = 15,
    UPDT_ERR_INSTALL_IMAGES = 16,
    UPDT_ERR_NO_SPACE = 16,
    UPDT_ERR_PARTITION_INFO = 18,
    UPDT_ERR_PATCH_INFO = 19,
    UPDT_ERR_PATCH_MTD = 20,
    UPDT_ERR_VERIFY = 21,
    UPDT_ERR_MTD_BUFFER = 23,
    UPDT_ERR_NO_REPORT = 24,
    UPDT_ERR_STAGE_ARCHIVE = 26,
    // Another update (or hook run) holds the run lock: nothing was done.
    UPDT_ERR_BUSY = 27,
    UPDT_ERR_RECOVER_BACKUP = 61,
};

// Command-line errors write this value with stage A.
inline constexpr int UPDT_PROGRESS_BAD_OPTION = -21;

// The descriptors an upgrade run may need at once, those of the programs it
// starts included, with room to spare (a run on the simulated appliance
// needs 11).
inline constexpr unsigned UPDT_RUN_DESCRIPTORS = 16;

// Writes "%c:%d:      " at the start of the progress file (values above 100
// become 100). The result of UPDTWriteLocked, which callers ignore. A
// record of success (R or S with 0) first clears the message an earlier
// run left, unless this process wrote one itself: it no longer holds.
int UPDTSetProgress(char stage, int value);
// UPDTSetProgress for the run's last record, which a reader's lock cannot
// keep from the front end: while the lock stays busy (or the file cannot be
// had) the record goes into the file UPDTReportReserve kept beside the
// progress file, with its page, renamed over the name.
int UPDTSetLastProgress(char stage, int value);
// Before the upgrade run's first change: makes sure that its last records
// will reach the front end whatever happens to /tmp meanwhile. The
// descriptor budget is at least UPDT_RUN_DESCRIPTORS (the soft limit is
// raised to it when the hard one allows); the progress file is ours and has
// the room its records are written into; the message file's next version
// is made now, beside it, with the room a message needs, and kept open for
// UPDTSetMessage; the file for the last progress record is made beside the
// progress file with its room. 0, or -1 (logged): the run cannot report and
// must not begin.
int UPDTReportReserve();
// The descriptor part of UPDTReportReserve alone, which changes no file:
// 0, or -1 (logged).
int UPDTReportDescriptors();
// Overwrites the start of `path` with `text` under a non-blocking exclusive
// flock, retrying up to 20 times 337 us apart when `wait`. Whatever stands
// at `path` and is not the caller's sole regular file is moved out of the
// way first and the file created afresh (mode 0644). When the lock stays
// busy, `text` goes into a new file renamed over `path` (the holder keeps
// the old one). 0, -1 (not opened), -2 (lock busy and no new file made),
// -3 (write failed).
int UPDTWriteLocked(const char* path, const char* text, bool wait);
// Makes `path` in the shared /tmp free for one of the updater's status
// files: anything there that is not its own sole regular file is moved out
// of the way (and logged). 0 when the name is free or ours, -1 (logged)
// when something else could not be moved.
int UPDTClaimStatusFile(const char* path);
// Removes the message an earlier run left (our own file holding the key),
// unless this process wrote one itself: once a run has succeeded, or has
// put everything back, "Do not restart the system" no longer holds.
void UPDTClearEarlierMessage();
// Appends "<local time>\t<text>" to the update log.
void UPDTUpdateLog(const char* text);
// Writes the user sentence under "extramsg" in the message file, through
// the version UPDTReportReserve made when there is one (another is then
// made for a later message). The result of KLIBCFileSetKeyValue.
int UPDTSetMessage(const char* sentence);
