#include "judge/finding.hpp"

#include "base/text.hpp"
#include "contain/processes.hpp"

namespace sandbox::sweep {

namespace {

// "/tmpRoot (ext4 of /dev/md0)", "/etc/kestinfo.conf (a bind mount of
// /tmp/kestinfo.conf.orig)", "/mnt (a bind mount of /boot on /dev/sda4)".
std::string mount_words(const Sandbox::Mount& m)
{
    if (m.root != "/" || m.device.empty()) {
        return m.point + " (a bind mount of " + m.root + (m.device.empty() ? "" : " on " + m.device) + ")";
    }
    return m.point + " (" + m.type + " of " + m.device + ")";
}

}  // namespace

Run run_ended(Sandbox& sb, const std::vector<std::string>& argv, const RunOptions& opts)
{
    std::vector<std::string> before = sb.mountPoints();
    Run run;
    static_cast<Result&>(run) = sb.run(argv, opts);
    run.lingering = left_running_reason(left_running());
    end_left_running();
    std::vector<std::string> left;
    for (const Sandbox::Mount& m : sb.mountsSince(before)) {
        left.push_back(mount_words(m));
    }
    if (!left.empty()) {
        run.mounted = "the run left " + kestsim::join_list(left) + " mounted";
        sb.unmountSince(before);
    }
    return run;
}

}  // namespace sandbox::sweep
