#include "judge/finding.hpp"

#include "contain/processes.hpp"

namespace sandbox::sweep {

Run ended(Result r)
{
    Run run;
    static_cast<Result&>(run) = std::move(r);
    run.lingering = left_running_reason(left_running());
    end_left_running();
    return run;
}

}  // namespace sandbox::sweep
