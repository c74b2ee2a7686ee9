// A rehearsal's cases and verdict as the reports tell them.
#include "report/internal.hpp"

namespace rehearse {

namespace detail {

std::map<std::string, int> tally(const Report& r)
{
    std::map<std::string, int> t;
    for (const Case& c : *r.cases) {
        if (c.done) {
            ++t[c.outcome.passes() ? sw::verdict_id(c.outcome.verdict) : "failed"];
        } else if (!c.skipped.empty()) {
            ++t["skipped"];
        }
    }
    return t;
}

size_t cases_run(const Report& r)
{
    size_t n = 0;
    for (const Case& c : *r.cases) {
        n += c.done ? 1 : 0;
    }
    return n;
}

}  // namespace detail

std::string Case::label() const
{
    if (!point) {
        return kind;
    }
    return (kind == "flash-fault" ? "fault " : "power cut ") + point->label() +
           (second ? ", then rerun cut " + second->label() : "") + (failingRerun ? ", failing rerun" : "");
}

bool Report::passed() const
{
    if (interrupted || ref == nullptr || cases == nullptr) {
        return false;
    }
    for (const Case& c : *cases) {
        if (!c.done || !c.outcome.passes()) {
            return false;
        }
    }
    return true;
}

}  // namespace rehearse
