#include "storage/desktop_traces.hpp"


#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <unordered_set>

#include "storage/app_folders.hpp"
#include "storage/folder_scan.hpp"
#include "storage/desktop_traces_platform.hpp"
#include "system/atomic_file.hpp"
#include "system/path_text.hpp"
#include "system/text.hpp"

namespace fs = std::filesystem;

namespace kestrova {

namespace desktop_traces {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// The bytes GLib leaves as they are in the path of a file URI.
bool stays_in_uri(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-_.!~*'()/&=:@+$,").find(static_cast<char>(c)) != std::string_view::npos;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string normalized_for_compare(std::string_view text, bool case_blind) {
    std::string result(text);
    if (case_blind) {
        std::replace(result.begin(), result.end(), '\\', '/');
        result = lower_ascii(result);
    }
    while (!result.empty() && result.back() == '/') result.pop_back();
    return result;
}

bool read_whole_file(const fs::path& file, std::string& bytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return false;
    bytes = out.str();
    return true;
}

// XML character data with the five named and the numeric references resolved; nothing for
// a reference it does not know.
std::optional<std::string> xml_unescaped(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            result += text[i];
            continue;
        }
        const std::size_t end = text.find(';', i);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view name = text.substr(i + 1, end - i - 1);
        if (name == "amp") result += '&';
        else if (name == "lt") result += '<';
        else if (name == "gt") result += '>';
        else if (name == "quot") result += '"';
        else if (name == "apos") result += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            unsigned long code = 0;
            for (char c : name.substr(hex ? 2 : 1)) {
                const int digit = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
                if (digit < 0 || code > 0x10FFFF) return std::nullopt;
                code = code * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
            }
            // Only ASCII is ever written so in a URI.
            if (code == 0 || code > 0x7F) return std::nullopt;
            result += static_cast<char>(code);
        } else {
            return std::nullopt;
        }
        i = end;
    }
    return result;
}

bool is_name_end(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/';
}

// The end of a start tag beginning at `at` ('<'), past its '>', with its href value when
// it has one. Quoted values may hold '>'. Nothing when the tag does not end.
struct StartTag {
    std::size_t end = 0;
    bool self_closing = false;
    std::optional<std::string> href;  // raw, still escaped
};

std::optional<StartTag> read_start_tag(std::string_view text, std::size_t at) {
    StartTag tag;
    std::size_t i = at + 1;
    while (i < text.size() && !is_name_end(text[i])) ++i;
    for (;;) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
        if (i >= text.size()) return std::nullopt;
        if (text[i] == '>') {
            tag.end = i + 1;
            return tag;
        }
        if (text[i] == '/') {
            if (i + 1 >= text.size() || text[i + 1] != '>') return std::nullopt;
            tag.end = i + 2;
            tag.self_closing = true;
            return tag;
        }
        const std::size_t name_start = i;
        while (i < text.size() && text[i] != '=' && !is_name_end(text[i])) ++i;
        const std::string_view name = text.substr(name_start, i - name_start);
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
        if (name.empty() || i >= text.size() || text[i] != '=') return std::nullopt;
        ++i;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return std::nullopt;
        const char quote = text[i];
        const std::size_t close = text.find(quote, i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        if (name == "href") tag.href = std::string(text.substr(i + 1, close - i - 1));
        i = close + 1;
    }
}

bool starts_element(std::string_view text, std::size_t at, std::string_view name) {
    return text.compare(at, name.size(), name) == 0 && at + name.size() < text.size() &&
           is_name_end(text[at + name.size()]);
}

void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Little-endian fields of a shortcut, read only inside its bytes.
struct Bytes {
    std::string_view data;
    std::optional<std::uint32_t> u32(std::size_t at) const {
        if (at > data.size() || data.size() - at < 4) return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i)
            value = (value << 8) | static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
        return value;
    }
    std::optional<std::uint16_t> u16(std::size_t at) const {
        if (at > data.size() || data.size() - at < 2) return std::nullopt;
        return static_cast<std::uint16_t>(static_cast<unsigned char>(data[at]) |
                                          (static_cast<unsigned char>(data[at + 1]) << 8));
    }
    // A NUL-terminated ANSI string at `at`.
    std::optional<std::string> ansi(std::size_t at) const {
        if (at >= data.size()) return std::nullopt;
        const std::size_t end = data.find('\0', at);
        if (end == std::string_view::npos) return std::nullopt;
        return ansi_to_utf8(data.substr(at, end - at));
    }
    // A NUL-terminated UTF-16LE string at `at`, as UTF-8 (a lone surrogate as U+FFFD).
    std::optional<std::string> wide(std::size_t at) const {
        std::string out;
        for (std::size_t i = at;; i += 2) {
            const auto unit = u16(i);
            if (!unit) return std::nullopt;
            if (*unit == 0) return out;
            char32_t code = *unit;
            if (code >= 0xD800 && code <= 0xDBFF) {
                const auto low = u16(i + 2);
                if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                    code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                    i += 2;
                } else {
                    code = 0xFFFD;
                }
            } else if (code >= 0xDC00 && code <= 0xDFFF) {
                code = 0xFFFD;
            }
            append_utf8(out, code);
        }
    }
};

void list_tree(const fs::path& root, const fs::path& as, std::vector<fs::path>& files) {
    // The lock's own listing: past MAX_PATH on Windows too, links not followed.
    std::vector<fs::path> refused;
    for (const auto& [relative, entry] : list_folder(root, refused)) files.push_back(as / relative);
}

std::string counts_text(const TraceCounts& counts) {
    std::string text = "Spuren des Desktops entfernt: " + std::to_string(counts.thumbnails) +
                       " Vorschaubilder, " + std::to_string(counts.recent) +
                       " Einträge zuletzt verwendeter Dateien";
    if (counts.failed > 0) text += "; " + std::to_string(counts.failed) + " nicht entfernbar";
    if (counts.unreadable > 0)
        text += "; " + std::to_string(counts.unreadable) +
                " Liste(n) nicht lesbar und unverändert gelassen";
    return text;
}

}  // namespace

std::string file_uri(const fs::path& absolute) {
    // The generic form: '/' between components, and on POSIX a '\\' stays part of a name.
    const std::u8string generic = absolute.generic_u8string();
    const std::string text(generic.begin(), generic.end());
    std::string uri = text.empty() || text[0] != '/' ? "file:///" : "file://";
    uri.reserve(uri.size() + text.size() * 3);
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (stays_in_uri(byte)) {
            uri += c;
        } else {
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 0x0F];
        }
    }
    return uri;
}

std::optional<std::string> path_text_from_file_uri(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (uri.size() < scheme.size() || lower_ascii(uri.substr(0, scheme.size())) != scheme)
        return std::nullopt;
    std::string_view rest = uri.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && lower_ascii(host) != "localhost") return std::nullopt;
    rest = rest.substr(slash);
    // A query or fragment is no part of the file's name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        if (i + 2 >= rest.size()) return std::nullopt;
        const int high = hex_value(rest[i + 1]), low = hex_value(rest[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // "file:///C:/x" names C:\x on Windows.
    if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
    return path;
}

std::string md5_hex(std::string_view bytes) {
    static const std::array<std::uint32_t, 64> k = [] {
        std::array<std::uint32_t, 64> table{};
        for (std::size_t i = 0; i < table.size(); ++i)
            table[i] = static_cast<std::uint32_t>(
                std::floor(std::fabs(std::sin(static_cast<double>(i + 1))) * 4294967296.0));
        return table;
    }();
    static constexpr std::array<int, 16> shifts = {7, 12, 17, 22, 5, 9, 14, 20,
                                                   4, 11, 16, 23, 6, 10, 15, 21};
    std::string message(bytes);
    const std::uint64_t bit_length = static_cast<std::uint64_t>(bytes.size()) * 8;
    message += static_cast<char>(0x80);
    while (message.size() % 64 != 56) message += '\0';
    for (int i = 0; i < 8; ++i) message += static_cast<char>((bit_length >> (8 * i)) & 0xFF);

    std::uint32_t a0 = 0x67452301, b0 = 0xefcdab89, c0 = 0x98badcfe, d0 = 0x10325476;
    auto rotate = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    for (std::size_t block = 0; block < message.size(); block += 64) {
        std::uint32_t m[16];
        for (std::size_t i = 0; i < 16; ++i) {
            m[i] = 0;
            for (int b = 3; b >= 0; --b)
                m[i] = (m[i] << 8) |
                       static_cast<unsigned char>(message[block + i * 4 + static_cast<std::size_t>(b)]);
        }
        std::uint32_t a = a0, b = b0, c = c0, d = d0;
        for (std::size_t i = 0; i < 64; ++i) {
            std::uint32_t f;
            std::size_t g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            f = f + a + k[i] + m[g];
            a = d;
            d = c;
            c = b;
            b = b + rotate(f, shifts[(i / 16) * 4 + i % 4]);
        }
        a0 += a;
        b0 += b;
        c0 += c;
        d0 += d;
    }
    std::string hex;
    for (std::uint32_t word : {a0, b0, c0, d0})
        for (int i = 0; i < 4; ++i) {
            const unsigned byte = (word >> (8 * i)) & 0xFF;
            hex += kLowerHex[byte >> 4];
            hex += kLowerHex[byte & 0x0F];
        }
    return hex;
}

bool text_lies_in(std::string_view inner, std::string_view folder, bool case_blind) {
    const std::string in = normalized_for_compare(inner, case_blind);
    const std::string outer = normalized_for_compare(folder, case_blind);
    if (outer.empty()) return !in.empty() && in[0] == '/';
    return in == outer || (in.size() > outer.size() && in.compare(0, outer.size(), outer) == 0 &&
                           in[outer.size()] == '/');
}

void remove_thumbnails(const fs::path& thumbnail_root, const std::vector<fs::path>& files,
                       TraceCounts& counts) {
    std::vector<fs::path> folders;
    for (const char* size : {"normal", "large", "x-large", "xx-large"})
        folders.push_back(thumbnail_root / size);
    std::error_code error;
    for (fs::directory_iterator it(thumbnail_root / "fail", error);
         !error && it != fs::directory_iterator(); it.increment(error))
        folders.push_back(it->path());

    // One listing per folder, then a lookup per file: a cache of any size is read once,
    // and a file without thumbnails costs no system call.
    struct Cache {
        fs::path folder;
        std::unordered_set<std::string> names;
    };
    std::vector<Cache> caches;
    for (const fs::path& folder : folders) {
        Cache cache{folder, {}};
        for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator();
             it.increment(error))
            cache.names.insert(path_to_utf8(it->path().filename()));
        error.clear();
        if (!cache.names.empty()) caches.push_back(std::move(cache));
    }
    if (caches.empty()) return;

    for (const fs::path& file : files) {
        const std::string name = md5_hex(file_uri(file)) + ".png";
        for (const Cache& cache : caches) {
            if (cache.names.count(name) == 0) continue;
            std::error_code removal;
            if (fs::remove(cache.folder / name, removal))
                ++counts.thumbnails;
            else if (removal)
                ++counts.failed;
        }
    }
}

std::optional<std::string> without_bookmarks_in(std::string_view xbel, const fs::path& folder,
                                                std::size_t& removed) {
    removed = 0;
    const std::string inside = path_to_utf8(folder.lexically_normal());
    std::size_t at = xbel.find("<xbel");
    if (at == std::string_view::npos || !starts_element(xbel, at, "<xbel")) return std::nullopt;
    if (xbel.find("</xbel>", at) == std::string_view::npos) return std::nullopt;

    std::string result;
    std::size_t copied = 0;
    while ((at = xbel.find('<', at)) != std::string_view::npos) {
        if (xbel.compare(at, 4, "<!--") == 0) {
            const std::size_t end = xbel.find("-->", at + 4);
            if (end == std::string_view::npos) return std::nullopt;
            at = end + 3;
            continue;
        }
        if (xbel.compare(at, 9, "<![CDATA[") == 0) {
            const std::size_t end = xbel.find("]]>", at + 9);
            if (end == std::string_view::npos) return std::nullopt;
            at = end + 3;
            continue;
        }
        if (!starts_element(xbel, at, "<bookmark")) {
            ++at;
            continue;
        }
        const auto tag = read_start_tag(xbel, at);
        if (!tag || !tag->href) return std::nullopt;
        std::size_t end = tag->end;
        if (!tag->self_closing) {
            // Bookmarks do not nest: another one before this one's end tag is a broken list.
            const std::size_t close = xbel.find("</bookmark>", tag->end);
            const std::size_t next = xbel.find("<bookmark", tag->end);
            if (close == std::string_view::npos) return std::nullopt;
            for (std::size_t n = next; n != std::string_view::npos && n < close;
                 n = xbel.find("<bookmark", n + 1))
                if (starts_element(xbel, n, "<bookmark")) return std::nullopt;
            end = close + std::string_view("</bookmark>").size();
        }
        const auto href = xml_unescaped(*tag->href);
        const auto path = href ? path_text_from_file_uri(*href) : std::nullopt;
        if (path &&
            text_lies_in(path_to_utf8(path_from_utf8(*path).lexically_normal()), inside, false)) {
            // The element goes with the indentation before it and the line end after it,
            // so that the rest stays as it was.
            std::size_t from = at;
            while (from > copied && (xbel[from - 1] == ' ' || xbel[from - 1] == '\t')) --from;
            const bool own_line = from == 0 || xbel[from - 1] == '\n';
            if (!own_line) from = at;
            std::size_t to = end;
            if (own_line) {
                if (to < xbel.size() && xbel[to] == '\r') ++to;
                if (to < xbel.size() && xbel[to] == '\n') ++to;
            }
            result.append(xbel.substr(copied, from - copied));
            copied = to;
            ++removed;
        }
        at = end;
    }
    result.append(xbel.substr(copied));
    return result;
}

void remove_recent_bookmarks(const fs::path& xbel, const fs::path& folder, TraceCounts& counts) {
    std::error_code error;
    if (!fs::exists(xbel, error)) return;
    std::string text;
    if (!read_whole_file(xbel, text)) {
        ++counts.unreadable;
        return;
    }
    std::size_t removed = 0;
    const auto kept = without_bookmarks_in(text, folder, removed);
    if (!kept) {
        ++counts.unreadable;
        return;
    }
    if (removed == 0) return;
    const fs::path temporary =
        xbel.parent_path() / path_from_utf8(path_to_utf8(xbel.filename()) + "." + random_token() + ".tmp");
    try {
        // The list names documents: only its owner reads it.
        write_file_atomically(temporary, xbel, *kept, true);
        counts.recent += removed;
    } catch (const std::exception&) {
        counts.failed += removed;
    }
}

std::optional<std::string> shortcut_target(std::string_view lnk) {
    static constexpr unsigned char link_class[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                     0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
    const Bytes file{lnk};
    if (file.u32(0) != 0x4Cu || lnk.size() < 0x4C) return std::nullopt;
    for (std::size_t i = 0; i < 16; ++i)
        if (static_cast<unsigned char>(lnk[4 + i]) != link_class[i]) return std::nullopt;
    const std::uint32_t flags = *file.u32(0x14);
    constexpr std::uint32_t has_id_list = 0x1, has_link_info = 0x2;
    std::size_t at = 0x4C;
    if (flags & has_id_list) {
        const auto size = file.u16(at);
        if (!size) return std::nullopt;
        at += 2 + *size;
    }
    if (!(flags & has_link_info)) return std::nullopt;
    const auto info_size = file.u32(at);
    if (!info_size || *info_size > lnk.size() - at) return std::nullopt;
    const Bytes info{lnk.substr(at, *info_size)};
    const auto header_size = info.u32(4), info_flags = info.u32(8);
    if (!header_size || !info_flags || *header_size < 0x1C) return std::nullopt;
    const bool unicode = *header_size >= 0x24;
    constexpr std::uint32_t local_path = 0x1, network_path = 0x2;

    std::optional<std::string> base;
    if (*info_flags & local_path) {
        const auto wide_at = unicode ? info.u32(0x1C) : std::nullopt;
        if (wide_at && *wide_at != 0)
            base = info.wide(*wide_at);
        else if (const auto ansi_at = info.u32(0x10))
            base = info.ansi(*ansi_at);
    } else if (*info_flags & network_path) {
        // A mapped drive ("Z:") where the shortcut knows it, else the share itself.
        const auto net_at = info.u32(0x14);
        if (!net_at || *net_at >= *info_size) return std::nullopt;
        const Bytes net{info.data.substr(*net_at)};
        const auto net_flags = net.u32(4), name_at = net.u32(8), device_at = net.u32(12);
        if (!net_flags || !name_at || !device_at) return std::nullopt;
        const bool net_unicode = *name_at > 0x14;
        constexpr std::uint32_t valid_device = 0x1;
        if (*net_flags & valid_device)
            base = net_unicode && net.u32(0x18) ? net.wide(*net.u32(0x18)) : net.ansi(*device_at);
        else
            base = net_unicode && net.u32(0x14) ? net.wide(*net.u32(0x14)) : net.ansi(*name_at);
    }
    if (!base || base->empty()) return std::nullopt;

    std::optional<std::string> suffix;
    const auto wide_suffix_at = unicode ? info.u32(0x20) : std::nullopt;
    if (wide_suffix_at && *wide_suffix_at != 0)
        suffix = info.wide(*wide_suffix_at);
    else if (const auto suffix_at = info.u32(0x18))
        suffix = info.ansi(*suffix_at);
    if (!suffix || suffix->empty()) return base;
    if (base->back() != '\\') *base += '\\';
    return *base + *suffix;
}

void remove_recent_shortcuts(const fs::path& recent, const fs::path& folder, TraceCounts& counts) {
    const std::string inside = path_to_utf8(folder);
    std::error_code error;
    for (fs::directory_iterator it(recent, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const fs::path& entry = it->path();
        if (lower_ascii(path_to_utf8(entry.extension())) != ".lnk") continue;
        std::error_code status;
        // Shortcuts are small; anything large is not one.
        if (!it->is_regular_file(status) || it->file_size(status) > (1u << 20)) continue;
        std::string bytes;
        if (!read_whole_file(entry, bytes)) continue;
        const auto target = shortcut_target(bytes);
        if (!target || !text_lies_in(*target, inside, true)) continue;
        std::error_code removal;
        if (fs::remove(entry, removal))
            ++counts.recent;
        else if (removal)
            ++counts.failed;
    }
}

}  // namespace desktop_traces

TraceCounts remove_desktop_traces(const fs::path& folder, const std::vector<fs::path>& files) noexcept {
    TraceCounts counts;
    try {
        std::error_code error;
        const fs::path absolute_folder = fs::absolute(folder, error).lexically_normal();
        desktop_traces::remove_platform_traces(error ? folder : absolute_folder, files, counts);
        log(desktop_traces::counts_text(counts));
    } catch (...) {
        log(desktop_traces::counts_text(counts) + "; abgebrochen");
    }
    return counts;
}

namespace {

// The files under `root`, named as they were (or are) under `folder`.
std::vector<fs::path> files_named_under(const fs::path& root, const fs::path& folder) noexcept {
    std::vector<fs::path> files;
    try {
        std::error_code error;
        const fs::path absolute_folder = fs::absolute(folder, error).lexically_normal();
        desktop_traces::list_tree(root, error ? folder : absolute_folder, files);
    } catch (...) {
        // What could be listed is still worth clearing; the recent lists need no file list.
    }
    return files;
}

}  // namespace

std::vector<fs::path> files_for_traces(const fs::path& folder) noexcept {
    return files_named_under(folder, folder);
}

TraceCounts remove_desktop_traces_after_move(const fs::path& folder, const fs::path& moved_to) noexcept {
    return remove_desktop_traces(folder, files_named_under(moved_to, folder));
}

void mark_folder_for_indexers(const fs::path& folder) noexcept {
    try {
        desktop_traces::mark_platform_folder(folder);
    } catch (const std::exception& error) {
        log(std::string("Arbeitsordner konnte nicht von der Desktopsuche ausgenommen werden: ") +
            error.what());
    } catch (...) {
    }
}

}  // namespace kestrova
