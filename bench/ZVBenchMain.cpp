// The main of ZelvoBench, the program that holds every benchmark file
// without a main of its own (bench/CMakeLists: each file's code sits in
// namespace ZV_UNIT_ID, so the files compile in batches). A benchmark runs
// by name: ZelvoBench --benchmark_filter=BM_StorageWrite.
#include <benchmark/benchmark.h>

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
