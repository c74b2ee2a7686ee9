// KLIBCFileGetKeyValue on a 200-line file against the floor: one plain read
// of the same file and a scan for the key's line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <klib/file.h>

namespace {

// Measures fetching one key from a small configuration file with klib against a single read and a
// substring search. Both benchmarks use one temporary file, created on first use and deleted with
// its directory at exit.
struct ConfFile {
    std::string path;
    ConfFile()
    {
        std::string tmpl = "/tmp/kest-bench.XXXXXX";
        path = std::string(::mkdtemp(tmpl.data())) + "/kestinfo.conf";
        std::ofstream out(path);
        for (int i = 0; i < 199; ++i) {
            out << "setting_" << i << "=\"value number " << i << "\"\n";
        }
        // The wanted key is the last of 200 lines, so a search from the top passes all 199 others
        // first.
        out << "unique=\"kestrel_arm64_ks918\"\n";
    }
    ~ConfFile() { std::system(("rm -rf " + path.substr(0, path.rfind('/'))).c_str()); }
};

const ConfFile& conf()
{
    static ConfFile c;
    return c;
}

void BM_GetKeyValue(benchmark::State& state)
{
    char buf[129];
    for (auto _ : state) {
        int n = KLIBCFileGetKeyValue(conf().path.c_str(), "unique", buf, sizeof buf, 0);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_GetKeyValue);

void BM_PlainReadAndScan(benchmark::State& state)
{
    // The file comes to 5,978 bytes, so one read takes it whole and leaves room for the
    // terminator.
    char file[16384];
    for (auto _ : state) {
        int fd = ::open(conf().path.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n = ::read(fd, file, sizeof file - 1);
        ::close(fd);
        file[n] = '\0';
        // The leading newline ties the match to the start of a line; it works because the key is
        // not on the first line.
        const char* line = std::strstr(file, "\nunique=");
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_PlainReadAndScan);

}  // namespace
