// Replays a fuzz target's seed corpus, then mutated copies of it and random inputs,
// so that every fuzz target also runs as an ordinary test without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    std::vector<std::vector<uint8_t>> seeds;
    // Only a directory given as the first argument is read; without one, or with an empty one,
    // every round below generates random bytes.
    if (argc > 1 && std::filesystem::is_directory(argv[1])) {
        for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            // Each regular file is read whole, in binary mode, as one seed; subdirectories and
            // other entries are skipped.
            seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

    // A fixed seed makes every run generate the same inputs, so a failure repeats on the next run.
    std::mt19937 rng(12345);
    const int rounds = 3000;
    for (int i = 0; i < rounds; ++i) {
        std::vector<uint8_t> buf;
        // Three rounds in four mutate a copy of a randomly chosen seed; every fourth round, and
        // every round when there are no seeds, is random bytes instead.
        if (!seeds.empty() && (i % 4) != 0) {
            buf = seeds[rng() % seeds.size()];
            int flips = 1 + static_cast<int>(rng() % 8);
            // One to eight edits, each overwriting, erasing or inserting one byte; the loop stops
            // early once erasures have emptied the buffer.
            for (int f = 0; f < flips && !buf.empty(); ++f) {
                switch (rng() % 3) {
                case 0: buf[rng() % buf.size()] = static_cast<uint8_t>(rng()); break;
                case 1: buf.erase(buf.begin() + static_cast<long>(rng() % buf.size())); break;
                default: buf.insert(buf.begin() + static_cast<long>(rng() % (buf.size() + 1)),
                                    static_cast<uint8_t>(rng()));
                }
            }
        } else {
            // Random inputs are 0 to 2047 bytes long, so the empty input that the targets return
            // on at once is also fed.
            buf.resize(rng() % 2048);
            for (auto& b : buf) b = static_cast<uint8_t>(rng());
        }
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    std::printf("replayed %zu seeds and %d generated inputs\n", seeds.size(), rounds);
    return 0;
}
