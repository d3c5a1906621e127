#pragma once

#include <fstream>
#include <istream>
#include <string>

namespace tovan::lidar::io::detail {

/// Longest line of a PCD file that is parsed (the rest of a buffer of 1024 characters holds the NUL).
constexpr std::streamsize kMaxPCDLineLength = 1023;

/// Characters that separate the tokens of a PCD line.
inline const std::string kPCDDelimiters = "\t\r\n ";

enum class LineResult { Line, End, TooLong };

/// Reads the next line without its line feed. A line longer than kMaxPCDLineLength is reported instead of
/// being cut, so that the rest of it is never taken for the next line.
inline LineResult ReadPCDLine(std::istream& is, std::string& line) {
    char buffer[kMaxPCDLineLength + 1];
    is.getline(buffer, sizeof buffer);
    if (is.fail()) {
        // getline fails with characters stored only when the buffer filled before the line ended.
        return is.gcount() >= kMaxPCDLineLength && !is.eof() ? LineResult::TooLong : LineResult::End;
    }
    line.assign(buffer);
    return LineResult::Line;
}

/// Bytes from the stream position to the end of the file, 0 when the header already reached the end, or
/// -1 when the stream cannot tell.
inline std::streamoff RemainingBytes(std::ifstream& ifs) {
    if (!ifs.good()) return 0;
    const std::streampos start = ifs.tellg();
    if (start < 0) return -1;
    ifs.seekg(0, std::ios::end);
    const std::streampos end = ifs.tellg();
    ifs.seekg(start);
    if (end < 0 || !ifs) return -1;
    return end - start;
}

}  // namespace tovan::lidar::io::detail
