#include "bench_data.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <vector>

#include "system/error.hpp"
#include "system/path_text.hpp"

namespace fs = std::filesystem;

namespace kestrova::bench {

namespace {

// Own draws on top of the engine: std's distributions differ between libraries, and the
// data must not.
class Draw {
public:
    explicit Draw(std::uint64_t seed) : random_(seed) {}
    std::uint64_t bits() { return random_(); }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
    // Between `low` and `high`, evenly on a log scale: many small files, some big ones.
    std::size_t log_between(std::size_t low, std::size_t high) {
        const double unit = static_cast<double>(random_() >> 11) / 9007199254740992.0;
        return static_cast<std::size_t>(static_cast<double>(low) *
                                        std::pow(static_cast<double>(high) / static_cast<double>(low), unit));
    }

private:
    std::mt19937_64 random_;
};

void write_bytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw Error("cannot write " + path_to_utf8(file));
}

const char* const kWords[] = {"Vertrag",   "Rechnung", "Kontoauszug", "Steuer",   "Seite",  "Betrag",
                              "EUR",       "Anlage",   "Übersicht",   "Mieter",   "Zahlung", "Frist",
                              "Kündigung", "gemäß",    "der",         "die",      "und",    "für",
                              "Versicherung", "Nummer", "bitte",      "Datum",    "Summe",  "Konto"};
constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];

// Words, numbers and line breaks: compresses about as well as letters and notes do.
std::string text_of(std::size_t size, Draw& draw) {
    std::string bytes;
    bytes.reserve(size + 32);
    while (bytes.size() < size) {
        bytes += kWords[draw.below(kWordCount)];
        if (draw.chance(30)) bytes += ' ' + std::to_string(draw.below(100000));
        bytes += draw.chance(8) ? '\n' : ' ';
    }
    bytes.resize(size);
    return bytes;
}

std::string noise_of(std::size_t size, Draw& draw) {
    std::string bytes;
    bytes.reserve(size + 8);
    while (bytes.size() < size) {
        const std::uint64_t word = draw.bits();
        bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
    bytes.resize(size);
    return bytes;
}

// What a camera writes, as far as a compressor can tell: a JFIF header, then noise.
std::string jpeg_of(std::size_t size, Draw& draw) {
    static const std::string header("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
    std::string bytes = header + noise_of(size > 22 ? size - 22 : 0, draw);
    bytes += "\xFF\xD9";
    return bytes;
}

struct ZipEntry {
    std::string name;
    std::string data;
    bool deflate = true;
};

void put16(std::string& out, unsigned value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

std::string deflated(const std::string& data) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw Error("deflateInit2");
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw Error("deflate");
    return out;
}

// A plain zip file (no zip64, fixed times), as office programs and packers write them.
std::string zip_of(const std::vector<ZipEntry>& entries) {
    constexpr unsigned kTime = 0x6000, kDate = 0x58C1;  // 12:00, 2024-06-01
    std::string out, directory;
    for (const ZipEntry& entry : entries) {
        const std::string stored = entry.deflate ? deflated(entry.data) : entry.data;
        const auto crc = static_cast<std::uint32_t>(
            crc32_z(0, reinterpret_cast<const Bytef*>(entry.data.data()), entry.data.size()));
        const auto offset = static_cast<std::uint32_t>(out.size());
        const unsigned method = entry.deflate ? 8 : 0;
        put32(out, 0x04034b50);
        for (unsigned value : {20u, 0u, method, kTime, kDate}) put16(out, value);
        for (std::uint32_t value : {crc, static_cast<std::uint32_t>(stored.size()),
                                    static_cast<std::uint32_t>(entry.data.size())})
            put32(out, value);
        put16(out, static_cast<unsigned>(entry.name.size()));
        put16(out, 0);
        out += entry.name;
        out += stored;

        put32(directory, 0x02014b50);
        for (unsigned value : {20u, 20u, 0u, method, kTime, kDate}) put16(directory, value);
        for (std::uint32_t value : {crc, static_cast<std::uint32_t>(stored.size()),
                                    static_cast<std::uint32_t>(entry.data.size())})
            put32(directory, value);
        for (unsigned value : {static_cast<unsigned>(entry.name.size()), 0u, 0u, 0u, 0u}) put16(directory, value);
        put32(directory, 0);
        put32(directory, offset);
        directory += entry.name;
    }
    const auto directory_offset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    for (unsigned value : {0u, 0u, static_cast<unsigned>(entries.size()), static_cast<unsigned>(entries.size())})
        put16(out, value);
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
    return out;
}

std::string office_of(Draw& draw, bool sheet) {
    std::vector<ZipEntry> entries;
    entries.push_back({"[Content_Types].xml",
                       "<?xml version=\"1.0\"?><Types><Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>"});
    entries.push_back({"_rels/.rels", "<?xml version=\"1.0\"?><Relationships><Relationship Id=\"rId1\"/></Relationships>"});
    const std::size_t body = draw.log_between(20 << 10, 1 << 20);
    if (sheet) {
        std::string xml = "<?xml version=\"1.0\"?><worksheet><sheetData>";
        for (std::size_t row = 1; xml.size() < body; ++row) {
            xml += "<row r=\"" + std::to_string(row) + "\">";
            for (int column = 0; column < 6; ++column)
                xml += "<c><v>" + std::to_string(draw.below(1000000)) + "</v></c>";
            xml += "</row>";
        }
        entries.push_back({"xl/worksheets/sheet1.xml", xml + "</sheetData></worksheet>"});
    } else {
        std::string xml = "<?xml version=\"1.0\"?><w:document><w:body>";
        while (xml.size() < body) xml += "<w:p><w:r><w:t>" + text_of(40 + draw.below(400), draw) + "</w:t></w:r></w:p>";
        entries.push_back({"word/document.xml", xml + "</w:body></w:document>"});
        entries.push_back({"word/styles.xml", "<w:styles>" + text_of(30 << 10, draw) + "</w:styles>"});
        if (draw.chance(35)) entries.push_back({"word/media/image1.jpeg", jpeg_of(draw.log_between(20 << 10, 300 << 10), draw), false});
    }
    return zip_of(entries);
}

std::string container_of(Draw& draw) {
    std::vector<ZipEntry> entries;
    const std::size_t count = 2 + draw.below(5);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t size = draw.log_between(5 << 10, 200 << 10);
        if (draw.chance(50))
            entries.push_back({"scan_" + std::to_string(i) + ".jpg", jpeg_of(size, draw), false});
        else
            entries.push_back({"notiz_" + std::to_string(i) + ".txt", text_of(size, draw)});
    }
    return zip_of(entries);
}

const char* const kTopFolders[] = {"Verträge", "Rechnungen", "Steuer",       "Fotos",
                                   "Projekte", "Korrespondenz", "Versicherung", "Sonstiges"};

// Up to three levels: topic, year, month.
fs::path place_of(Draw& draw) {
    fs::path place = kTopFolders[draw.below(8)];
    const std::size_t depth = draw.chance(10) ? 1 : draw.chance(22) ? 2 : 3;
    if (depth >= 2) place /= std::to_string(2018 + draw.below(7));
    if (depth >= 3) {
        const std::size_t month = 1 + draw.below(12);
        place /= (month < 10 ? "0" : "") + std::to_string(month);
    }
    return place;
}

}  // namespace

void generate_documents(const fs::path& folder, std::size_t megabytes) {
    Draw draw(20240601);
    const std::uint64_t total = static_cast<std::uint64_t>(megabytes) << 20;
    std::uint64_t written = 0;
    for (std::size_t i = 0; written < total; ++i) {
        const fs::path place = folder / place_of(draw);
        const std::string number = std::to_string(i);
        const std::size_t kind = draw.below(100);
        std::string name, bytes;
        if (kind < 50) {
            static const char* const suffixes[] = {".txt", ".csv", ".md", ".html"};
            name = "Notiz_" + number + suffixes[draw.below(4)];
            bytes = text_of(draw.log_between(2 << 10, 220 << 10), draw);
        } else if (kind < 75) {
            name = "Foto_" + number + ".jpg";
            bytes = jpeg_of(draw.log_between(40 << 10, 704 << 10), draw);
        } else if (kind < 90) {
            const bool sheet = draw.chance(35);
            name = (sheet ? "Tabelle_" : "Brief_") + number + (sheet ? ".xlsx" : ".docx");
            bytes = office_of(draw, sheet);
        } else {
            name = "Archiv_" + number + ".zip";
            bytes = container_of(draw);
        }
        write_bytes(place / path_from_utf8(name), bytes);
        written += bytes.size();
    }
}

void generate_small_files(const fs::path& folder, std::size_t files) {
    Draw draw(7);
    for (std::size_t i = 0; i < files; ++i)
        write_bytes(folder / ("ordner_" + std::to_string(i % 100)) / ("notiz_" + std::to_string(i) + ".txt"),
                    text_of(100 + draw.below((8 << 10) - 100), draw));
}

HeldFile file_record(const fs::path& file) {
    HeldFile held;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("cannot read " + path_to_utf8(file));
    std::vector<char> buffer(1 << 20);
    uLong crc = crc32_z(0, nullptr, 0);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(buffer.data()), got);
        held.size += got;
    }
    if (in.bad()) throw Error("cannot read " + path_to_utf8(file));
    held.crc = static_cast<std::uint32_t>(crc);
    return held;
}

Manifest manifest_of(const fs::path& folder) {
    Manifest manifest;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Separators as "/" on every platform, so both sides of a comparison agree.
        std::string key = path_to_utf8(entry.path().lexically_relative(folder));
        std::replace(key.begin(), key.end(), '\\', '/');
        if (entry.is_directory()) {
            manifest[key].directory = true;
        } else if (entry.is_regular_file()) {
            manifest[key] = file_record(entry.path());
        } else {
            throw Error("neither file nor folder: " + path_to_utf8(entry.path()));
        }
    }
    return manifest;
}

void require_equal(const Manifest& expected, const Manifest& found, const std::string& what) {
    std::vector<std::string> differing;
    for (const auto& [key, held] : expected) {
        const auto other = found.find(key);
        if (other == found.end())
            differing.push_back("missing " + key);
        else if (other->second.directory != held.directory || other->second.size != held.size ||
                 other->second.crc != held.crc)
            differing.push_back("different " + key);
    }
    for (const auto& [key, held] : found)
        if (!expected.contains(key)) differing.push_back("extra " + key);
    if (differing.empty()) return;
    std::string message = what + " differs from the source in " + std::to_string(differing.size()) + " entries:";
    for (std::size_t i = 0; i < differing.size() && i < 5; ++i) message += "\n  " + differing[i];
    throw Error(message);
}

}  // namespace kestrova::bench
