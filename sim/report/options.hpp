// What a rehearsal is asked to do: the options of kest-rehearse's command
// line, which the gate runs by and its reports record.
#pragma once

#include <optional>
#include <set>
#include <string>

namespace rehearse {

enum class Cuts { None, Distinct, All };

struct Options {
    std::string patchDir;
    std::string appliance;  // the description; "" for the MTD-only example
    bool faults = false;
    Cuts powerCuts = Cuts::None;
    int jobs = 0;           // 0: one per core
    std::string json;       // where the JSON report goes; "" for none
    std::string junit;      // where the JUnit report goes; "" for none
    std::string html;       // where the page goes; "" for none
    std::string updater;    // another updater to run on the patch's payload
    // A negative test: the clean run must be refused with this exit status.
    std::optional<int> expectRefused;
    // Exit statuses a run that completed the update may end with and pass.
    std::set<int> allowExits;
    std::string plant;      // a planted fault of the self-test (see plant/plant.hpp)
    int caseTimeout = 300;  // seconds a case (and each run in it) may take
    int budget = 0;         // seconds the whole rehearsal may take; 0: no bound
    int shard = 1;          // this rehearsal runs shard `shard` of `shards`
    int shards = 1;
    bool listCases = false;  // print the case list after the clean run, run none of it
};

}  // namespace rehearse
