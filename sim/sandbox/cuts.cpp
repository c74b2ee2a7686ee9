// The power-cut library of an appliance: installed in its own
// /etc/ld.so.preload, and told what to record, where to cut or fail a run,
// and when the process table runs full; and the shims preloaded ahead of
// it.
#include "sandbox/sandbox.hpp"

#include <string>

#include "format/cut_plan.hpp"
#include "format/state.hpp"
#include "sandbox/internal.hpp"

namespace state = kestsim::state;

namespace sandbox {

using namespace detail;

void Sandbox::powerCuts()
{
    installLibrary("libkestcut.so", &SimLibraries::cut);
    write("/etc/ld.so.preload", "/usr/lib/kest-sim/$PLATFORM/libkestcut.so\n");
    mkdir(state::kCutDir);
    cutOff();
}

void Sandbox::preload(const std::string& name, const std::map<std::string, std::string>& byPlatform)
{
    for (const auto& [platform, library] : byPlatform) {
        installTool("/usr/lib/kest-sim/" + platform + "/" + name, library);
    }
    write("/etc/ld.so.preload", "/usr/lib/kest-sim/$PLATFORM/" + name + "\n" + read("/etc/ld.so.preload"));
}

void Sandbox::cutPlan(const kestsim::CutPlan& plan)
{
    write(state::kCutPlan, kestsim::cut_plan_text(plan));
    // The flash simulation is told apart, in its own file.
    write(state::kCallsWrites, plan.mode == kestsim::CutPlan::Mode::Record ? "1\n" : "");
    if (plan.mode == kestsim::CutPlan::Mode::Kill || plan.mode == kestsim::CutPlan::Mode::Fail) {
        write(state::kCutCount, "0");
    }
    if (plan.mode != kestsim::CutPlan::Mode::Off) {
        write(state::kCutLog, "");
    }
}

void Sandbox::cutRecord()
{
    cutPlan({kestsim::CutPlan::Mode::Record});
    write(state::kCalls, "");
}

void Sandbox::cutAt(const std::string& op, long nth, const std::string& key)
{
    cutPlan({kestsim::CutPlan::Mode::Kill, op, nth, key});
}

void Sandbox::failAt(const std::string& op, long nth, const std::string& key)
{
    cutPlan({kestsim::CutPlan::Mode::Fail, op, nth, key});
}

void Sandbox::cutOff()
{
    cutPlan({});
}

std::string Sandbox::cutLog() const
{
    return read(state::kCutLog);
}

void Sandbox::processLimit(const std::string& record, std::chrono::milliseconds hold)
{
    if (!exists("/etc/ld.so.preload")) {
        powerCuts();
    }
    remove(state::kNprocSeen);
    remove(state::kNprocFull);
    write(state::kNproc, kestsim::table_plan_text(record, static_cast<long>(hold.count())));
}

}  // namespace sandbox
