#include "ParameterFiles.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <unistd.h>

#include <quarn/logging/Logging.h>

#include "detail/AtomicFile.h"
#include "detail/ParameterDocument.h"
#include "detail/RapidXml.h"
#include "detail/SectionReader.h"
#include "detail/Sections.h"
#include "detail/XmlDepth.h"

namespace tovan::lidar::config {

static const std::shared_ptr<spdlog::logger> logger = quarn::logging::GetLoggerForCurrentModule();

ParseError::ParseError(const std::string& file, std::size_t line, std::size_t column, std::size_t offset,
                       const std::string& reason)
    : BadFile("Error deserializing VelkaDeviceParameter: malformed XML in file(" + file + ") at line " +
              std::to_string(line) + ", column " + std::to_string(column) + " (byte offset " +
              std::to_string(offset) + "): " + reason),
      m_file(file),
      m_line(line),
      m_column(column),
      m_offset(offset),
      m_reason(reason) {}

namespace {

// The files nest three levels deep; far deeper nesting is refused before the recursive parser sees it.
constexpr std::size_t kMaxElementDepth = 256;
// A parameter file holds a few kilobytes. The whole file is read into memory and parsed into nodes, so
// a file far beyond any real one is refused before either happens.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{8} << 20;

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/// The layout a path names by its ending, or none.
const std::vector<detail::Section>* LayoutForPath(const std::string& file) {
    if (EndsWith(file, LIDAR_CHECK_FILE)) return &detail::CheckFileSections();
    if (EndsWith(file, LIDAR_PARAMETER_FILE)) return &detail::ParameterFileSections();
    if (EndsWith(file, LIDAR_LIMIT_FILE)) return &detail::LimitFileSections();
    return nullptr;
}

/// The whole stream with a terminating NUL, as rapidxml parses in place; false on a read error.
bool ReadAll(std::ifstream& in, std::vector<char>& text) {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    text.push_back('\0');
    return !in.bad();
}

/// Parses `text` in place. The parser's own error type is not part of the installed headers, so its
/// failure becomes a ParseError saying where in the file it stopped.
void Parse(rapidxml::xml_document<>& doc, std::vector<char>& text, const std::string& file) {
    // Parsing in place rewrites values it has passed; lines are counted in the text as it was.
    const std::vector<char> original = text;
    try {
        doc.parse<0>(text.data());
    } catch (const rapidxml::parse_error& e) {
        const char* where = e.where<char>();
        std::size_t offset = original.size() - 1;
        if (where >= text.data() && where < text.data() + text.size()) {
            offset = static_cast<std::size_t>(where - text.data());
        }
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < offset; ++i) {
            if (original[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        ParseError error(file, line, offset - line_start + 1, offset, e.what());
        logger->error("{}", error.what());
        throw error;
    }
}

void LogReadFailure(const detail::ReadFailure& failure, const std::string& file) {
    if (failure.missing_position == 0) {
        logger->error("Error deserializing VelkaDeviceParameter: {} node not found", failure.section);
    } else {
        logger->error(
            "Error deserializing VelkaDeviceParameter: {} node has no value at position {} of {} in file({})",
            failure.section, failure.missing_position, failure.expected_values, file);
    }
}

}  // namespace

template <class OBJ, Serializer ser>
bool Deserialize(std::shared_ptr<OBJ>& obj, const std::string& file) {
    std::error_code ec;
    std::ifstream in;
    if (!file.empty() && std::filesystem::is_regular_file(file, ec)) in.open(file, std::ios::binary);
    if (!in.is_open()) {
        logger->error("Error deserializing VelkaDeviceParameter: Invalid file({})", file);
        return false;
    }
    if (!obj) obj = std::make_shared<OBJ>();

    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (!ec && size > kMaxFileBytes) {
        logger->error("Error deserializing VelkaDeviceParameter: file({}) is larger than {} bytes", file,
                      kMaxFileBytes);
        return false;
    }
    std::vector<char> text;
    if (!ReadAll(in, text)) {
        logger->error("Error deserializing VelkaDeviceParameter: cannot read file({})", file);
        return false;
    }
    if (detail::MayNestDeeperThan(text.data(), kMaxElementDepth)) {
        logger->error("Error deserializing VelkaDeviceParameter: elements nested deeper than {} in file({})",
                      kMaxElementDepth, file);
        return false;
    }
    rapidxml::xml_document<> doc;
    Parse(doc, text, file);

    const std::vector<detail::Section>* sections = LayoutForPath(file);
    if (sections == nullptr) {
        logger->error("Error deserializing VelkaDeviceParameter: File name changed");
        return false;
    }
    const rapidxml::xml_node<>* root = doc.first_node();
    if (root == nullptr) {
        logger->error("Error deserializing VelkaDeviceParameter: no element in file({})", file);
        return false;
    }
    if (const auto failure = detail::ReadSections(*root, *sections, *obj)) {
        LogReadFailure(*failure, file);
        return false;
    }
    return true;
}

template <class OBJ, Serializer ser>
bool Serialize(std::shared_ptr<OBJ> obj, const std::string& file) {
    if (file.empty()) {
        logger->error("Error serializing VelkaDeviceParameter: empty string");
        return false;
    }
    if (!obj) {
        logger->error("Error serializing VelkaDeviceParameter: no parameter set given for file({})", file);
        return false;
    }
    std::string error;
    switch (detail::WriteFileAtomically(file, detail::RenderParameterDocument(*obj), error)) {
        case detail::WriteResult::Written:
            return true;
        case detail::WriteResult::NotOpened:
            // The file is replaced through a new file beside it. Where the directory refuses new files
            // but the file itself could be overwritten, the failure is this library's choice, not the
            // file's: say why.
            if (::access(file.c_str(), W_OK) == 0) {
                logger->error(
                    "Error serializing VelkaDeviceParameter: {} not written ({}), previous file kept", file,
                    error);
            }
            return false;
        case detail::WriteResult::WriteFailed:
            logger->error("Error serializing VelkaDeviceParameter: {} not written ({}), previous file kept",
                          file, error);
            return false;
    }
    return false;
}

template RANGIX_API bool Deserialize<VelkaDeviceParameter, Serializer::XML>(
    std::shared_ptr<VelkaDeviceParameter>&, const std::string&);
template RANGIX_API bool Serialize<VelkaDeviceParameter, Serializer::XML>(
    std::shared_ptr<VelkaDeviceParameter>, const std::string&);

}  // namespace tovan::lidar::config
