// kest-rehearse PATCH_DIR [--appliance FILE] [--power-cuts[=all]] [--faults]
//               [--jobs N] [--json FILE] [--updater PATH]
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "rehearse/rehearse.hpp"

int main(int argc, char** argv)
{
    rehearse::Options o;
    auto value = [&](int& i, const char* name) -> const char* {
        if (i + 1 >= argc) {
            std::cerr << "kest-rehearse: " << name << " needs a value\n" << rehearse::usage();
            std::exit(2);
        }
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::cout << rehearse::usage();
            return 0;
        }
        if (a == "--appliance") {
            o.appliance = value(i, "--appliance");
        } else if (a == "--power-cuts") {
            o.powerCuts = rehearse::Cuts::Distinct;
        } else if (a == "--power-cuts=all") {
            o.powerCuts = rehearse::Cuts::All;
        } else if (a == "--faults") {
            o.faults = true;
        } else if (a == "--jobs") {
            const char* v = value(i, "--jobs");
            char* end = nullptr;
            long n = std::strtol(v, &end, 10);
            if (*v == '\0' || *end != '\0' || n < 1 || n > 256) {
                std::cerr << "kest-rehearse: --jobs takes a number from 1 to 256, not \"" << v << "\"\n";
                return 2;
            }
            o.jobs = static_cast<int>(n);
        } else if (a == "--json") {
            o.json = value(i, "--json");
        } else if (a == "--updater") {
            o.updater = value(i, "--updater");
        } else if (!a.empty() && a[0] == '-') {
            std::cerr << "kest-rehearse: unknown option " << a << "\n" << rehearse::usage();
            return 2;
        } else if (o.patchDir.empty()) {
            o.patchDir = a;
        } else {
            std::cerr << "kest-rehearse: one patch directory only\n" << rehearse::usage();
            return 2;
        }
    }
    if (o.patchDir.empty()) {
        std::cerr << rehearse::usage();
        return 2;
    }
    return rehearse::rehearse(o);
}
