#pragma once

// What goes with a destroyed transfer. Two named members rather than two bool
// arguments: a swapped pair would delete every downloaded file when only the
// fast-resume record was meant to go.
struct ZVDestroyFlags {
    ZVDestroyFlags() : deleteFiles(false), deleteFastResume(false) {}

    // The transfer's data files (finished and ".downloading" ones).
    bool deleteFiles;
    // The ".dat" fast-resume record and the ".lyt" layout file.
    bool deleteFastResume;
};
