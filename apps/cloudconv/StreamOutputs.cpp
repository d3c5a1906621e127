/*
 * Passes frames to one MCAP writer, created by whichever comes first, a write or the close, so
 * construction alone opens nothing. Closing keeps the writer object, so all frames must come
 * before it. A separate helper turns a random UUID into plain bytes.
 */
#include "StreamOutputs.h"

#include <algorithm>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace cloudconv {

McapOutput::McapOutput(std::string path, tovan::lidar::McapWriterOptions options)
    : m_path(std::move(path)), m_options(std::move(options)) {}

void McapOutput::Write(const tovan::lidar::PointCloud<tovan::lidar::PointXYZI>& frame, uint64_t capture_ns) {
    if (!m_writer) m_writer = std::make_unique<tovan::lidar::McapWriter>(m_path, m_options);
    m_writer->Write(frame, capture_ns);
}

void McapOutput::Close() {
    if (!m_writer) m_writer = std::make_unique<tovan::lidar::McapWriter>(m_path, m_options);
    m_writer->Close();
}

std::array<uint8_t, 16> NewProjectGuid() {
    const boost::uuids::uuid id = boost::uuids::random_generator()();
    std::array<uint8_t, 16> bytes{};
    std::copy(id.begin(), id.end(), bytes.begin());
    return bytes;
}

}  // namespace cloudconv
