// kest-rehearse PATCH_DIR [--appliance FILE] [--power-cuts[=all]] [--faults]
//               [--jobs N] [--json FILE] [--junit FILE] [--updater PATH]
//               [--expect-refused CODE] [--allow-exit CODE] [--plant FAULT]
//               [--case-timeout SECONDS] [--budget SECONDS] [--shard K/N]
//               [--list-cases] [--html FILE]
// kest-rehearse merge REPORT.json... [--json FILE] [--junit FILE] [--html FILE]
// kest-rehearse render REPORT.json --html FILE
// kest-rehearse --version | --help
// The manual page kest-rehearse.1 beside this file is the reference: an
// option added here is added there.
#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "gate/rehearse.hpp"
#include "report/report.hpp"
#include "report/version.hpp"

namespace {

const char* usage()
{
    return "usage: kest-rehearse PATCH_DIR [--appliance FILE] [--power-cuts[=all]] [--faults] [--jobs N]\n"
           "                     [--json FILE] [--junit FILE] [--updater PATH] [--expect-refused CODE]\n"
           "                     [--allow-exit CODE] [--plant FAULT] [--case-timeout SECONDS]\n"
           "                     [--budget SECONDS] [--shard K/N] [--list-cases] [--html FILE]\n"
           "       kest-rehearse merge REPORT.json... [--json FILE] [--junit FILE] [--html FILE]\n"
           "       kest-rehearse render REPORT.json --html FILE\n"
           "       kest-rehearse --version | --help\n"
           "Runs the patch's own updater on a simulated appliance as the upgrade front end runs it (the upgrade,\n"
           "then -a on the recover patch; on a cluster node also -p, -k pre and, after the reboot, -k post)\n"
           "and judges what each case left:\n"
           "  (always)            the clean run: it must complete\n"
           "  --faults            each flash request of the clean run failing in turn (and the two after it of\n"
           "                      its kind: the update tries three times)\n"
           "  --power-cuts        the run cut just before each kind of file-system change and flash request\n"
           "                      (the first and the last of each, a few between when many), then run again;\n"
           "                      every other cut also followed by a rerun that fails, then a clean run;\n"
           "                      and a double power cut: the reruns of 3 cuts inside the flash update cut in\n"
           "                      their turn, where they change each partition first and last, then a clean\n"
           "                      run (every other one a failing run, then a clean run);\n"
           "                      =all: before every single one, each also with a failing rerun, and those\n"
           "                      reruns cut before every request of their own that changes the flash\n"
           "  --appliance FILE    the appliance description (default: the MTD-only example,\n"
           "                      sim/gate/appliances/mtd.appliance)\n"
           "  --jobs N            cases run at once (default: one per core it may run on)\n"
           "  --json FILE         the report as JSON (sim/report/report.schema.json)\n"
           "  --junit FILE        the report as JUnit XML, one test case per case\n"
           "  --html FILE         the report as one self-contained page: the clean run's timeline, every case\n"
           "                      a mark where it cut or failed, each case opened from it (FILE#case=N)\n"
           "  --updater PATH      run this updater on the patch's payload instead of the patch's own\n"
           "  --expect-refused CODE  a negative test: the clean run must be refused with exit CODE\n"
           "  --allow-exit CODE   a run that completed the update may exit CODE (e.g. 23) and pass\n"
           "  --plant FAULT       self-test: plant a fault the rehearsal must report FAILED\n"
           "                      (--plant list names them)\n"
           "  --case-timeout SECONDS  a case, and each run in it, that takes longer is FAILED (default 300)\n"
           "  --budget SECONDS    the whole rehearsal's time: then the running cases are stopped and they and\n"
           "                      the rest reported not run (skipped); the rehearsal does not pass\n"
           "  --list-cases        run the clean run, then print the whole case list (index and name), run none\n"
           "  --shard K/N         run the Kth of N parts of the case list (the clean run in each), for N\n"
           "                      machines; merge their JSON reports into one with kest-rehearse merge\n"
           "The reports are rewritten as cases end (at most once a second), marked incomplete\n"
           "until the rehearsal ends. The case list and its names depend only on the patch and the options.\n"
           "Each case builds a fresh appliance. Outcomes: completed, completed with a non-zero exit (FAILED\n"
           "unless allowed), refused before any change, restored, or FAILED with the reason. Exit status 0\n"
           "when every case ran and passed, 1 when not, 2 for bad input, 130 when interrupted; merge: 0 when the\n"
           "merged reports passed, 1 when not, 2 when they are not the shards of one rehearsal; render: 0, or 2\n"
           "when the report cannot be read or the page written.\n"
           "The manual: man kest-rehearse.\n";
}

int usage_error(const std::string& what)
{
    std::cerr << "kest-rehearse: " << what << "\n" << usage();
    return 2;
}

// A whole decimal number within [min, max].
bool number(const char* text, long min, long max, long& out)
{
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || n < min || n > max) {
        return false;
    }
    out = n;
    return true;
}

// "K/N" with 1 <= K <= N <= 1000.
bool shard_of(const char* text, int& k, int& n)
{
    const char* slash = std::strchr(text, '/');
    long a = 0;
    long b = 0;
    if (slash == nullptr || !number(std::string(text, slash).c_str(), 1, 1000, a) || !number(slash + 1, 1, 1000, b) ||
        a > b) {
        return false;
    }
    k = static_cast<int>(a);
    n = static_cast<int>(b);
    return true;
}

// The reports a subcommand writes, from its words after the subcommand:
// --json, --junit and --html (each FILE, or =FILE), the rest its inputs.
// "" when they are as they should be, else what is wrong.
std::string report_options(int argc, char** argv, const char* of, std::string& json, std::string& junit,
                           std::string& html, std::vector<std::string>& inputs)
{
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        std::string* to = nullptr;
        for (auto [name, where] : {std::pair{"--json", &json}, std::pair{"--junit", &junit}, std::pair{"--html", &html}}) {
            std::string n = name;
            if (a == n) {
                if (i + 1 >= argc) {
                    return a + " needs a value";
                }
                to = where;
                *to = argv[++i];
            } else if (a.rfind(n + "=", 0) == 0) {
                to = where;
                *to = a.substr(n.size() + 1);
            }
        }
        if (to != nullptr) {
            continue;
        }
        if (a.rfind("-", 0) == 0) {
            return "unknown option " + a + " of " + of;
        }
        inputs.push_back(a);
    }
    return {};
}

int merge_main(int argc, char** argv)
{
    std::string json;
    std::string junit;
    std::string html;
    std::vector<std::string> inputs;
    if (std::string wrong = report_options(argc, argv, "merge", json, junit, html, inputs); !wrong.empty()) {
        return usage_error(wrong);
    }
    if (inputs.empty()) {
        return usage_error("merge needs the JSON reports of the shards");
    }
    return rehearse::merge(inputs, json, junit, html);
}

int render_main(int argc, char** argv)
{
    std::string json;
    std::string junit;
    std::string html;
    std::vector<std::string> inputs;
    if (std::string wrong = report_options(argc, argv, "render", json, junit, html, inputs); !wrong.empty()) {
        return usage_error(wrong);
    }
    if (inputs.size() != 1 || html.empty() || !json.empty() || !junit.empty()) {
        return usage_error("render takes one JSON report and --html FILE");
    }
    return rehearse::render(inputs[0], html);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "merge") == 0) {
        return merge_main(argc, argv);
    }
    if (argc >= 2 && std::strcmp(argv[1], "render") == 0) {
        return render_main(argc, argv);
    }
    enum : int {
        kJson = 256,
        kJunit,
        kUpdater,
        kExpectRefused,
        kAllowExit,
        kPlant,
        kAppliance,
        kPowerCuts,
        kFaults,
        kCaseTimeout,
        kBudget,
        kShard,
        kListCases,
        kHtml,
        kVersion,
    };
    const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {"appliance", required_argument, nullptr, kAppliance},
        {"power-cuts", optional_argument, nullptr, kPowerCuts},
        {"faults", no_argument, nullptr, kFaults},
        {"jobs", required_argument, nullptr, 'j'},
        {"json", required_argument, nullptr, kJson},
        {"junit", required_argument, nullptr, kJunit},
        {"html", required_argument, nullptr, kHtml},
        {"updater", required_argument, nullptr, kUpdater},
        {"expect-refused", required_argument, nullptr, kExpectRefused},
        {"allow-exit", required_argument, nullptr, kAllowExit},
        {"plant", required_argument, nullptr, kPlant},
        {"case-timeout", required_argument, nullptr, kCaseTimeout},
        {"budget", required_argument, nullptr, kBudget},
        {"shard", required_argument, nullptr, kShard},
        {"list-cases", no_argument, nullptr, kListCases},
        {nullptr, 0, nullptr, 0},
    };
    rehearse::Options o;
    opterr = 0;
    for (;;) {
        int index = 0;
        int c = ::getopt_long(argc, argv, ":hj:", longOptions, &index);
        if (c == -1) {
            break;
        }
        long n = 0;
        switch (c) {
        case 'h':
            std::cout << usage();
            return 0;
        case kVersion:
            std::cout << "kest-rehearse " << rehearse::kToolVersion << " (commit " << rehearse::kToolCommit << ")\n";
            return 0;
        case kAppliance:
            o.appliance = optarg;
            break;
        case kPowerCuts:
            if (optarg == nullptr) {
                o.powerCuts = rehearse::Cuts::Distinct;
            } else if (std::strcmp(optarg, "all") == 0) {
                o.powerCuts = rehearse::Cuts::All;
            } else {
                return usage_error(std::string("--power-cuts takes nothing or =all, not \"") + optarg + "\"");
            }
            break;
        case kFaults:
            o.faults = true;
            break;
        case 'j':
            if (!number(optarg, 1, 256, n)) {
                return usage_error(std::string("--jobs takes a number from 1 to 256, not \"") + optarg + "\"");
            }
            o.jobs = static_cast<int>(n);
            break;
        case kJson:
            o.json = optarg;
            break;
        case kJunit:
            o.junit = optarg;
            break;
        case kHtml:
            o.html = optarg;
            break;
        case kUpdater:
            o.updater = optarg;
            break;
        case kExpectRefused:
            if (!number(optarg, 1, 255, n)) {
                return usage_error(std::string("--expect-refused takes an exit status from 1 to 255, not \"") +
                                   optarg + "\"");
            }
            o.expectRefused = static_cast<int>(n);
            break;
        case kAllowExit:
            if (!number(optarg, 1, 255, n)) {
                return usage_error(std::string("--allow-exit takes an exit status from 1 to 255, not \"") + optarg +
                                   "\"");
            }
            o.allowExits.insert(static_cast<int>(n));
            break;
        case kPlant:
            o.plant = optarg;
            break;
        case kCaseTimeout:
            if (!number(optarg, 1, 86400, n)) {
                return usage_error(std::string("--case-timeout takes seconds from 1 to 86400, not \"") + optarg +
                                   "\"");
            }
            o.caseTimeout = static_cast<int>(n);
            break;
        case kBudget:
            if (!number(optarg, 1, 604800, n)) {
                return usage_error(std::string("--budget takes seconds from 1 to 604800, not \"") + optarg + "\"");
            }
            o.budget = static_cast<int>(n);
            break;
        case kListCases:
            o.listCases = true;
            break;
        case kShard:
            if (!shard_of(optarg, o.shard, o.shards)) {
                return usage_error(std::string("--shard takes K/N with 1 <= K <= N <= 1000, not \"") + optarg + "\"");
            }
            break;
        case ':':
            return usage_error(std::string(argv[optind - 1]) + " needs a value");
        default:
            return usage_error(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (o.plant == "list") {
        return rehearse::rehearse(o);
    }
    if (optind >= argc) {
        return usage_error("no patch directory");
    }
    o.patchDir = argv[optind++];
    if (optind < argc) {
        return usage_error("one patch directory only");
    }
    return rehearse::rehearse(o);
}
