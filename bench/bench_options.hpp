#pragma once

// The benchmarks' command lines: "--name value" and bare "--name" flags, nothing else.

#include <functional>
#include <string>
#include <vector>

#include "system/error.hpp"

namespace kestrova::bench {

struct Flag {
    std::string name;
    // Called with the flag's value, or with "" for a flag that takes none.
    std::function<void(const std::string&)> take;
    bool takes_value = true;
};

inline void parse_flags(int argc, char** argv, const std::vector<Flag>& flags) {
    for (int i = 1; i < argc; ++i) {
        const std::string given = argv[i];
        const Flag* match = nullptr;
        for (const Flag& flag : flags)
            if (flag.name == given) match = &flag;
        if (match == nullptr) throw Error("unknown option " + given);
        if (!match->takes_value) {
            match->take("");
        } else if (i + 1 >= argc) {
            throw Error("missing value after " + given);
        } else {
            match->take(argv[++i]);
        }
    }
}

}  // namespace kestrova::bench
