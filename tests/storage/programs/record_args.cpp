// Test helper: writes its arguments, one per line, to the file named by RECORD_ARGS_FILE
// (written under a temporary name and renamed, so a reader never sees half a file).
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* target = std::getenv("RECORD_ARGS_FILE");
    if (target == nullptr) return 3;
    const std::string temporary = std::string(target) + ".part";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) return 4;
    for (int i = 1; i < argc; ++i) std::fprintf(file, "%s\n", argv[i]);
    std::fclose(file);
    return std::rename(temporary.c_str(), target) == 0 ? 0 : 5;
}
