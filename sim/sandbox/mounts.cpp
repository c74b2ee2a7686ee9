// The appliance's file systems: its size-limited tmpfs volumes, its disks
// (ext4 images behind loop devices that go when nothing holds them), the
// host's directories bound in read-only, and what a power cut unmounts.
#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "contain/contain.hpp"
#include "sandbox/internal.hpp"

namespace fs = std::filesystem;

namespace sandbox {

using namespace detail;

namespace {

// Attaches `image` to a free loop device that detaches itself when nothing
// holds it any more (autoclear): not this descriptor, not a mount. So a
// process that dies, or a mount namespace that goes, leaves none behind.
// Returns the descriptor and the device's path.
int attach_loop(const std::string& image, std::string& device)
{
    int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (file < 0 || control < 0) {
        fail("open " + std::string(file < 0 ? image : "/dev/loop-control"));
    }
    for (int attempt = 0; attempt < 64; ++attempt) {
        int n = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) {
            break;
        }
        std::string path = "/dev/loop" + std::to_string(n);
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        loop_config config{};
        config.fd = static_cast<uint32_t>(file);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
        if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            ::close(file);
            ::close(control);
            device = path;
            return fd;
        }
        int err = errno;
        ::close(fd);
        if (err != EBUSY) {  // taken by another process between the two requests
            errno = err;
            break;
        }
    }
    int err = errno;
    ::close(file);
    ::close(control);
    errno = err;
    fail("attach a loop device to " + image);
}

// A path as /proc/self/mountinfo writes it: space, tab, newline and
// backslash as octal escapes.
std::string unescaped(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        auto octal = [&field](size_t k) { return field[k] >= '0' && field[k] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

void Sandbox::tmpfs(std::string_view path, size_t bytes, mode_t mode)
{
    // What the directory already holds is carried over onto the new mount.
    std::string target = host(path);
    std::string aside = host("/.tmpfs-aside");
    std::error_code ec;
    bool carry = fs::is_directory(target, ec) && !fs::is_empty(target, ec);
    if (carry) {
        fs::remove_all(aside, ec);
        fs::rename(target, aside);
    }
    mkdir(path);
    char modeText[8];
    std::snprintf(modeText, sizeof modeText, "%04o", static_cast<unsigned>(mode & 07777));
    std::string opts = std::string("mode=") + modeText + ",size=" + std::to_string(bytes);
    check(::mount("sandbox-tmpfs", target.c_str(), "tmpfs", 0, opts.c_str()), "mount tmpfs " + target);
    if (carry) {
        fs::copy(aside, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove_all(aside);
    }
}

void Sandbox::blockDevice(std::string_view path, size_t bytes, const std::string& content)
{
    if (exists(path)) {
        return;
    }
    std::string image = host("/.images") + std::string(path);
    fs::create_directories(fs::path(image).parent_path());
    {
        std::ofstream made(image, std::ios::binary | std::ios::trunc);
    }
    fs::resize_file(image, bytes);
    std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-F"};
    if (!content.empty()) {
        mkfs.insert(mkfs.end(), {"-d", content});
    }
    mkfs.push_back(image);
    run_tool(mkfs);
    std::string loop;
    loops_.push_back(attach_loop(image, loop));
    loopOf_[std::string(path)] = loop;
    struct stat st {};
    check(::stat(loop.c_str(), &st), "stat " + loop);
    std::string node = host(path);
    fs::create_directories(fs::path(node).parent_path());
    ::unlink(node.c_str());
    check(::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev), "mknod " + node);
    allow_block_device(st.st_rdev);
}

void Sandbox::mountDevice(std::string_view device, std::string_view path)
{
    mkdir(path);
    // Its own loop device where it made one: the appliance's node could
    // have been replaced by anything.
    auto loop = loopOf_.find(std::string(device));
    std::string dev = loop != loopOf_.end() ? loop->second : resolved(device);
    std::string type = "ext4";
    // A run may have rewritten the superblock: it has no say past the disk
    // (a journal on another of the machine's, a panic at the first error),
    // as for a program's own mount.
    int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("open " + dev);
    }
    bool contained = ext_superblock_contained(fd);
    ::close(fd);
    if (!contained) {
        throw std::runtime_error("mount " + dev + ": its superblock asks for a journal on another device, or "
                                 "options of its own no mount of the appliance's may carry");
    }
    // What the appliance wrote there is looked at, never run or opened as
    // a device.
    check(::mount(dev.c_str(), resolved(path).c_str(), type.c_str(), MS_NODEV | MS_NOSUID | MS_NOEXEC, kExtErrors),
          "mount " + dev);
}

void Sandbox::unmount(std::string_view path)
{
    check(::umount2(resolved(path).c_str(), 0), "umount " + resolved(path));
}

bool Sandbox::mounted(std::string_view path) const
{
    std::vector<std::string> all = mountPoints();
    return std::find(all.begin(), all.end(), host(path)) != all.end();
}

namespace {

// The fields of a line of /proc/self/mountinfo the sandbox reads.
struct MountLine {
    std::string device;  // major:minor
    std::string root;
    std::string point;
    std::string type;
    std::string source;
};

std::vector<MountLine> mount_lines()
{
    std::vector<MountLine> out;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, word;
        MountLine m;
        fields >> id >> parent >> m.device >> m.root >> m.point;
        // Optional fields up to "-", then the type and the source.
        while (fields >> word && word != "-") {
        }
        fields >> m.type >> m.source;
        m.root = unescaped(m.root);
        m.point = unescaped(m.point);
        m.source = unescaped(m.source);
        out.push_back(std::move(m));
    }
    return out;
}

std::string device_numbers(dev_t d)
{
    return std::to_string(major(d)) + ":" + std::to_string(minor(d));
}

}  // namespace

std::vector<std::string> Sandbox::mountPoints() const
{
    std::vector<std::string> out;
    for (const MountLine& m : mount_lines()) {
        if (m.point.rfind(root_ + "/", 0) == 0) {
            out.push_back(m.point);
        }
    }
    return out;
}

std::vector<Sandbox::Mount> Sandbox::mountsSince(const std::vector<std::string>& before) const
{
    // Named by the device numbers the kernel shows: the source a mount
    // names can be any path that reached the device.
    std::map<std::string, std::string> devices;
    for (const auto& [device, loop] : loopOf_) {
        struct stat st {};
        if (::stat(loop.c_str(), &st) == 0) {
            devices[device_numbers(st.st_rdev)] = device;
        }
    }
    struct stat top {};
    if (::stat(root_.c_str(), &top) == 0) {
        devices[device_numbers(top.st_dev)] = "";
    }
    std::vector<Mount> out;
    for (const MountLine& m : mount_lines()) {
        if (m.point.rfind(root_ + "/", 0) != 0 || std::find(before.begin(), before.end(), m.point) != before.end() ||
            std::find(systemMounts_.begin(), systemMounts_.end(), m.point) != systemMounts_.end()) {
            continue;
        }
        auto named = devices.find(m.device);
        out.push_back(
            {m.point.substr(root_.size()), m.root, m.type, named != devices.end() ? named->second : m.source});
    }
    return out;
}

void Sandbox::unmountSince(const std::vector<std::string>& before)
{
    std::vector<Mount> made = mountsSince(before);
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        ::umount2((root_ + it->point).c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    }
}

void Sandbox::powerCut(const std::vector<std::string>& before)
{
    unmountSince(before);
    remove("/tmp/update.progress");
    remove("/tmp/update.message");
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(resolved("/run"), ec)) {
        if (e.path().filename().string().rfind("kestupdater.", 0) == 0) {
            fs::remove_all(e.path(), ec);
        }
    }
}

void Sandbox::bindReadOnly(const std::string& source, const std::string& target)
{
    check(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr), "bind " + source);
    check(::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
          "read-only " + target);
}

void Sandbox::mountSystem()
{
    if (systemMounted_) {
        return;
    }
    std::string lower = host("/.usr-overlay") + ":/usr";
    std::string opts = "lowerdir=" + lower;
    unsigned long usrFlags = MS_RDONLY;
    if (writableUsr_) {
        // What the test wrote under /usr so far becomes the writable layer.
        fs::rename(host("/usr"), host("/.usr-upper"));
        mkdir("/usr");
        mkdir("/.usr-work");
        opts += ",upperdir=" + host("/.usr-upper") + ",workdir=" + host("/.usr-work");
        usrFlags = 0;
    }
    check(::mount("sandbox-usr", host("/usr").c_str(), "overlay", usrFlags, opts.c_str()), "overlay /usr");
    for (const char* d : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        std::error_code ec;
        if (!fs::is_symlink(d, ec) && fs::is_directory(d, ec)) {
            bindReadOnly(d, host(d));
        }
    }
    // The machine's own device nodes: read-only binds, so that their modes,
    // owners and attributes stay the machine's (their devices still read
    // and write).
    for (const char* dev : {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/random", "/dev/full"}) {
        bindReadOnly(dev, host(dev));
    }
    // Processes only: the rest of a procfs is the machine's (its kernel's
    // settings, sysrq, the core pattern it runs on a crash). And only those
    // a program could trace: the appliance's own, never the rehearsal's
    // (contain_programs), whose environment and descriptors are the CI's.
    check(::mount("proc", host("/proc/.host").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  "subset=pid,hidepid=ptraceable"),
          "mount proc");
    systemMounted_ = true;
    systemMounts_ = mountPoints();
}

}  // namespace sandbox
