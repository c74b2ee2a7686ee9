// KLIBCCksumCheckDir over a directory of 1,000 files and over one 512 MiB
// file, against one CRC-32 pass over the same bytes with zlib.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <klib/cksum.h>

#include "bench_iterations.hpp"
#include "cksum/cksum_internal.hpp"

namespace {

// Times klib's directory check and a bare zlib CRC-32 pass over the same generated files. The
// fixture writes the data files and a matching checksum list into a fresh temporary directory, and
// removes that directory when it is destroyed. The two accessors each build one fixture on first
// use and keep it until exit, so a check and its CRC counterpart read identical bytes, and the
// building stays outside the timed loops.
struct Dir {
    std::string path;
    std::vector<std::string> files;
    Dir(int count, size_t bytes)
    {
        std::string tmpl = "/tmp/kest-bench-cksum.XXXXXX";
        path = ::mkdtemp(tmpl.data());
        std::ofstream list(path + "/checksum.kest");
        std::string data(bytes, '\0');
        for (size_t i = 0; i < bytes; ++i) {
            // Spreads the index into varied bytes: i = 0 gives 0, and i = 1 gives 2654435761 >> 13
            // = 324027, whose low byte is 187.
            data[i] = static_cast<char>((i * 2654435761U) >> 13);
        }
        for (int i = 0; i < count; ++i) {
            std::string name = "file" + std::to_string(i);
            // Only the first byte differs between files, and it wraps at 256, so file0 and file256
            // have equal contents.
            data[0] = static_cast<char>(i);
            // The temporary stream closes at the end of this statement, so the data is written out
            // before the sampling below opens the file by name.
            std::ofstream(path + "/" + name, std::ios::binary) << data;
            files.push_back(path + "/" + name);
            uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
            int64_t offset = -1;
            int64_t sum = 0;
            int64_t size = 0;
            KLIBCCksumSample(files.back().c_str(), &offset, &sum, &size);
            list << crc << ' ' << size << ' ' << name << ' ' << offset + size << ' ' << sum << '\n';
        }
    }
    ~Dir() { std::filesystem::remove_all(path); }
};

void check(benchmark::State& state, const Dir& d)
{
    std::string tmp = d.path + "/.cksum.tmp";
    for (auto _ : state) {
        uint32_t rc = klib::cksum::check_dir(d.path.c_str(), {tmp.c_str(), KEST_CKSUM_BINARY});
        if (rc != 0) {
            state.SkipWithError("verification failed");
            return;
        }
    }
}

void crc_pass(benchmark::State& state, const Dir& d)
{
    std::vector<unsigned char> buf(1 << 20);
    for (auto _ : state) {
        for (const std::string& f : d.files) {
            int fd = ::open(f.c_str(), O_RDONLY);
            uLong crc = crc32(0L, Z_NULL, 0);
            ssize_t n;
            // The running CRC is carried from one 1 MiB piece to the next, which gives the same
            // value as a single call over the whole file.
            while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
                crc = crc32(crc, buf.data(), static_cast<uInt>(n));
            }
            ::close(fd);
            benchmark::DoNotOptimize(crc);
        }
    }
}

const Dir& many()
{
    static Dir d(1000, 4096);
    return d;
}

const Dir& big()
{
    static Dir d(1, size_t{512} << 20);
    return d;
}

void BM_CheckDir1000Files(benchmark::State& s) { check(s, many()); }
void BM_Crc1000Files(benchmark::State& s) { crc_pass(s, many()); }
void BM_CheckDir512MiB(benchmark::State& s) { check(s, big()); }
void BM_Crc512MiB(benchmark::State& s) { crc_pass(s, big()); }

BENCHMARK(BM_CheckDir1000Files)->Unit(benchmark::kMillisecond)->Iterations(bench_iterations(3));
BENCHMARK(BM_Crc1000Files)->Unit(benchmark::kMillisecond)->Iterations(bench_iterations(3));
BENCHMARK(BM_CheckDir512MiB)->Unit(benchmark::kMillisecond)->Iterations(bench_iterations(3));
BENCHMARK(BM_Crc512MiB)->Unit(benchmark::kMillisecond)->Iterations(bench_iterations(3));

}  // namespace
