// Every error code from the system reads the same way wherever it is turned into a message.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "system/error.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace kestrova;

namespace {

// Each row pairs a code with the whole message that system_error_text must return, so the
// bracketed prefix and the wording are checked together. On Windows a system_category code takes
// the WinError prefix; elsewhere both categories take Errno.
TEST(SystemErrorText, NamesTheCodeByItsCategoryAndAFullDiskInWords) {
    const struct {
        std::error_code code;
        // Errno numbers are formatted from their macros because they can differ between platforms,
        // while the Win32 rows spell out 112 and 39.
        std::string expected;
    } cases[] = {
        {{ENOSPC, std::generic_category()},
         "[Errno " + std::to_string(ENOSPC) +
             "] Der Datenträger ist voll, es ist kein Speicherplatz mehr frei"},
        {{ENOENT, std::generic_category()},
         "[Errno " + std::to_string(ENOENT) + "] No such file or directory"},
#ifdef _WIN32
        {{ERROR_DISK_FULL, std::system_category()},
         "[WinError 112] Der Datenträger ist voll, es ist kein Speicherplatz mehr frei"},
        {{ERROR_HANDLE_DISK_FULL, std::system_category()},
         "[WinError 39] Der Datenträger ist voll, es ist kein Speicherplatz mehr frei"},
#else
        {{ENOSPC, std::system_category()},
         "[Errno " + std::to_string(ENOSPC) +
             "] Der Datenträger ist voll, es ist kein Speicherplatz mehr frei"},
        {{EDQUOT, std::system_category()},
         "[Errno " + std::to_string(EDQUOT) +
             "] Das Speicherkontingent auf dem Datenträger ist erschöpft, es ist kein "
             "Speicherplatz mehr frei"},
        {{EACCES, std::system_category()},
         "[Errno " + std::to_string(EACCES) + "] Permission denied"},
#endif
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row. The
    // category name is printed too, because outside Windows ENOSPC is listed under both categories
    // and the number alone would not tell those rows apart.
    for (const auto& c : cases)
        EXPECT_EQ(system_error_text(c.code), c.expected) << c.code.category().name() << " "
                                                          << c.code.value();

#ifdef _WIN32
    // A Win32 code is read as one, never as a C library number of the same value.
    EXPECT_EQ(system_error_text({ERROR_ACCESS_DENIED, std::system_category()}).rfind(
                  "[WinError 5] ", 0),
              0u);
#endif
}

}  // namespace
