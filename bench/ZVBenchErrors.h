#pragma once

// For the benchmarks with a main of their own: runs them with the console's
// report and counts the runs that stopped with an error (SkipWithError),
// which libbenchmark 1.7 does not turn into an exit status.

#include <unistd.h>

#include <vector>

#include <benchmark/benchmark.h>

class ZVBenchErrorCounter : public benchmark::ConsoleReporter {
public:
    // In colour only on a terminal, as the library's own report.
    ZVBenchErrorCounter() : benchmark::ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.error_occurred)
                ++errors;
        benchmark::ConsoleReporter::ReportRuns(runs);
    }

    int errors = 0;
};

// The number of runs that failed; 0 when all went through.
inline int zvRunBenchmarks()
{
    ZVBenchErrorCounter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return reporter.errors;
}
