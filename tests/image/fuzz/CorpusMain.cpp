// The fuzz entry over every file of the corpus folders given, without libFuzzer: the regression
// run the ordinary build and CI make of it. Fails when a folder holds no file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    for (int i = 1; i < argc; ++i) {
        int files = 0;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(argv[i])) {
            if (!entry.is_regular_file()) {
                continue;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   bytes.size());
            ++files;
        }
        std::printf("%s: %d file(s) read\n", argv[i], files);
        if (files == 0) {
            std::fprintf(stderr, "%s: no corpus files\n", argv[i]);
            return 1;
        }
    }
    return argc > 1 ? 0 : 2;
}
