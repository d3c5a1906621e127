#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "../Export.h"
#include "../PointCloud.h"

namespace tovan::lidar {

/// Encoding of the data section of a PCD file.
enum PCDDataType {
    PCD_DATA_ASCII = 0,
    PCD_DATA_BINARY = 1,
    PCD_DATA_BINARY_COMPRESSED = 2,
};

/// How a written PCD file names the field that carries the intensity.
enum PCDLayout {
    /// "FIELDS x y z intensity", the layout of PCL's PointXYZI: every tool reads the intensity.
    PCD_LAYOUT_INTENSITY = 0,
    /// "FIELDS x y z rgb", the layout of files from earlier releases: tools that know the field name
    /// take the intensity for a packed colour.
    PCD_LAYOUT_RGB = 1,
};

/// One field (column) of a PCD point record.
struct PCLPointField {
    std::string name;      ///< "x", "rgb", ...
    int size = 0;          ///< bytes of one element
    char type = 0;         ///< 'I' signed, 'U' unsigned integer, 'F' floating point
    int count = 0;         ///< elements in the field
    int count_offset = 0;  ///< index of the first element among a record's elements (ASCII token index)
    int offset = 0;        ///< byte offset in a binary record
};

/// A parsed or generated PCD header.
struct PCDHeader {
    std::string version;                    ///< text after "VERSION"; "0.7" when written
    std::vector<PCLPointField> fields;      ///< the fields of a record, in order
    int width = 0;                          ///< points per row
    int height = 0;                         ///< rows; 1 for an unorganised cloud
    int points = 0;                         ///< points in the file
    PCDDataType datatype = PCD_DATA_ASCII;  ///< layout of the data after the header
    std::string viewpoint;                  ///< first value after "VIEWPOINT"
    int elementnum = 0;                     ///< elements per record
    int pointsize = 0;                      ///< bytes per binary record
    bool has_points = false;                ///< fields x, y and z are present
    bool has_normals = false;               ///< normal fields are present
    bool has_colors = false;                ///< colour fields are present
};

/// Writes `pointcloud` as a binary PCD 0.7 file of four float fields, x y z and the intensity in the
/// field `layout` names. The name gets the extension ".pcd". `padding` has no effect. Throws
/// NonexistentFile for an empty name, std::runtime_error for an empty cloud (no file is created) and
/// BadFile when the file cannot be opened or written.
RANGIX_API void WritePointCloudToPCD(const std::string& filename, const PointCloud<PointXYZI>& pointcloud,
                                     uint32_t padding, PCDLayout layout);

/// Writes `pointcloud` in the layout PCD_LAYOUT_INTENSITY.
RANGIX_API void WritePointCloudToPCD(const std::string& filename, const PointCloud<PointXYZI>& pointcloud,
                                     uint32_t padding);

/// Replaces `pointcloud` by the points of an ASCII, binary or binary_compressed PCD file with at least
/// the fields x, y, z. The intensity is the last field named "intensity"; a file without one is taken
/// for the layout PCD_LAYOUT_RGB and gives the last of "rgb" and "rgba", and 0 without those. Normals
/// are never read. `padding` has no effect. Throws NonexistentFile, UnsupportedFile or BadFile; the
/// cloud must not be used after an exception.
RANGIX_API void ReadPointCloudFromPCD(const std::string& filename, PointCloud<PointXYZI>& pointcloud,
                                      uint32_t padding);

}  // namespace tovan::lidar

namespace tovan::lidar::io {

/// Splits `s` at every character of `delimiters`; runs of delimiters separate once, no empty tokens.
RANGIX_API std::vector<std::string> SplitString(const std::string& s, const std::string& delimiters);

/// Validates a parsed header and sets its has_points, has_normals and has_colors flags.
RANGIX_API bool CheckHeader(PCDHeader& header);

/// Parses header lines up to and including the "DATA" line, leaving the stream at the first data byte.
RANGIX_API bool ReadPCDHeader(std::ifstream& ifs, PCDHeader& header);

/// One binary element in the machine's byte order; 0 for sizes the type does not have.
RANGIX_API float UnpackBinaryPCDElement(const char* data_ptr, char type, int size);

/// One ASCII token; 'I' and 'U' accept C integer prefixes (0x.., leading 0 octal); 0 when it does not parse.
RANGIX_API float UnpackASCIIPCDElement(const char* data_ptr, char type, int size);

/// Reads the data section into `pointcloud` (resized to the header's point count); false after a warning
/// when the data is short or corrupt.
RANGIX_API bool ReadPCDData(std::ifstream& ifs, const PCDHeader& header, PointCloud<PointXYZI>& pointcloud);

/// Fills `header` for writing `pointcloud` with four float fields, the last one named as `layout` says;
/// false for an empty cloud. Throws std::runtime_error when `compressed` is asked for binary data: it is
/// read, not written.
RANGIX_API bool GenerateHeader(const PointCloud<PointXYZI>& pointcloud, bool write_ascii, bool compressed,
                               PCDHeader& header, PCDLayout layout);

/// Fills `header` in the layout PCD_LAYOUT_INTENSITY.
RANGIX_API bool GenerateHeader(const PointCloud<PointXYZI>& pointcloud, bool write_ascii, bool compressed,
                               PCDHeader& header);

/// Writes the eleven header lines; false when the stream failed.
RANGIX_API bool WritePCDHeader(std::ofstream& ofs, const PCDHeader& header);

/// Writes one record per point in the encoding of `header`; false when the stream failed.
RANGIX_API bool WritePCDData(std::ofstream& ofs, const PCDHeader& header,
                             const PointCloud<PointXYZI>& pointcloud);

}  // namespace tovan::lidar::io
