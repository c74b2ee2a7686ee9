// The cluster pre-hooks: they prepare the peer of a two-node cluster for
// the upgrade of the active node, through the cluster's own tools.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ha/ha.h>
#include <klib/file.h>
#include <klib/proc.h>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/log.hpp"
#include "core/unique.hpp"
#include "updater/hooks/updater_hook_internal.h"
#include "updater/hooks/updater_hook_pre_lib.h"

namespace {

constexpr const char* kPackageInfo = "/var/packages/ZazoVaduzavevuzi/INFO";
constexpr const char* kHandlerScript = "/tmp/ha/handle_ais.sh";
constexpr const char* kRemoteDiskInfo = "/tmp/ha/info_hd.remote";
constexpr const char* kSavedDiskInfo = "/var/lib/ha/info_hd.remote";
constexpr const char* kWebApi = "/usr/kest/bin/kestwebapi";
constexpr const char* kConfDefaults = "/etc.defaults/kestinfo.conf";

// Inserted before the handler's "P_CHKREQ" branch: the patch check request.
// The patch size goes to /tmp, where anyone may plant a link or a directory
// at its name: it is written to a file of its own and renamed onto the
// name, which replaces a link to a file instead of following it. What mv
// would move the file into (a directory, or a link to one) is left alone,
// and afterwards the name must hold a regular file, so that one made there
// meanwhile is caught too (whatever mv the peer has: no -T needed). When
// the size is not there, the web API would check some other size: the
// check fails instead (result 1), with the reason in the cluster log.
constexpr char kPatchCheckSed[] =
    "/\"P_CHKREQ\")/ i \"P_CHKREQ\")\\n"
    "log \"[check patch_new]\"\\n"
    "{\\n"
    "err_msg=\"kestupgrade --check-pat fail\"\\n"
    "pid=$(cut -b 9-16 \"$1\" | tr -d \" \")\\n"
    "patch_path=$(cut -b 17-512 \"$1\")\\n"
    "resp_file=/tmp/ha/.ha.patch.check.$$\\n"
    "echo \"P_CHKRES\" > $resp_file\\n"
    "echo \"$pid\" >> $resp_file\\n"
    "ret=0\\n"
    "patch_size=$(/bin/stat --printf=\"%s\" \"$patch_path\")\\n"
    "if [ \"6.2.2\" = \"$(/usr/kest/bin/kestgetkeyvalue /etc.defaults/VERSION productversion)\" ]; then\\n"
    "pat_size=$patch_size\\n"
    "else\\n"
    "pat_size=$((patch_size/2))\\n"
    "fi \\n"
    "size_file=$(mktemp /tmp/server.pat.size.XXXXXX) && /bin/echo $pat_size > $size_file && "
    "chmod 644 $size_file && [ ! -d /tmp/server.pat.size ] && mv -f $size_file /tmp/server.pat.size && "
    "[ -f /tmp/server.pat.size ] && [ ! -L /tmp/server.pat.size ]\\n"
    "if [ \"0\" = \"$?\" ]; then\\n"
    "response=$(kestwebapi --exec api=KEST.Core.Upgrade method=status 2>/dev/null | jq -c '.' -)\\n"
    "rm -f /tmp/server.pat.size\\n"
    "else\\n"
    "rm -f \"$size_file\"\\n"
    "response='{\"success\":false,\"error\":\"the patch size could not be put at /tmp/server.pat.size\"}'\\n"
    "fi\\n"
    "allow_upgrade=$(echo $response | jq -c '.data.allow_upgrade')\\n"
    "if [ \"true\" != \"$allow_upgrade\" ]; then\\n"
    "kestha_log error \"$response\"\\n"
    "if echo \"$response\" | grep \"no enough volume space\"; then\\n"
    "/bin/df -h | kestha_log notice\\n"
    "ret=2\\n"
    "else\\n"
    "ret=1\\n"
    "fi\\n"
    "else\\n"
    "response=$(/usr/kest/sbin/kestupgrade --check-pat \"$patch_path\")\\n"
    "if [ \"0\" != \"$?\" ]; then\\n"
    "kestha_log notice \"check patch failed\"\\n"
    "kestha_log notice \"$response\"\\n"
    "ret=3\\n"
    "fi\\n"
    "fi\\n"
    "if [ \"$ret\" != \"0\" ]; then\\n"
    "kestha_log notice \"check-pat failed: $err_msg\"\\n"
    "/bin/df -h | kestha_log notice\\n"
    "rm -f \"$patch_path\"\\n"
    "fi\\n"
    "echo -n \"$ret\" >> $resp_file\\n"
    "crm_node --node=\"$REMOTE_HOST\" --mesg=\"-fIlE-:$resp_file\"\\n"
    "rm -f \"$resp_file\"\\n"
    "rm -f \"$1\"\\n"
    "}&\\n"
    ";;";

static_assert(sizeof kPatchCheckSed - 1 == 1692);

// Inserted before the handler's "STRUCT  " branch: the peer's wait for its
// own upgrade turn.
constexpr char kUpdtPreSed[] =
    "/\"STRUCT  \")/ i \"UPDT_PRE\")\\n"
    "log \"[UPDT_PRE]\"\\n"
    "{\\n"
    "while [ 1 ]; do\\n"
    "if ([ -f /upd@te.pat ] || [ -f /upd@te_passv.pat ]) && [ \"\" != \"$(/bin/crm status|grep standby|grep \"\\\\<$($HA_PREFIX/sbin/kestha --local-name)\\\\>\")\" ]; then\\n"
    "break\\n"
    "fi\\n"
    "sleep 1\\n"
    "done\\n"
    "count=0\\n"
    "while [ 1 ]; do\\n"
    "if [ -f /tmp/ha/ha_remote_busy ]; then\\n"
    "/bin/rm /tmp/ha/ha_remote_busy\\n"
    "fi\\n"
    "if [ $count -ge 10 ]; then\\n"
    "if [ \"\" != \"$(/bin/crm status|grep Online|grep \"\\\\<$($HA_PREFIX/sbin/kestha --local-name)\\\\>\")\" ]; then\\n"
    "break\\n"
    "fi\\n"
    "count=0\\n"
    "else\\n"
    "count=$(( count + 1 ))\\n"
    "sleep 1\\n"
    "fi\\n"
    "done\\n"
    "}&\\n"
    ";;";

static_assert(sizeof kUpdtPreSed - 1 == 561);

struct HandlerKind {
    bool package;  // the cluster comes as the package, not built in
    const char* kestha;
    const char* passwordFile;
    const char* sed;
};

constexpr HandlerKind kPatchCheck = {true, "/var/packages/ZazoVaduzavevuzi/target/sbin/kestha",
                                     "--password-file=/var/packages/ZazoVaduzavevuzi/etc/confsync/rsync.pw",
                                     kPatchCheckSed};
constexpr HandlerKind kUpdtPre = {false, "/usr/kest/kestha/sbin/kestha",
                                  "--password-file=/usr/kest/kestha/etc/confsync/rsync.pw", kUpdtPreSed};

bool package_installed()
{
    return ::access(kPackageInfo, F_OK) == 0;
}

// A stream on a child's output, closed (and the child reaped) on every path.
class ChildOutput {
public:
    explicit ChildOutput(FILE* f) : f_(f) {}
    ChildOutput(const ChildOutput&) = delete;
    ChildOutput& operator=(const ChildOutput&) = delete;
    ~ChildOutput() { close(); }
    [[nodiscard]] FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    void close()
    {
        if (f_ != nullptr) {
            (void)KLIBCProcPclose(f_);
            f_ = nullptr;
        }
    }

private:
    FILE* f_;
};

// A file of the cluster directory counts only when nobody but root can
// have put it there or changed it: the directory root's own that nobody
// else may write, the file root's sole regular file that nobody else may
// write either. The script is edited as root, pushed to the peer with its
// mode, and runs as root there for every cluster message.
bool cluster_file_sound(const char* path)
{
    klib::UniqueFd fd = klib::io::open_private(path, 0);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        KLOG("%s may be written by others than root (mode %04o): not used", path,
             static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    return true;
}

// One word of the command's output; false when nothing was read.
bool read_word(FILE* f, char* buf, size_t size)
{
    char format[16];
    std::snprintf(format, sizeof format, "%%%zus\n", size - 1);
    buf[0] = '\0';
    return std::fscanf(f, format, buf) == 1 && buf[0] != '\0';
}

// The 512-byte formatting of the web API request and its reply path.
__attribute__((format(printf, 2, 3))) int format512(char* buf, const char* fmt, ...)
{
    std::va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, 512, fmt, ap);
    va_end(ap);
    return n < 0 || n >= 512 ? -1 : n;
}

int install_handler(const HandlerKind& kind)
{
    if (HAIsRunning() != 1 || HAIsActive() != 1 || package_installed() != kind.package) {
        return 0;
    }
    char status[64];
    ChildOutput statusOut(KLIBCProcPopen(kind.kestha, "r", "--status", nullptr));
    if (!statusOut || !read_word(statusOut.get(), status, sizeof status)) {
        KLOG("Failed to get HA status");
        return -1;
    }
    if (std::strcmp(status, "healthy") != 0) {
        KLOG("HA is not healthy(%s), skip run pre hook", status);
        return 0;
    }
    statusOut.close();

    char remoteName[1024];
    ChildOutput nameOut(KLIBCProcPopen(kind.kestha, "r", "--remote-name", nullptr));
    if (!nameOut || !read_word(nameOut.get(), remoteName, sizeof remoteName)) {
        KLOG("Failed to get remote host name");
        return -1;
    }
    nameOut.close();

    char drbdIp[1024] = {};
    ChildOutput ipOut(KLIBCProcPopen(kind.kestha, "r", "--remote-drbdip", nullptr));
    if (ipOut && std::fgets(drbdIp, sizeof drbdIp, ipOut.get()) != nullptr) {
        // The address goes into the rsync target: a line end there would
        // name no host.
        size_t n = std::strlen(drbdIp);
        if (n > 0 && drbdIp[n - 1] == '\n') {
            drbdIp[--n] = '\0';
        }
        if (n > 0 && drbdIp[n - 1] == '\r') {
            drbdIp[--n] = '\0';
        }
    }
    if (!ipOut || drbdIp[0] == '\0') {
        KLOG("Failed to get remote drbd ip");
        return -1;
    }

    char expression[2048];
    std::snprintf(expression, sizeof expression, "%s", kind.sed);
    if (!cluster_file_sound(kHandlerScript) || KLIBCProcRun("/bin/sed", "-i", expression, kHandlerScript) < 0) {
        KLOG("Failed to sed file: %s", kHandlerScript);
        return -1;
    }

    char target[1024];
    std::snprintf(target, sizeof target, "root@%s::kestha_root", drbdIp);
    if (!cluster_file_sound(kHandlerScript) ||
        KLIBCProcExecl("/usr/bin/rsync", KLIB_PROC_DEFAULT, "--port=874", "-ltsRcp", kind.passwordFile, kHandlerScript,
                       target, nullptr) != 0) {
        KLOG("Failed to sync the updated handle ais file to remote");
        return -1;
    }

    if (!kind.package) {
        char node[1024];
        char mesg[1024];
        std::snprintf(node, sizeof node, "--node=%s", remoteName);
        std::snprintf(mesg, sizeof mesg, "--mesg=%s", "UPDT_PRE");
        if (KLIBCProcRun("/bin/crm_node", node, mesg) < 0) {
            KLOG("Failed to send ais to remote");
            return -1;
        }
    }
    return 0;
}

}  // namespace

int InstallHAPatchCheckHandler()
{
    return install_handler(kPatchCheck);
}

int InstallHAUpdtPreHandler()
{
    return install_handler(kUpdtPre);
}

namespace {

// The copy is made from the descriptor that passed the check, never from
// the name again, into a new file renamed over the saved one.
bool save_disk_info()
{
    klib::UniqueFd in = klib::io::open_private(kRemoteDiskInfo, 0);
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0) {
        return false;
    }
    klib::AtomicFile out;
    return out.open(kSavedDiskInfo) == klib::AtomicFile::Status::Ok &&
           out.write_from(in.get()) == klib::AtomicFile::Status::Ok &&
           out.commit(&st) == klib::AtomicFile::Status::Ok;
}

}  // namespace

int SaveHARemoteDiskInfo()
{
    if (HAIsRunning() == 1 && !save_disk_info()) {
        KLOG("Failed to copy %s", kRemoteDiskInfo);
    }
    return 0;
}

int SetRemoteKPTISetting(bool enable)
{
    bool package = package_installed();
    const char* kestha = package ? "/usr/local/bin/kestha" : "/usr/kest/kestha/sbin/kestha";
    const char* crmNode = package ? "/usr/local/bin/crm_node" : "/usr/bin/crm_node";

    char remoteName[1024] = {};
    {
        ChildOutput out(KLIBCProcPopen(kestha, "r", "--remote-name", nullptr));
        if (!out || std::fgets(remoteName, sizeof remoteName, out.get()) == nullptr || remoteName[0] == '\0' ||
            remoteName[0] == '\n') {
            KLOG("Failed to get remote host name");
            out.close();
            KLOG("Failed to get remote hostname");
            return 0;
        }
    }
    size_t n = std::strlen(remoteName);
    if (remoteName[n - 1] == '\n') {
        remoteName[n - 1] = '\0';
    }
    int pid = static_cast<int>(::getpid());

    char request[512];
    if (format512(request,
                  "API_REQ %8d--exec api=KEST.Core.Hardware.SpectreMeltdown method=set version=1 "
                  "enable_spectre_meltdown_mitigation=%s",
                  pid, enable ? "true" : "false") < 0) {
        KLOG("Buffer too small");
        return 0;
    }
    // The reply's name is known before the request: a file left there by
    // an earlier process of the same id must not pass for the peer's reply.
    char replyPath[512];
    if (format512(replyPath, "%s/ha.webapi.return.%d", HA_CLUSTER_DIR, pid) < 0) {
        KLOG("Buffer too small");
        return 0;
    }
    if (!klib::io::private_dir(HA_CLUSTER_DIR, 0) || (::unlink(replyPath) != 0 && errno != ENOENT)) {
        KLOG("Can't open remote response file: %s", replyPath);
        return 0;
    }
    if (KLIBCProcRun(crmNode, "--node", remoteName, "--mesg", request) < 0) {
        KLOG("Command failure");
        return 0;
    }
    // About ten seconds: 42 tests, 250 ms apart.
    for (int test = 1; KLIBCFileIsRegular(replyPath) != 1; ++test) {
        if (test == 42) {
            KLOG("No response: %s", replyPath);
            return 0;
        }
        ::usleep(250 * 1000);
    }

    // The reply's name is predictable: only root's own file counts, and it
    // goes once read.
    klib::UniqueFile reply = klib::io::read_stream(klib::io::open_private(replyPath, 0));
    if (!reply) {
        KLOG("Can't open remote response file: %s", replyPath);
        return 0;
    }
    klib::UniqueMalloc<char> text;
    size_t size = ReadStreamAll(reply.get(), text.out());
    reply.reset();
    (void)::unlink(replyPath);
    if (size == 0) {
        KLOG("Can't read remote response: %s", replyPath);
        return 0;
    }
    if (!updt::hooks::webapi_reply_success(text.get())) {
        KLOG("WebAPI failure: %s", replyPath);
        return 0;
    }
    return 1;
}

int SyncHAKPTISetting()
{
    if (HAIsRunning() == 0 || HAIsActive() == 0) {
        return 0;
    }
    KLOG("Start synchronizing KPTI setting");
    if (HAHasPassive() == 0) {
        KLOG("Cluster without passive server, skip synchronizing KPTI setting");
        return 0;
    }
    if (KLIBCFileCheckKeyValue(kConfDefaults, "support_spectre_meltdown_mitigation", "yes", 0) != 1) {
        KLOG("Do not support KPTI");
        return 0;
    }

    KLOG("Retrieving KPTI setting");
    bool enabled = false;
    {
        ChildOutput out(KLIBCProcPopen(kWebApi, "r", "--exec", "api=KEST.Core.Hardware.SpectreMeltdown", "method=get",
                                       "version=1", nullptr));
        klib::UniqueMalloc<char> text;
        bool ok = false;
        if (!out) {
            KLOG("Failed to get KPTI setting");
        } else if (ReadStreamAll(out.get(), text.out()) == 0) {
            KLOG("Failed to read process output");
        } else if (updt::hooks::kpti_setting_from_reply(text.get(), &enabled) != 0) {
            KLOG("Failed to check KPTI resposne");
        } else {
            ok = true;
        }
        if (!ok) {
            KLOG("Failed to get local KPTI setting");
            return -1;
        }
    }
    KLOG("KPTI setting: %s", enabled ? "enabled" : "disabled");
    KLOG("Setting remote KPTI");
    if (SetRemoteKPTISetting(enabled) == 0) {
        KLOG("Failed to set remote KPTI");
        return -1;
    }
    KLOG("Succeeded in synchronizing KPTI setting");
    return 0;
}
