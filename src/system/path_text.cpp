/*
 * Converts, cleans and compares paths. For text, path_text converts to UTF-8 and clean_path_text
 * rebuilds the result from the anchor that split_path_anchor finds and the components after it,
 * without touching the disk. For places, same_place and lies_inside compare the component lists of
 * resolved paths, so links on disk affect their answer. Resolving a path and comparing two
 * components are left to platform functions declared in the header.
 */
#include "path_text.hpp"

#include <cstdint>
#include <system_error>
#include <vector>

#include "error.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace kestrova {

fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_to_utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

fs::path folder_behind_link(const fs::path& path) {
    fs::path current = path;
    // A loop of links must end: the system itself gives up after 40 hops.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        // A missing path ends the walk as well, which is how the missing last target of a chain
        // gets returned.
        if (!fs::is_symlink(current, error) || error) return current;
        const fs::path target = fs::read_symlink(current, error);
        if (error) throw_system_error(error, path_to_utf8(current));
        // A relative target counts from the folder that holds the link: ../data read from /w/link
        // becomes /w/../data, then /data.
        current = target.is_absolute() ? target : (fs::absolute(current).parent_path() / target);
        current = current.lexically_normal();
    }
    // Reached after 40 links in a row, so a chain that long is refused even without a loop.
    throw Error("Der Link " + path_to_utf8(path) + " führt im Kreis.");
}

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

}  // namespace

bool is_path_separator(char c) {
#ifdef _WIN32
    return c == '\\' || c == '/';
#else
    return c == '/';
#endif
}

// On Windows \\srv\share\x gives the prefix \\srv\share and rest 11; D:\a gives D: and 2, rooted,
// while D:a is not rooted. The offset points at the root's separator, not behind it, so a caller
// has to skip separators, as clean_path_text does.
PathAnchor split_path_anchor(std::string_view text) {
    PathAnchor anchor;
    size_t i = 0;
#ifdef _WIN32
    const bool unc = text.size() > 2 && is_path_separator(text[0]) && is_path_separator(text[1]) &&
                     !is_path_separator(text[2]);
    if (unc) {
        // \\server\share: the two leading separators stay, server and share are kept whole.
        size_t server_end = 2;
        while (server_end < text.size() && !is_path_separator(text[server_end])) ++server_end;
        size_t share_start = server_end;
        while (share_start < text.size() && is_path_separator(text[share_start])) ++share_start;
        size_t share_end = share_start;
        while (share_end < text.size() && !is_path_separator(text[share_end])) ++share_end;
        anchor.prefix.assign(2, '\\');
        anchor.prefix.append(text.substr(2, server_end - 2));
        if (share_end > share_start) {
            anchor.prefix.push_back('\\');
            anchor.prefix.append(text.substr(share_start, share_end - share_start));
        }
        anchor.rooted = true;
        anchor.rest = share_end;
        return anchor;
    }
    if (text.size() >= 2 && text[1] == ':' &&
        ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
        anchor.prefix = std::string(text.substr(0, 2));
        i = 2;
    }
#endif
    if (i < text.size() && is_path_separator(text[i])) anchor.rooted = true;
    anchor.rest = i;
    return anchor;
}

// On Windows D:/a//./b/ splits into D:, rooted, and the components a and b, which join to D:\a\b.
// Relative text with nothing left, such as ./, becomes a single dot.
std::string clean_path_text(std::string_view text) {
    const PathAnchor anchor = split_path_anchor(text);
    std::vector<std::string_view> components;
    size_t i = anchor.rest;
    while (i < text.size()) {
        while (i < text.size() && is_path_separator(text[i])) ++i;
        size_t end = i;
        while (end < text.size() && !is_path_separator(text[end])) ++end;
        std::string_view component = text.substr(i, end - i);
        if (!component.empty() && component != ".") components.push_back(component);
        i = end;
    }
    std::string result = anchor.prefix;
    if (anchor.rooted) result += kSeparator;
    for (size_t n = 0; n < components.size(); ++n) {
        if (n > 0) result += kSeparator;
        result += components[n];
    }
    return result.empty() ? std::string(".") : result;
}

std::string path_text(const fs::path& path) { return clean_path_text(path_to_utf8(path)); }

namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Sequence sequence = decode_utf8_at(text, begin);
        if (!sequence.valid || !is_unicode_space(sequence.code)) break;
        begin += sequence.length;
    }
    // From the back: find the start of the last code point, test it, repeat.
    size_t end = text.size();
    // With the letter a followed by C2 A0, start steps back from the continuation byte A0 to C2,
    // the two bytes decode to U+00A0, and end drops from 3 to 1.
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               end - start < 4)
            --start;
        const Utf8Sequence sequence = decode_utf8_at(text, start);
        // A stray continuation byte after a whole character makes the sequence stop short of end;
        // it is kept and ends the trimming.
        if (!sequence.valid || start + sequence.length != end || !is_unicode_space(sequence.code))
            break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

namespace {

std::vector<fs::path> components_of(const fs::path& path) {
    std::vector<fs::path> parts;
    for (const auto& part : resolved_absolute(path)) {
        // A trailing separator yields an empty last part; dropping it lets /a/b/ equal /a/b.
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

}  // namespace

bool same_place(const fs::path& a, const fs::path& b) {
    const auto left = components_of(a);
    const auto right = components_of(b);
    if (left.size() != right.size()) return false;
    for (size_t i = 0; i < left.size(); ++i)
        if (!same_path_component(left[i], right[i])) return false;
    return true;
}

// Whole components are compared, so /a/bc is not inside /a/b. The size test rules out equal paths
// and keeps the index within both lists.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
    const auto in = components_of(inner);
    const auto out = components_of(outer);
    if (in.size() <= out.size()) return false;
    for (size_t i = 0; i < out.size(); ++i)
        if (!same_path_component(in[i], out[i])) return false;
    return true;
}

}  // namespace kestrova
