// Header routines of PCD files: parsing and validating a header, generating and writing one.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>
#include <quarn/logging/Logging.h>

#include "PCDFile.h"
#include "detail/PCDLines.h"

namespace tovan::lidar::io {

// Translates between the keyword lines of a PCD header and a PCDHeader. ReadPCDHeader splits each
// line into tokens and applies it to the header until the DATA line, then CheckHeader decides
// whether the result is usable. The lines build on each other: FIELDS creates the entries that
// SIZE, TYPE and COUNT fill in, and HEIGHT multiplies by the WIDTH already read. Parsing helpers
// return false after a warning, which ends the reading. For writing, GenerateHeader describes a
// cloud as four floats and WritePCDHeader prints that description.
static const std::shared_ptr<spdlog::logger> logger = quarn::logging::GetLoggerForCurrentModule();

namespace {

// PCD sizes are 1, 2, 4 or 8 bytes; larger values only describe hostile or broken files.
constexpr int kMaxElementSize = 8;
// Bounds that keep a record buffer and the token index of a record small, whatever the counts say.
constexpr long long kMaxRecordBytes = 1 << 20;
constexpr long long kMaxElements = 1 << 20;

// Searching backwards from position 0 can match only at the start, so the rest of the word is not
// scanned. Longer words match too, which makes the order of tests matter where one keyword begins
// another.
bool StartsWith(const std::string& word, const char* keyword) { return word.rfind(keyword, 0) == 0; }

/// The leading decimal integer of `token`, 0 when there is none; false when it does not fit an int.
bool ParseInt(const std::string& token, int& value) {
    // strtol sets errno on overflow but does not reset it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(token.c_str(), &end, 10);
    // A token without digits counts as 0, which ParseSizes and ParseCounts then refuse as too
    // small. "12abc" gives 12.
    if (end == token.c_str()) {
        value = 0;
        return true;
    }
    // Where long has 64 bits, 3000000000 parses without ERANGE and is caught by the comparison
    // with INT_MAX; where it has 32 bits, ERANGE catches it.
    if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

bool BadFormat() {
    logger->warn("ReadPCDHeader: Bad PCD file format.");
    return false;
}

bool HasField(const PCDHeader& header, const char* name) {
    for (const auto& field : header.fields) {
        if (field.name == name) return true;
    }
    return false;
}

/// Keyword lines with one value per field must have exactly that many values.
bool HasValuePerField(const std::vector<std::string>& tokens, const PCDHeader& header) {
    // The extra token is the keyword itself. Before a FIELDS line there are no fields, so a SIZE,
    // TYPE or COUNT line that carries values is refused.
    return tokens.size() == header.fields.size() + 1;
}

// Every field starts as one 4-byte float, so a header stays usable when SIZE, TYPE or COUNT is
// missing. "FIELDS x y z intensity" gives the offsets 0, 4, 8 and 12 and a 16-byte record.
bool ParseFields(const std::vector<std::string>& tokens, PCDHeader& header) {
    const int n = static_cast<int>(tokens.size()) - 1;
    if (n == 0) return BadFormat();
    header.fields.assign(n, PCLPointField{});
    for (int i = 0; i < n; ++i) {
        header.fields[i] = PCLPointField{tokens[i + 1], 4, 'F', 1, i, 4 * i};
    }
    header.elementnum = n;
    header.pointsize = 4 * n;
    return true;
}

// Lays the fields out one after another with one element each; a COUNT line that follows computes
// the offsets again with its counts. Sizes 4 4 4 8 give the offsets 0, 4, 8 and 12 and a record of
// 20 bytes.
bool ParseSizes(const std::vector<std::string>& tokens, PCDHeader& header) {
    if (!HasValuePerField(tokens, header)) return BadFormat();
    long long offset = 0;
    for (std::size_t i = 0; i < header.fields.size(); ++i) {
        auto& field = header.fields[i];
        if (!ParseInt(tokens[i + 1], field.size)) return BadFormat();
        if (field.size < 1 || field.size > kMaxElementSize) {
            logger->warn("ReadPCDHeader: field '{}' has the invalid SIZE {}.", field.name, tokens[i + 1]);
            return false;
        }
        field.offset = static_cast<int>(offset);
        offset += field.size;
    }
    header.pointsize = static_cast<int>(offset);
    return true;
}

bool ParseTypes(const std::vector<std::string>& tokens, PCDHeader& header) {
    if (!HasValuePerField(tokens, header)) return BadFormat();
    // SplitString returns no empty tokens, so the first character exists. Any letter is accepted
    // here; whether type and size form a number is checked when the fields are mapped for reading.
    for (std::size_t i = 0; i < header.fields.size(); ++i) header.fields[i].type = tokens[i + 1][0];
    return true;
}

// Computes where each field starts, in elements for ASCII tokens and in bytes for binary records.
// Five 4-byte fields with the counts 1 1 1 3 1 start at elements 0, 1, 2, 3 and 6 and at bytes 0,
// 4, 8, 12 and 24, which makes 7 elements and 28 bytes.
bool ParseCounts(const std::vector<std::string>& tokens, PCDHeader& header) {
    if (!HasValuePerField(tokens, header)) return BadFormat();
    long long elements = 0;
    long long offset = 0;
    for (std::size_t i = 0; i < header.fields.size(); ++i) {
        auto& field = header.fields[i];
        if (!ParseInt(tokens[i + 1], field.count)) return BadFormat();
        if (field.count < 1) {
            logger->warn("ReadPCDHeader: field '{}' has the invalid COUNT {}.", field.name, tokens[i + 1]);
            return false;
        }
        field.count_offset = static_cast<int>(elements);
        field.offset = static_cast<int>(offset);
        elements += field.count;
        // A size is at most 8 and a count fits an int, so the product cannot overflow 64 bits.
        offset += static_cast<long long>(field.size) * field.count;
        // Checking after each field keeps both sums small enough for the conversions to int in the
        // next round and after the loop.
        if (elements > kMaxElements || offset > kMaxRecordBytes) {
            logger->warn("ReadPCDHeader: the COUNT values make a record too large.");
            return false;
        }
    }
    header.elementnum = static_cast<int>(elements);
    header.pointsize = static_cast<int>(offset);
    return true;
}

/// The number after the keyword (0 when absent); false when it is out of range.
bool ParseNumber(const std::vector<std::string>& tokens, int& value) {
    value = 0;
    // BadFormat always returns false; it stands in the chain only to log when ParseInt fails.
    return tokens.size() < 2 || ParseInt(tokens[1], value) || BadFormat();
}

// Sets the point count from the rows and the width known so far: WIDTH 1000 and HEIGHT 64 give
// 64000. A later POINTS line replaces it.
bool ParseHeight(const std::vector<std::string>& tokens, PCDHeader& header) {
    if (!ParseNumber(tokens, header.height)) return false;
    // The product is formed in 64 bits, where two ints cannot overflow: 100000 times 100000 is
    // seen as too large instead of wrapping.
    const long long points = static_cast<long long>(header.width) * header.height;
    if (points > INT_MAX || points < INT_MIN) {
        logger->warn("ReadPCDHeader: WIDTH times HEIGHT is out of range.");
        return false;
    }
    header.points = static_cast<int>(points);
    return true;
}

// "binary" is also the start of "binary_compressed", so the longer word must be tested first. A
// missing or unknown word means ASCII.
PCDDataType ParseDataType(const std::vector<std::string>& tokens) {
    if (tokens.size() < 2) return PCD_DATA_ASCII;
    if (StartsWith(tokens[1], "binary_compressed")) return PCD_DATA_BINARY_COMPRESSED;
    if (StartsWith(tokens[1], "binary")) return PCD_DATA_BINARY;
    return PCD_DATA_ASCII;
}

// Done ends the header at its DATA line, while Failed gives up the file.
enum class Step { Continue, Done, Failed };

/// Applies one keyword line to `header`.
Step ParseHeaderLine(const std::vector<std::string>& tokens, PCDHeader& header) {
    const std::string& word = tokens[0];
    auto ok = [](bool result) { return result ? Step::Continue : Step::Failed; };
    if (StartsWith(word, "#")) return Step::Continue;
    if (StartsWith(word, "VERSION")) {
        if (tokens.size() > 1) header.version = tokens[1];
        return Step::Continue;
    }
    if (StartsWith(word, "FIELDS") || StartsWith(word, "COLUMNS")) return ok(ParseFields(tokens, header));
    if (StartsWith(word, "SIZE")) return ok(ParseSizes(tokens, header));
    if (StartsWith(word, "TYPE")) return ok(ParseTypes(tokens, header));
    if (StartsWith(word, "COUNT")) return ok(ParseCounts(tokens, header));
    if (StartsWith(word, "WIDTH")) return ok(ParseNumber(tokens, header.width));
    if (StartsWith(word, "HEIGHT")) return ok(ParseHeight(tokens, header));
    if (StartsWith(word, "VIEWPOINT")) {
        if (tokens.size() > 1) header.viewpoint = tokens[1];
        return Step::Continue;
    }
    if (StartsWith(word, "POINTS")) return ok(ParseNumber(tokens, header.points));
    if (StartsWith(word, "DATA")) {
        header.datatype = ParseDataType(tokens);
        return Step::Done;
    }
    // Unknown keywords are ignored, so they do not make a header unreadable.
    return Step::Continue;
}

}  // namespace

std::vector<std::string> SplitString(const std::string& s, const std::string& delimiters) {
    std::vector<std::string> tokens;
    // Without this check the searches below would return all of s as a single token.
    if (delimiters.empty()) return tokens;
    std::size_t start = s.find_first_not_of(delimiters);
    while (start != std::string::npos) {
        // For " x  y" split at spaces, the first token runs from 1 to 2 and the next search starts
        // at 4. There no delimiter follows, so the rest is taken and start becomes npos, which
        // ends the loop.
        const std::size_t end = s.find_first_of(delimiters, start);
        tokens.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? end : s.find_first_not_of(delimiters, end);
    }
    return tokens;
}

// Only x, y and z are required; normals and colours merely set their flags. The flags are assigned
// after the first two checks, so a header refused there keeps its old ones.
bool CheckHeader(PCDHeader& header) {
    if (header.points < 1 || header.pointsize < 1) {
        logger->warn("CheckHeader: PCD has no data.");
        return false;
    }
    if (header.fields.empty()) {
        logger->warn("CheckHeader: PCD has no fields.");
        return false;
    }
    header.has_points = HasField(header, "x") && HasField(header, "y") && HasField(header, "z");
    header.has_normals =
        HasField(header, "normal_x") && HasField(header, "normal_y") && HasField(header, "normal_z");
    header.has_colors = HasField(header, "rgb") || HasField(header, "rgba");
    if (!header.has_points) {
        logger->warn("CheckHeader: Fields for point data are not complete.");
        return false;
    }
    return true;
}

bool ReadPCDHeader(std::ifstream& ifs, PCDHeader& header) {
    std::string line;
    for (;;) {
        const auto result = detail::ReadPCDLine(ifs, line);
        // The end of the input only stops the parsing; CheckHeader still judges what was read up
        // to then.
        if (result == detail::LineResult::End) break;
        if (result == detail::LineResult::TooLong) {
            logger->warn("ReadPCDHeader: a header line is longer than {} characters.",
                         detail::kMaxPCDLineLength);
            return false;
        }
        const auto tokens = SplitString(line, detail::kPCDDelimiters);
        // ParseHeaderLine reads the first token unconditionally, so blank lines must not reach it.
        if (tokens.empty()) continue;
        const Step step = ParseHeaderLine(tokens, header);
        if (step == Step::Failed) return false;
        if (step == Step::Done) break;
    }
    return CheckHeader(header);
}

bool GenerateHeader(const PointCloud<PointXYZI>& pointcloud, bool write_ascii, bool compressed,
                    PCDHeader& header, PCDLayout layout) {
    if (pointcloud.empty()) return false;
    if (!write_ascii && compressed) {
        throw std::runtime_error("GenerateHeader: PCD_DATA_BINARY_COMPRESSED is not supported");
    }
    // Width and point count are ints, so a larger cloud cannot be described.
    if (pointcloud.size() > static_cast<std::size_t>(INT_MAX)) return false;
    header.version = "0.7";
    header.width = static_cast<int>(pointcloud.size());
    header.height = 1;
    header.points = header.width;
    header.fields.clear();
    int index = 0;
    // The names follow the order of a point's components in memory, because WritePCDData copies
    // binary points without rearranging them.
    for (const char* name : {"x", "y", "z", layout == PCD_LAYOUT_RGB ? "rgb" : "intensity"}) {
        header.fields.push_back(PCLPointField{name, 4, 'F', 1, index, 4 * index});
        ++index;
    }
    header.elementnum = 4;
    header.pointsize = 16;
    header.datatype = write_ascii ? PCD_DATA_ASCII : PCD_DATA_BINARY;
    return true;
}

bool GenerateHeader(const PointCloud<PointXYZI>& pointcloud, bool write_ascii, bool compressed,
                    PCDHeader& header) {
    return GenerateHeader(pointcloud, write_ascii, compressed, header, PCD_LAYOUT_INTENSITY);
}

// Collects the whole header in memory and writes it with one call. The viewpoint line is constant:
// no translation and the identity rotation. The viewpoint member, which keeps just the first value
// when parsed, is not used.
bool WritePCDHeader(std::ofstream& ofs, const PCDHeader& header) {
    fmt::memory_buffer out;
    auto it = std::back_inserter(out);
    fmt::format_to(it, "# .PCD v{} - Point Cloud Data file format\nVERSION {}\nFIELDS", header.version,
                   header.version);
    for (const auto& field : header.fields) fmt::format_to(it, " {}", field.name);
    fmt::format_to(it, "\nSIZE");
    for (const auto& field : header.fields) fmt::format_to(it, " {}", field.size);
    fmt::format_to(it, "\nTYPE");
    for (const auto& field : header.fields) fmt::format_to(it, " {}", field.type);
    fmt::format_to(it, "\nCOUNT");
    for (const auto& field : header.fields) fmt::format_to(it, " {}", field.count);
    const char* data = header.datatype == PCD_DATA_BINARY              ? "binary"
                       : header.datatype == PCD_DATA_BINARY_COMPRESSED ? "binary_compressed"
                                                                       : "ascii";
    // The data begins directly after the newline that ends the DATA line, so nothing may be
    // written behind it.
    fmt::format_to(it, "\nWIDTH {}\nHEIGHT {}\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS {}\nDATA {}\n", header.width,
                   header.height, header.points, data);
    ofs.write(out.data(), static_cast<std::streamsize>(out.size()));
    return ofs.good();
}

}  // namespace tovan::lidar::io
