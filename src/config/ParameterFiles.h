#pragma once

#include <memory>
#include <string>

#include "../DeviceParams.h"
#include "../Exceptions.h"
#include "../Export.h"

namespace tovan::lidar {

// The three parameter files of a scanner, as found in the configuration directory. The reader chooses a
// file's layout by which of these names its path ends with.
static constexpr char LIDAR_CHECK_FILE[] = "LidarCheckParameter.xml";  ///< calibration
static constexpr char LIDAR_LIMIT_FILE[] = "LimitParameter.xml";       ///< limits of the settings
static constexpr char LIDAR_PARAMETER_FILE[] = "LidarParameter.xml";   ///< operating parameters

}  // namespace tovan::lidar

namespace tovan::lidar::config {

/// A parameter file that is not well-formed XML: which file, where the parser stopped and why. A BadFile,
/// so it is caught with the other file errors (and as std::exception).
class RANGIX_API ParseError : public BadFile {
  public:
    /// `line` and `column` count from 1; `offset` is the byte offset in the file.
    ParseError(const std::string& file, std::size_t line, std::size_t column, std::size_t offset,
               const std::string& reason);

    const std::string& file() const { return m_file; }      ///< the file's path
    std::size_t line() const { return m_line; }             ///< line where the parser stopped, from 1
    std::size_t column() const { return m_column; }         ///< column there, from 1
    std::size_t offset() const { return m_offset; }         ///< byte offset there
    const std::string& reason() const { return m_reason; }  ///< the parser's explanation

  private:
    std::string m_file;
    std::size_t m_line;
    std::size_t m_column;
    std::size_t m_offset;
    std::string m_reason;
};

/// Storage forms of a parameter set. Only XML has operations.
enum class Serializer : int32_t { XML = 0, JSON = 1 };

/// Reads the parameter file `file` into `*obj` (created when empty), choosing the calibration, limit or
/// operating-parameter layout by the end of the path; fields the file does not carry keep their values.
/// Returns false, after logging the reason, when the path is empty or missing, names none of the three
/// files, or a section or value is missing (values read before stay stored). Malformed XML throws
/// ParseError (after logging it); an empty `obj` then holds a default record.
template <class OBJ, Serializer ser = Serializer::XML>
RANGIX_API bool Deserialize(std::shared_ptr<OBJ>& obj, const std::string& file);

/// Writes the operating parameters of `*obj` to `file` in the
/// operating-parameter layout, whatever the file is called. The file is replaced as a whole: if writing
/// fails, the previous file stays as it was and false is returned; an empty `obj` is refused.
template <class OBJ, Serializer ser = Serializer::XML>
RANGIX_API bool Serialize(std::shared_ptr<OBJ> obj, const std::string& file);

/// \cond
extern template RANGIX_API bool Deserialize<VelkaDeviceParameter, Serializer::XML>(
    std::shared_ptr<VelkaDeviceParameter>&, const std::string&);
extern template RANGIX_API bool Serialize<VelkaDeviceParameter, Serializer::XML>(
    std::shared_ptr<VelkaDeviceParameter>, const std::string&);
/// \endcond

}  // namespace tovan::lidar::config
