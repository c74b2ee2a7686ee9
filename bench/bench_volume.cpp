// Parsing a 200-volume table.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <klib/volume.h>

#include "volume/volume_internal.hpp"

namespace {

// Times reading a generated volume table through a location filter, including the release of the
// resulting list. The table is written once, on the first call, and later calls return the same
// path.
std::string table_file()
{
    static const std::string path = [] {
        std::string tmpl = "/tmp/kest-bench-vol.XXXXXX";
        std::string dir = ::mkdtemp(tmpl.data());
        std::string p = dir + "/volumetab";
        std::ofstream out(p);
        for (int i = 1; i <= 200; ++i) {
            // Even numbers are internal and odd ones are on an expansion unit, so the location
            // filter meets 100 rows of each kind.
            out << "/dev/vg" << i << "/volume_" << i << " /volume" << i << " normal none "
                << (i % 2 == 0 ? "loc-internal" : "loc-eunit") << " cnr-internal\n";
        }
        std::atexit([] { std::system("rm -rf /tmp/kest-bench-vol.*"); });
        return p;
    }();
    return path;
}

void BM_VolumeTable200(benchmark::State& state)
{
    std::string path = table_file();
    int mask = KLIB_VOL_LOC_INTERNAL_MASK;
    // The filter holds a pointer to mask, so mask must outlive every call that uses the filter.
    VOLUME_TABLE_FILTER filter{KLIBCVolumeLocationFilter, &mask};
    for (auto _ : state) {
        VOLUME_TABLE_ENTRY* list = nullptr;
        klib::volume::table_enum(path.c_str(), &list, &filter);
        benchmark::DoNotOptimize(list);
        KLIBCVolumeTableFree(list);
    }
}
BENCHMARK(BM_VolumeTable200)->Unit(benchmark::kMicrosecond);

}  // namespace
