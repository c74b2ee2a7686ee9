// The appliance's tools: fake ones (shell scripts that record their calls
// and fail or hang on demand), host programs installed over /usr, the
// updater under test, and the checksum lists the patch build makes; and
// the host tools the sandbox runs for itself.
#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <klib/cksum.h>

#include "sandbox/internal.hpp"

namespace fs = std::filesystem;

namespace sandbox {

namespace detail {

void run_tool(const std::vector<std::string>& argv, const std::string& out)
{
    std::vector<char*> cargv;
    for (const std::string& a : argv) {
        cargv.push_back(const_cast<char*>(a.c_str()));
    }
    cargv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (out.empty() && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        fail("pipe for " + argv[0]);
    }
    int outFd = out.empty() ? pipeFds[1] : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outFd < 0) {
        fail("open " + out);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.empty() ? outFd : STDERR_FILENO, STDERR_FILENO);
    // Found by this process's PATH, started with none of its environment
    // (the CI's): the tools run in the case's PID namespace, where the
    // appliance's programs could read it.
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char lang[] = "LANG=C";
    char* env[] = {path, lang, nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outFd);
    std::string said;
    if (out.empty()) {
        char buf[256];
        for (;;) {
            ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
            if (n > 0) {
                said.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        ::close(pipeFds[0]);
    }
    int status = -1;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string cmd;
        for (const std::string& a : argv) {
            cmd += (cmd.empty() ? "" : " ") + a;
        }
        throw std::runtime_error("command failed: " + cmd + "\n" + said);
    }
}

}  // namespace detail

using namespace detail;

std::string Sandbox::installUpdater(std::string_view dir)
{
    std::string target = std::string(dir) + "/updater";
    write(target, slurp(appliance_build().updater), 0755);
    return target;
}

void Sandbox::fakeTool(std::string_view path, std::string_view body)
{
    std::string p(path);
    // Tools under /usr (and the merged /bin, /sbin) go into the overlay.
    std::string overlay = p;
    for (const char* d : {"/bin/", "/sbin/"}) {
        std::error_code ec;
        if (p.rfind(d, 0) == 0 && fs::is_symlink(std::string(d).substr(0, std::strlen(d) - 1), ec)) {
            overlay = "/usr" + p;
        }
    }
    if (overlay.rfind("/usr/", 0) == 0) {
        overlay = "/.usr-overlay" + overlay.substr(4);
    }
    std::string name = fs::path(p).filename().string();
    // The tool's own path may hold anything: it goes into the script quoted.
    std::string quoted = "'";
    for (char c : p) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    quoted += "'";
    std::ostringstream script;
    script << "#!/bin/sh\n"
           << "printf '%s %s\\n' " << quoted << " \"$*\" >> " << kToolLog << "\n"
           << "if [ -e " << kToolControl << "/hang/" << name << " ]; then sleep 3600; fi\n"
           << "if [ -e " << kToolControl << "/fail/" << name << " ]; then exit \"$(cat " << kToolControl
           << "/fail/" << name << ")\"; fi\n"
           << body << "\n";
    write(overlay, script.str(), 0755);
}

void Sandbox::failTool(std::string_view name, int exitCode)
{
    write(std::string(kToolControl) + "/fail/" + std::string(name), std::to_string(exitCode) + "\n");
}

void Sandbox::hangTool(std::string_view name)
{
    write(std::string(kToolControl) + "/hang/" + std::string(name), "");
}

void Sandbox::installTool(std::string_view path, const std::string& hostBinary)
{
    std::string p(path);
    write("/.usr-overlay" + p.substr(4), slurp(hostBinary), 0755);
}

std::string checksumLine(const std::string& hostPath, const std::string& name)
{
    std::string bytes = slurp(hostPath);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    // A fixed sample offset (a third into the file) rather than a random
    // one: the same files always give the same list, so that two
    // appliances built alike are alike byte for byte.
    auto length = static_cast<int64_t>(bytes.size());
    int64_t offset = length + length / 3;
    int64_t sum = 0;
    int64_t size = 0;
    if (KLIBCCksumSample(hostPath.c_str(), &offset, &sum, &size) != 0) {
        throw std::runtime_error("sample of " + hostPath);
    }
    return std::to_string(crc) + " " + std::to_string(bytes.size()) + " " + name + " " + std::to_string(offset + size) +
           " " + std::to_string(sum) + "\n";
}

void Sandbox::checksumList(std::string_view dir, const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) {
        text += checksumLine(host(std::string(dir) + "/" + name), name);
    }
    write(std::string(dir) + "/checksum.kest", text);
}

}  // namespace sandbox
