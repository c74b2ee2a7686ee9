// KLIBCSzHash lookups and KLIBCSzList push and sort against the standard
// containers on the same 10,000 strings.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <klib/list.h>

namespace {

// Compares klib's string hash and string list with std::unordered_map and std::vector, all fed
// from one shared set of strings that is built once and never changed. The lookup benchmarks fill
// their table before the timed loop and then look up keys that are all present, so misses are not
// measured. The sort benchmarks build a new container in each iteration, so allocation, pushes,
// sorting and release all count.
const std::vector<std::string>& words()
{
    static const std::vector<std::string> w = [] {
        std::mt19937 rng(42);
        std::vector<std::string> v;
        for (int i = 0; i < 10000; ++i) {
            // The index suffix keeps the strings distinct even if the generator repeats a number,
            // and the fixed seed gives every run the same set.
            std::string s = "share_" + std::to_string(rng()) + "_" + std::to_string(i);
            v.push_back(s);
        }
        return v;
    }();
    return w;
}

void BM_SzHashLookup(benchmark::State& state)
{
    KLIBCSzHash* h = KLIBCSzHashAlloc(0);
    for (const std::string& w : words()) {
        KLIBCSzHashSetValue(&h, w.c_str(), "value");
    }
    for (auto _ : state) {
        for (const std::string& w : words()) {
            benchmark::DoNotOptimize(KLIBCSzHashGetValue(h, w.c_str()));
        }
    }
    // One iteration looks up all 10,000 words, so the reported rate is per lookup and not per
    // pass.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(words().size()));
    KLIBCSzHashFree(h);
}
BENCHMARK(BM_SzHashLookup);

void BM_UnorderedMapLookup(benchmark::State& state)
{
    std::unordered_map<std::string, std::string> m;
    for (const std::string& w : words()) {
        m.emplace(w, "value");
    }
    for (auto _ : state) {
        for (const std::string& w : words()) {
            benchmark::DoNotOptimize(m.find(w));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(words().size()));
}
BENCHMARK(BM_UnorderedMapLookup);

void BM_SzListPushSort(benchmark::State& state)
{
    for (auto _ : state) {
        // Allocated inside the loop so that each sort starts from the unsorted order; a list kept
        // between iterations would already be sorted.
        KLIBCSzList* l = KLIBCSzListAlloc(0);
        for (const std::string& w : words()) {
            KLIBCSzListPush(&l, w.c_str());
        }
        KLIBCSzListSort(l, KLIB_LIST_SORT_BYTES);
        benchmark::DoNotOptimize(l);
        KLIBCSzListFree(l);
    }
}
BENCHMARK(BM_SzListPushSort);

void BM_VectorPushSort(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<std::string> v;
        for (const std::string& w : words()) {
            v.push_back(w);
        }
        std::sort(v.begin(), v.end());
        benchmark::DoNotOptimize(v.data());
    }
}
BENCHMARK(BM_VectorPushSort);

}  // namespace
