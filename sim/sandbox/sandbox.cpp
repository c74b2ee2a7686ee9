// A sandbox's life: its root made and taken down, the test process's own
// mount namespace, and what a run's result says.
#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "sandbox/internal.hpp"

#ifndef KEST_TARGET_TOOLS
#define KEST_TARGET_TOOLS ""
#endif

namespace fs = std::filesystem;

namespace sandbox {

namespace detail {

// Reads errno, so it has to follow the failed call directly; attach_loop() saves and restores
// errno around its closes for this reason.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// For calls that return 0 on success and set errno; any other return value throws.
void check(int rc, const std::string& what)
{
    if (rc != 0) {
        fail(what);
    }
}

}  // namespace detail

using namespace detail;

void enter_private_namespace()
{
    if (::unshare(CLONE_NEWNS) != 0) {
        fail("unshare(CLONE_NEWNS) (the sandbox needs root)");
    }
    // A new mount namespace takes over the propagation of the old one, so where / is shared the
    // sandbox's mounts would still show up on the machine. Making the whole tree private stops
    // that.
    check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");
}

// Looks in each message by itself, so text that spans two messages is not found.
bool Result::logged(std::string_view needle) const
{
    for (const LogLine& l : syslog) {
        if (l.text.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string Result::syslogText() const
{
    std::string all;
    for (const LogLine& l : syslog) {
        all += l.text;
        all += '\n';
    }
    return all;
}

Sandbox::Sandbox(size_t rootBytes)
{
    const char* base = std::getenv("KEST_SANDBOX_DIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/kest-sandbox.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        fail("mkdtemp");
    }
    root_ = tmpl;
    std::string rootOpts = "mode=0755,size=" + std::to_string(rootBytes);
    check(::mount("sandbox", root_.c_str(), "tmpfs", 0, rootOpts.c_str()), "mount sandbox root");
    rootFd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    check(rootFd_ >= 0 ? 0 : -1, "open " + root_);

    for (const char* d : {"/etc", "/etc.defaults", "/run", "/var/log", "/dev", "/proc", "/proc/.host",
                          "/proc/sys/kernel", "/usr", "/.usr-overlay", "/fake", "/fake/fail", "/fake/hang"}) {
        mkdir(d);
    }
    mkdir("/tmp", 01777);
    ::chmod(host("/tmp").c_str(), 01777);
    // Merged-/usr hosts have /bin, /lib... as links into /usr; mirror that.
    for (const char* d : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        std::error_code ec;
        if (fs::is_symlink(d, ec)) {
            symlink(fs::read_symlink(d).string(), d);
        } else if (fs::is_directory(d, ec)) {
            mkdir(d);
        }
    }
    for (const char* dev : {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/random", "/dev/full"}) {
        write(dev, "");
    }
    symlink(".host/self", "/proc/self");
    symlink(".host/thread-self", "/proc/thread-self");
    write(kToolLog, "");
    if (const ApplianceBuild& build = appliance_build(); build.foreign) {
        foreign(*build.foreign, "");
    }
    installTargetTools(KEST_TARGET_TOOLS);
}

void Sandbox::installTargetTools(const std::string& dir)
{
    // Under emulation the updater is a foreign-architecture program, and so
    // is the flash simulation it preloads: a host program it starts (dd on
    // /dev/mtdN) cannot load that library and would reach the bare device
    // file. The target's own builds of those programs stand in for the
    // host's, as they do on the appliance. The merged /bin is /usr/bin.
    if (dir.empty()) {
        return;
    }
    std::error_code ec;
    // With an error code the iterator does not throw when the directory cannot be opened: it
    // equals the end, the loop is skipped, and the check after it reports the error.
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        installTool("/usr/bin/" + e.path().filename().string(), e.path().string());
    }
    if (ec) {
        throw std::runtime_error("target tools in " + std::string(dir) + ": " + ec.message());
    }
}

Sandbox::~Sandbox()
{
    ::close(rootFd_);
    ::umount2(root_.c_str(), MNT_DETACH);
    // The loop devices detach themselves once the last of these and of
    // the mounts on them is gone.
    for (int fd : loops_) {
        ::close(fd);
    }
    ::rmdir(root_.c_str());
}

}  // namespace sandbox
