// How long the free-name search of a download takes when the name is taken
// many times over: `download_name [collisions] [runs]` makes that many files
// "report.pdf", "report (1).pdf", … in a scratch folder and times
// unique_download_path, which must try every one of them.

#include "download/downloads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    int collisions = argc > 1 ? std::atoi(argv[1]) : 10000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    fs::path folder =
        fs::temp_directory_path() / ("tovra-download-bench-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder / "report.pdf") << "";
    for (int n = 1; n < collisions; ++n)
        std::ofstream(folder / ("report (" + std::to_string(n) + ").pdf")) << "";

    double best = 1e9;
    double total = 0;
    fs::path found;
    for (int run = 0; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        found = tovra::download::unique_download_path(folder, "report.pdf");
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        best = std::min(best, ms);
        total += ms;
    }
    std::printf("%d collisions: best %.2f ms, mean %.2f ms over %d runs (found %s)\n", collisions,
                best, total / runs, runs, found.filename().c_str());
    fs::remove_all(folder);
    return 0;
}
