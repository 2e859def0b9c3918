// Verification of an update package against `minisign -V` on the same file
// and signatures: wall time and peak resident memory of each, both
// algorithms, at the given size and at a quarter of it (so that memory that
// grows with the package shows).
//
//   update_verify [megabytes] [runs] [folder]
//
// Each verification runs in a child process of its own; its peak resident
// memory is the child's, as wait4 reports it. The package is read once
// before the runs so that every run finds it in the page cache.

#include "update/minisign.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using tovra::update::parse_public_key_file;
using tovra::update::parse_signature_file;
using tovra::update::verify_file;

namespace {

// Serves both as one measurement and as the running best of several. A run counts as failed until
// its child is known to have exited with 0.
struct Run {
    double seconds = 0;
    long peak_kib = 0;
    bool ok = false;
};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives the program's exit status, 127 when it could not be started, or -1 when a signal ended it,
// so callers need only compare with 0.
int run_quietly(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer. The other pointers borrow
        // from argv, which outlives the call.
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and the flushing of stdio
        // buffers copied from the parent, so pending output is not printed twice.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `child` in a forked process and measures it.
template <typename Child> Run measure(Child child) {
    // The clock starts before the fork, so the time covers creating the child, its work and its
    // exit.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0)
        _exit(child());
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, while RUSAGE_CHILDREN would give the largest of
    // all children so far.
    wait4(pid, &status, 0, &usage);
    Run run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_kib = usage.ru_maxrss;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// The key and signature texts are read before the clock starts; parsing them and reading the
// package fall inside the measured child. Exit code 2 means a text did not parse, 1 that
// verification failed, and measure turns both into a run that is not ok.
Run ours(const fs::path& pub, const fs::path& sig, const fs::path& file) {
    std::string pub_text = read_text(pub);
    std::string sig_text = read_text(sig);
    return measure([&] {
        auto key = parse_public_key_file(pub_text);
        auto signature = parse_signature_file(sig_text);
        if (!key || !signature)
            return 2;
        return verify_file(*key, *signature, file.string()).ok() ? 0 : 1;
    });
}

// The time includes loading the program and its reading of the key and signature files. execlp
// returns only on failure, and 127 then marks the run as failed.
Run minisign(const fs::path& pub, const fs::path& sig, const fs::path& file) {
    return measure([&] {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execlp("minisign", "minisign", "-V", "-q", "-p", pub.c_str(), "-m", file.c_str(), "-x",
               sig.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
}

// Writes blocks of 2^20 bytes, so 64 gives 67,108,864 bytes. The fixed start value makes the
// content the same on each call; it must not be zero, since shifts and XORs would then yield only
// zeros.
void make_package(const fs::path& file, size_t megabytes) {
    std::vector<char> block(1 << 20);
    uint64_t x = 0x9e3779b97f4a7c15u;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (size_t m = 0; m < megabytes; ++m) {
        for (auto& c : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// Reads through one reused block and drops the data. The loop ends at the first read that cannot
// fill the block.
void warm(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())))
        ;
}

} // namespace

int main(int argc, char** argv) {
    size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    fs::path folder =
        argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "tovra-verify-bench";
    fs::create_directories(folder);
    fs::path pub = folder / "bench.pub";
    fs::path key = folder / "bench.key";
    if (run_quietly({"minisign", "-G", "-W", "-f", "-p", pub, "-s", key}) != 0) {
        std::fprintf(stderr, "minisign -G failed\n");
        return 1;
    }

    std::printf("%-10s %-11s %9s %9s %6s %12s %12s\n", "size", "algorithm", "ours (s)", "minisign",
                "ratio", "ours (MiB)", "minisign");
    // The quarter is an integer division: 256 gives 64 and then 256, while 10 gives 2 and then 10.
    for (size_t size : {megabytes / 4, megabytes}) {
        fs::path file = folder / ("package-" + std::to_string(size) + ".bin");
        make_package(file, size);
        for (bool legacy : {false, true}) {
            fs::path sig = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
            std::vector<std::string> sign = {"minisign", "-S", "-s", key,  "-m",
                                             file,       "-x", sig,  "-t", "version:1.0.0"};
            // The legacy form signs the package's own bytes, the default one their hash.
            if (legacy)
                sign.push_back("-l");
            if (run_quietly(sign) != 0) {
                std::fprintf(stderr, "minisign -S failed\n");
                return 1;
            }
            warm(file);
            // The huge start time lets the first run replace it, and the zero peak lets any
            // measured peak do so.
            Run best_ours{1e9, 0, true}, best_theirs{1e9, 0, true};
            // Taking turns, so that a change in the machine's load falls on
            // both.
            for (int i = 0; i < runs; ++i) {
                Run a = ours(pub, sig, file);
                Run b = minisign(pub, sig, file);
                if (!a.ok || !b.ok) {
                    std::fprintf(stderr, "a verification failed (ours %d, minisign %d)\n", a.ok,
                                 b.ok);
                    return 1;
                }
                if (a.seconds < best_ours.seconds)
                    best_ours.seconds = a.seconds;
                if (b.seconds < best_theirs.seconds)
                    best_theirs.seconds = b.seconds;
                // Time keeps the lowest run but memory the highest, so the two figures in a row
                // may come from different runs.
                best_ours.peak_kib = std::max(best_ours.peak_kib, a.peak_kib);
                best_theirs.peak_kib = std::max(best_theirs.peak_kib, b.peak_kib);
            }
            // A ratio below 1 means ours was faster: 0.3 s against 0.6 s prints 0.50.
            std::printf("%-10s %-11s %9.3f %9.3f %6.2f %12.1f %12.1f\n",
                        (std::to_string(size) + " MB").c_str(), legacy ? "legacy" : "pre-hashed",
                        best_ours.seconds, best_theirs.seconds,
                        best_ours.seconds / best_theirs.seconds,
                        static_cast<double>(best_ours.peak_kib) / 1024.0,
                        static_cast<double>(best_theirs.peak_kib) / 1024.0);
            std::fflush(stdout);
        }
        // Removed before the next size is made, so that only one package takes up disk space at a
        // time.
        fs::remove(file);
    }
    fs::remove_all(folder);
    return 0;
}
