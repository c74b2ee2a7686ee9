// The record of an unfinished upgrade run (see updater_record.h).
#include "updater/shared/updater_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <klib/proc.h>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/shared/updater_settings.h"

namespace {

constexpr const char* kMarkText = "kest-update-record 1\n";

std::string gPatchDir;
bool gResumed = false;

std::string record_dir()
{
    return gPatchDir.empty() ? std::string() : gPatchDir + "/" + UPDT_RECORD_DIR;
}

using klib::io::exists;

int remove_tree(const std::string& path)
{
    if (!exists(path)) {
        return 0;
    }
    return KLIBCProcRun("/bin/rm", "-rf", path.c_str());
}

}  // namespace

bool UPDTRecordOpen(const char* patchDir)
{
    gPatchDir = patchDir != nullptr ? patchDir : "";
    gResumed = !gRunSettings.groupUpdate && UPDTRecordActive();
    if (gResumed) {
        KLOG("resuming the unfinished update recorded in %s", record_dir().c_str());
    }
    return gResumed;
}

bool UPDTRecordResumed()
{
    return gResumed;
}

bool UPDTRecordActive()
{
    return !gPatchDir.empty() && exists(UPDTRecordPath(UPDT_RECORD_MARK));
}

const std::string& UPDTRecordPatchDir()
{
    return gPatchDir;
}

std::string UPDTRecordPath(const char* name)
{
    std::string dir = record_dir();
    return dir.empty() ? dir : dir + "/" + name;
}

std::string UPDTRecordAsideDir()
{
    return std::string(gRunSettings.szUpgradeVolume) + "/kestb@ckup/staged";
}

int UPDTRecordBegin()
{
    if (gPatchDir.empty()) {
        return -1;
    }
    if (UPDTRecordActive()) {
        return 0;
    }
    // Without its mark, a record is what a finished run left behind: none
    // of it describes the appliance as it is now.
    std::string dir = record_dir();
    if (remove_tree(dir) != 0 || remove_tree(UPDTRecordAsideDir()) != 0 || ::mkdir(dir.c_str(), 0755) != 0 ||
        klib::io::fsync_dir(gPatchDir.c_str()) != 0 || UPDTRecordWrite(UPDT_RECORD_MARK, kMarkText) != 0) {
        KLOG("fail to record the update in %s, errno=%d", dir.c_str(), errno);
        return -1;
    }
    return 0;
}

int UPDTRecordAppend(const char* name, const std::string& line)
{
    std::string path = UPDTRecordPath(name);
    klib::UniqueFd fd = klib::io::open_fd(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    std::string text = line + "\n";
    if (!fd || klib::io::write_all(fd.get(), text.data(), text.size()) != 0 || ::fsync(fd.get()) != 0 ||
        fd.close() != 0 || klib::io::fsync_dir(record_dir().c_str()) != 0) {
        KLOG("fail to record [%s] in %s, errno=%d", line.c_str(), path.c_str(), errno);
        return -1;
    }
    return 0;
}

std::vector<std::string> UPDTRecordLines(const char* name)
{
    std::vector<std::string> lines;
    klib::UniqueFile f(std::fopen(UPDTRecordPath(name).c_str(), "re"));
    if (!f) {
        return lines;
    }
    klib::UniqueMalloc<char> buf;
    size_t cap = 0;
    ssize_t n = 0;
    while ((n = klib::io::read_line(f.get(), buf, cap)) >= 0) {
        std::string line(buf.get(), static_cast<size_t>(n));
        while (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

bool UPDTRecordHas(const char* name, const std::string& line)
{
    for (const std::string& l : UPDTRecordLines(name)) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

int UPDTRecordWrite(const char* name, const std::string& content)
{
    klib::AtomicFile out;
    if (out.open(UPDTRecordPath(name).c_str()) != klib::AtomicFile::Status::Ok ||
        std::fwrite(content.data(), 1, content.size(), out.stream()) != content.size() ||
        out.commit(nullptr) != klib::AtomicFile::Status::Ok) {
        return -1;
    }
    return 0;
}

bool UPDTRecordExists(const char* name)
{
    return !gPatchDir.empty() && exists(UPDTRecordPath(name));
}

int UPDTRecordClose()
{
    std::string dir = record_dir();
    if (dir.empty()) {
        return -1;
    }
    std::string mark = UPDTRecordPath(UPDT_RECORD_MARK);
    if (::unlink(mark.c_str()) == 0) {
        klib::io::fsync_dir(dir.c_str());
    }
    (void)remove_tree(UPDTRecordAsideDir());
    return remove_tree(dir);
}
