// Writes the seed corpora of the fuzz targets: valid inputs made by our own writers (the simulator's
// recorder, the .bin and PCD writers, the parameter-file writer, the packet builders) and the malformed
// cases the unit tests pin down. Run as `fuzz_make_seeds tests/fuzz/corpus`; the committed corpora are
// its output plus the regression inputs that fuzzing found (named regress-*).

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <lzf.h>
#include <rangix/config/ParameterFiles.h>
#include <rangix/io/BinFile.h>
#include <rangix/io/CaptureWriter.h>
#include <rangix/io/PCDFile.h>
#include <rangix/io/SourceFile.h>
#include <rangix/processing/Decoding.h>
#include <rangix/protocol/detail/Framing.h>
#include <rangix/protocol/packetgen.h>
#include <velkasim/Calibration.h>
#include <velkasim/Protocol.h>
#include <velkasim/Recording.h>

using namespace tovan::lidar;
namespace fs = std::filesystem;

namespace {

// The stride from one record to the next in a source file: the packet header followed by its
// packet. The offsets below are built from it.
constexpr std::size_t kRecordSize = sizeof(VelkaPacketHeader) + sizeof(VelkaFPGAData);

// Set once by main before the first seed is written. ProtocolSeeds also reads a finished seed back
// from here.
fs::path g_root;

// The size is passed explicitly, so zero bytes inside the data are kept.
std::string Bytes(const void* data, std::size_t size) {
    return std::string(static_cast<const char*>(data), size);
}

// The object representation in host byte order, padding included. Use it only for plain structs
// and numbers; for a type that owns memory it would copy pointers instead of contents.
template <class T>
std::string BytesOf(const T& value) {
    return Bytes(&value, sizeof value);
}

// A file that cannot be opened yields an empty string rather than an error, so a wrong path shows
// up only when a caller cuts into the result. The stream-buffer iterators keep whitespace, which
// formatted reading would skip.
std::string ReadBytes(const fs::path& path) {
    std::ifstream ifs(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(ifs), std::istreambuf_iterator<char>());
}

// Writes one corpus file under the directory of its target, creating that directory when needed. A
// file of the same name is replaced and others are left alone, so regression inputs survive a new
// run as long as no seed takes their name.
void Seed(const std::string& target, const std::string& name, const std::string& bytes) {
    fs::create_directories(g_root / target);
    std::ofstream ofs(g_root / target / name, std::ios::binary | std::ios::trunc);
    ofs.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream state covers both a failed open and a failed write. The exception ends the run
    // through the handler in main.
    if (!ofs) throw std::runtime_error("cannot write seed " + target + "/" + name);
}

// For intermediate files in the work directory. Unlike Seed it creates no directories, so the
// parent must exist already.
void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream ofs(path, std::ios::binary | std::ios::trunc);
    ofs.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!ofs) throw std::runtime_error("cannot write " + path.string());
}

/// A recording cut down to a few records: the first two, then two before and two after the first packet
/// that completes a frame, so that the seed still holds a frame boundary.
std::string TrimRecording(const std::string& file, std::size_t header_size) {
    // Integer division leaves out an incomplete record at the end of the file.
    const std::size_t records = (file.size() - header_size) / kRecordSize;
    // Both variables live outside the loop because CheckFrame is given them again with each
    // packet. They must start afresh for every recording.
    int32_t direction = -1;
    int32_t channel = -1;
    // The record count stands for "no boundary found" and also keeps the search loop running until
    // a packet completes a frame.
    std::size_t boundary = records;
    for (std::size_t i = 0; i < records && boundary == records; ++i) {
        VelkaFPGAData packet;
        std::memcpy(&packet, file.data() + header_size + i * kRecordSize + sizeof(VelkaPacketHeader),
                    sizeof packet);
        // The packet is copied out first because the bytes in the string need not be aligned for
        // the struct.
        if (CheckFrame(packet, direction, channel)) boundary = i;
    }
    std::string out = file.substr(0, header_size + 2 * kRecordSize);
    // Records 0 and 1 are already copied, so the second group never starts before 2. A boundary at
    // record 10 adds records 8 to 12, seven in all; a boundary at 3 adds 2 to 5. Without a
    // boundary the last two records are added, provided there are at least four.
    const std::size_t first = boundary >= 4 ? boundary - 2 : 2;
    for (std::size_t i = first; i < std::min(records, boundary + 3); ++i) {
        out += file.substr(header_size + i * kRecordSize, kRecordSize);
    }
    return out;
}

// Seeds the source_file, velka1_rewrite and parameter_file targets from two simulated recordings.
// The literal 60 below is the length of the file header and 16 that of a record header, so the
// offsets must follow any change to those structs.
void SourceFileSeeds(const fs::path& work) {
    const auto summary = velkasim::Record({work / "velka2", 1, false, 7});
    const std::string recording = ReadBytes(summary.source_file);
    const std::string trimmed = TrimRecording(recording, sizeof(VelkaFileHeader));
    Seed("source_file", "recording-with-frame-boundary.vk", trimmed);
    // The cuts walk through the layout: a complete header, a header one byte short, 10 of the 16
    // bytes of a record header, and a whole record header with only 1000 bytes of its packet.
    Seed("source_file", "header-only.vk", trimmed.substr(0, 60));
    Seed("source_file", "header-cut-at-59-bytes.vk", trimmed.substr(0, 59));
    Seed("source_file", "record-header-cut.vk", trimmed.substr(0, 60 + 10));
    Seed("source_file", "packet-cut.vk", trimmed.substr(0, 60 + 16 + 1000));

    std::string foreign = trimmed;
    const uint32_t dsp_length = 1038;
    // Byte 8 of a record header begins its length field. The second record is the one changed, so
    // one good record comes before the foreign one.
    std::memcpy(&foreign[60 + kRecordSize + 8], &dsp_length, sizeof dsp_length);
    Seed("source_file", "foreign-record-ends-reading.vk", foreign);

    std::string dsp = trimmed;
    const uint32_t file_type = 1;
    // The file type is the first field of the file header. The records behind it stay measurement
    // packets, and the second seed below drops them.
    std::memcpy(&dsp[0], &file_type, sizeof file_type);
    Seed("source_file", "dsp-type-with-records.vk", dsp);
    Seed("source_file", "dsp-type-without-records.vk", dsp.substr(0, 60));

    // Damaged recordings: each is read past its damage, or refused as no recording at all.
    Seed("source_file", "power-loss-inside-last-record.vk", trimmed.substr(0, trimmed.size() - 700));
    std::string flipped = trimmed;
    // Byte 9 is the second byte of the third record's little-endian length, so flipping 0x10 there
    // changes the length by 4096 while the packet itself stays whole.
    flipped[60 + 2 * kRecordSize + 9] ^= 0x10;
    Seed("source_file", "bit-flip-in-record-length.vk", flipped);
    std::string junk;
    for (int i = 0; i < 3000; ++i) junk.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
    // Inserted, not overwritten: the third record is split 700 bytes in, and everything after it
    // moves back by 3000 bytes.
    Seed("source_file", "junk-block-inside-record.vk",
         std::string(trimmed).insert(60 + 2 * kRecordSize + 700, junk));
    // The replacement has the length of the record, so later records keep their offsets and only
    // the first one is lost.
    Seed("source_file", "zeros-in-place-of-first-record.vk",
         std::string(trimmed).replace(60, kRecordSize, kRecordSize, '\0'));
    // The length is given because the literal holds zero bytes, at which the string would
    // otherwise end.
    std::string picture("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x02\x80\0\0\x01\xe0\x08\x06\0\0\0", 29);
    for (int i = 0; i < 4000; ++i) picture.push_back(static_cast<char>((i * 37) & 0xFF));
    Seed("source_file", "renamed-picture.vk", picture);
    // A linear congruential generator with a fixed start gives the same bytes in every run. The
    // top byte is taken because the low bits of such a generator repeat after short periods.
    std::string noise;
    uint32_t state = 42;
    for (int i = 0; i < 65536; ++i) {
        state = state * 1664525u + 1013904223u;
        noise.push_back(static_cast<char>(state >> 24));
    }
    Seed("source_file", "random-bytes.vk", noise);

    // A header with extreme values in front of intact records, so that the reader gets past the
    // header and has to work with those values.
    VelkaFileHeader hostile = GenerateFileHeader(velkasim::BuiltInDeviceParameter()->lidar_param);
    hostile.factor_number = 0;
    hostile.echo_number = 0;
    hostile.step1 = hostile.step2 = hostile.step3 = hostile.step4 = 0xFFFFFFFF;
    Seed("source_file", "factor-and-echo-zero-huge-steps.vk", BytesOf(hostile) + trimmed.substr(60));

    const auto velka1 = velkasim::Record({work / "velka1", 1, true, 7});
    const std::string old = ReadBytes(velka1.source_file);
    // The older format has a 28-byte file header; its records are cut with the same stride as
    // those of the newer one.
    const std::string old_trimmed = TrimRecording(old, 28);
    Seed("velka1_rewrite", "velka1-recording.vk", old_trimmed);
    Seed("velka1_rewrite", "velka1-header-only.vk", old_trimmed.substr(0, 28));
    Seed("velka1_rewrite", "velka1-header-cut.vk", old_trimmed.substr(0, 27));
    std::string zero_meta = old_trimmed;
    // Only the first four bytes of the header are cleared; the rest of the file stays as recorded.
    std::memset(&zero_meta[0], 0, 4);
    Seed("velka1_rewrite", "velka1-meta-data-zero.vk", zero_meta);
    std::string nan_angle = old_trimmed.substr(0, 28 + kRecordSize);
    const uint32_t nan_bits = 0x7FC00000;
    // The bit pattern of a quiet NaN is written straight into the header, over the angle at offset
    // 8. One record is enough behind it.
    std::memcpy(&nan_angle[8], &nan_bits, sizeof nan_bits);
    Seed("velka1_rewrite", "velka1-nan-angle.vk", nan_angle);
    // A recording of the newer format offered to the converter of the older one, whose header is
    // 32 bytes shorter.
    Seed("velka1_rewrite", "velka2-recording-given-as-velka1.vk", trimmed.substr(0, 60 + kRecordSize));

    // The parameter files the recorder wrote, as the simulator's writer lays them out.
    for (const char* name : {LIDAR_CHECK_FILE, LIDAR_LIMIT_FILE, LIDAR_PARAMETER_FILE}) {
        // Taken from the first recording, whose summary still names its config directory.
        Seed("parameter_file", std::string("velkasim-") + name, ReadBytes(summary.config_dir / name));
    }
}

// Few points, but with values that are easily lost on the way: a negative zero, a very small and a
// very large number, and fractions that floats hold exactly.
PointCloud<PointXYZI> SomePoints() {
    PointCloud<PointXYZI> cloud;
    cloud.emplace_back(1.5f, -2.25f, 0.125f, 0.5f);
    cloud.emplace_back(-0.0f, 1e-30f, 3.0e8f, 1.0f);
    cloud.emplace_back(4.0f, 5.0f, 6.0f, 0.0f);
    return cloud;
}

/// The data section of `cloud` as PCL writes binary_compressed data: the two sizes, then the x of every
/// point, the y of every point and so on, packed with LZF.
std::string CompressedPCDData(const PointCloud<PointXYZI>& cloud) {
    // Coordinates are grouped by field, not by point: with points A and B the order is Ax Ay... no
    // longer, but Ax Bx Ay By Az Bz and then both intensities.
    std::string unpacked;
    for (int c = 0; c < 4; ++c) {
        for (const auto& point : cloud) unpacked += BytesOf(point[c]);
    }
    // LZF needs at most one byte per 32 beyond the input.
    std::string packed(unpacked.size() + unpacked.size() / 32 + 16, '\0');
    // lzf_compress returns 0 when the result does not fit, which is why the buffer has room to
    // spare. For the 48-point grid below, 768 bytes go in and 808 are available.
    const unsigned int size = lzf_compress(unpacked.data(), static_cast<unsigned int>(unpacked.size()),
                                           packed.data(), static_cast<unsigned int>(packed.size()));
    // Drops the unused end of the buffer; the sizes written in front must match the data exactly,
    // packed size first.
    packed.resize(size);
    return BytesOf(static_cast<uint32_t>(size)) + BytesOf(static_cast<uint32_t>(unpacked.size())) + packed;
}

/// The layout of a capture written by CaptureWriter (Ethernet, fixed-size records).
constexpr std::size_t kPcapHeader = 24;
// Also the distance from the start of a frame to its IPv4 header, which the patches in
// CaptureSeeds rely on.
constexpr std::size_t kEthernet = 14;
// Record header 16, Ethernet 14, IPv4 20 and UDP 8, then the packet. All records have this length,
// so record r starts at kPcapHeader + r * kPcapRecord.
constexpr std::size_t kPcapRecord = 16 + kEthernet + 20 + 8 + sizeof(VelkaFPGAData);

// Turns a trimmed recording into a capture, then derives the damaged and unusual captures by
// patching its bytes at known offsets.
void CaptureSeeds(const fs::path& work) {
    const auto summary = velkasim::Record({work / "capture", 1, false, 7});
    const std::string trimmed = TrimRecording(ReadBytes(summary.source_file), sizeof(VelkaFileHeader));
    const fs::path recording = work / "capture" / "trimmed.vk";
    WriteBytes(recording, trimmed);
    const fs::path capture = work / "capture" / "stream.pcap";
    {
        // The capture is closed before it is read back below; otherwise buffered packets could be
        // absent from the seed.
        CaptureWriter writer(capture.string());
        VelkaFileHeader header;
        SourceReadStatus status;
        ForEachSourcePacket(
            recording.string(), header,
            [&](const VelkaFPGAData& packet, uint64_t ns) {
                // The recorded time stamp goes along with each packet.
                writer.Write(packet, ns);
                return true;
            },
            status);
        writer.Close();
    }
    const std::string stream = ReadBytes(capture);
    Seed("capture_file", "ethernet-stream-with-frame-boundary.pcap", stream);
    Seed("capture_file", "file-header-only.pcap", stream.substr(0, kPcapHeader));
    Seed("capture_file", "cut-inside-a-record.pcap", stream.substr(0, kPcapHeader + kPcapRecord + 700));
    std::string snap_cut = stream.substr(0, kPcapHeader + kPcapRecord);
    const uint32_t kept = 100;
    // Byte 8 of a record header is the captured length; the original length at byte 12 stays, as
    // in a capture taken with a short snap length. Of the 100 bytes kept, 42 are headers and 58
    // belong to the packet.
    std::memcpy(&snap_cut[kPcapHeader + 8], &kept, sizeof kept);
    Seed("capture_file", "snap-length-cut.pcap", snap_cut.substr(0, kPcapHeader + 16 + kept));
    std::string fragment = stream.substr(0, kPcapHeader + kPcapRecord);
    // Byte 6 of the IPv4 header holds the flags; in the file that is 24 + 16 + 14 + 6 = 60.
    fragment[kPcapHeader + 16 + kEthernet + 6] = 0x20;  // more fragments
    Seed("capture_file", "ipv4-fragment.pcap", fragment);
    std::string tcp = stream.substr(0, kPcapHeader + kPcapRecord);
    // Byte 9 of the IPv4 header is the protocol, and 6 is TCP. The bytes after the IPv4 header are
    // still those of the UDP datagram.
    tcp[kPcapHeader + 16 + kEthernet + 9] = 6;
    Seed("capture_file", "tcp.pcap", tcp);
    // Two VLAN tags (802.1ad outside, 802.1Q inside) between the addresses and the IPv4 type.
    std::string qinq = stream.substr(0, kPcapHeader);
    for (std::size_t r = 0; r < 2; ++r) {
        std::string record = stream.substr(kPcapHeader + r * kPcapRecord, kPcapRecord);
        // 16 bytes of record header and 12 of addresses come before the tags. The original type
        // field moves behind them and still announces IPv4.
        record.insert(16 + 12, std::string("\x88\xA8\x00\x07\x81\x00\x00\x2A", 8));
        // The frame has grown by eight bytes, so both the captured and the original length must be
        // rewritten, or the next record would be looked for in the wrong place.
        const uint32_t length = static_cast<uint32_t>(record.size() - 16);
        std::memcpy(&record[8], &length, sizeof length);
        std::memcpy(&record[12], &length, sizeof length);
        qinq += record;
    }
    Seed("capture_file", "double-vlan-tagged.pcap", qinq);
    // The same bytes announced as raw IP, Linux cooked v2 and a link type without IPv4.
    for (const auto& [name, link] : {std::pair<const char*, uint32_t>{"as-raw-ip.pcap", 101},
                                     {"as-linux-cooked-v2.pcap", 276},
                                     {"as-ieee80211.pcap", 105}}) {
        std::string relinked = stream.substr(0, kPcapHeader + 2 * kPcapRecord);
        // The link type is the last field of the 24-byte file header, at offset 20. The frames
        // behind it keep their Ethernet headers.
        std::memcpy(&relinked[20], &link, sizeof link);
        Seed("capture_file", name, relinked);
    }
    // A minimal pcapng section: section header and an Ethernet interface description, no packets.
    const std::string pcapng(
        "\x0A\x0D\x0D\x0A\x1C\x00\x00\x00\x4D\x3C\x2B\x1A\x01\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
        "\x1C\x00\x00\x00\x01\x00\x00\x00\x14\x00\x00\x00\x01\x00\x00\x00\x00\x00\x04\x00\x14\x00\x00\x00",
        48);
    Seed("capture_file", "pcapng-interface-only.pcapng", pcapng);
    Seed("capture_file", "empty.pcap", "");
}

// Seeds the bin_file and pcd_file targets, first with files from the library's own writers, then
// with hand-written PCD texts.
void PointCloudSeeds(const fs::path& work) {
    const auto cloud = SomePoints();
    WritePointCloudToBin((work / "plain.bin").string(), cloud, 0);
    Seed("bin_file", "three-points.bin", ReadBytes(work / "plain.bin"));
    // The padding counts floats, so each point takes 32 bytes instead of 16 and the file has 96
    // bytes.
    WritePointCloudToBin((work / "padded.bin").string(), cloud, 4);
    Seed("bin_file", "three-points-padding-4.bin", ReadBytes(work / "padded.bin"));
    // Two whole 16-byte records and 8 bytes of the third.
    Seed("bin_file", "partial-record.bin", ReadBytes(work / "plain.bin").substr(0, 40));
    Seed("bin_file", "empty.bin", "");

    WritePointCloudToPCD((work / "binary.pcd").string(), cloud, 0);
    Seed("pcd_file", "binary.pcd", ReadBytes(work / "binary.pcd"));
    {
        // The header and data are written separately because this seed needs the ASCII form. The
        // block closes the stream, so the file is complete when it is read back.
        PCDHeader header;
        io::GenerateHeader(cloud, true, false, header);
        std::ofstream ofs(work / "ascii.pcd", std::ios::binary);
        io::WritePCDHeader(ofs, header);
        io::WritePCDData(ofs, header, cloud);
    }
    Seed("pcd_file", "ascii.pcd", ReadBytes(work / "ascii.pcd"));
    {
        // A grid repeats its coordinates, so that the packed data holds back references, not only literals.
        PointCloud<PointXYZI> grid;
        // Four values of x, four of y and three of z make 48 points. Point 27 has x 3 * 0.5 = 1.5,
        // y 2 * 0.5 = 1 and z 1 * 0.5 = 0.5.
        for (int i = 0; i < 48; ++i) grid.emplace_back(i % 4 * 0.5f, i / 4 % 4 * 0.5f, i / 16 * 0.5f, 0.25f);
        PCDHeader header;
        io::GenerateHeader(grid, false, false, header);
        // The header is generated as for binary data and then relabelled, since the packed data
        // comes from CompressedPCDData and not from the library's writer.
        header.datatype = PCD_DATA_BINARY_COMPRESSED;
        std::ofstream ofs(work / "compressed.pcd", std::ios::binary);
        io::WritePCDHeader(ofs, header);
        const std::string data = CompressedPCDData(grid);
        ofs.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    Seed("pcd_file", "binary-compressed.pcd", ReadBytes(work / "compressed.pcd"));

    // Layouts other tools write, and the malformed headers and data the unit tests refuse.
    const std::string xyz = "FIELDS x y z\n";
    // Sizes are chosen to fit or to miss their header. In typed-fields.pcd a point takes 4 + 2 + 1
    // + 4 + 8 = 19 bytes, so 38 bytes hold exactly two. In width-times-height-overflows.pcd, 65536
    // * 65536 is 2^32, which is 0 in 32 bits.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"typed-fields.pcd",
         "VERSION 0.7\nFIELDS rgb z y x normal_x\nSIZE 4 2 1 4 8\nTYPE U I I F F\nCOUNT 1 1 1 1 1\n"
         "WIDTH 2\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA binary\n" +
             std::string(38, '\x01')},
        {"ascii-hex-blank-lines.pcd",
         "FIELDS x y z rgb\nTYPE I U F F\nCOUNT 1 1 1 1\nPOINTS 3\nDATA ascii\n0x10 010 1.5 2\n\n1 2 3 4\n"},
        {"counts-and-columns.pcd",
         "COLUMNS x y z\nCOUNT 2 1 3\nWIDTH 2\nHEIGHT 1\nDATA ascii\n1 2 3 4 5 6\n"},
        {"compressed-sizes-of-nothing.pcd",
         xyz + "POINTS 1\nDATA binary_compressed\n" + std::string(12, '\0')},
        {"zero-points.pcd", xyz + "POINTS 0\nDATA ascii\n"},
        {"no-z-field.pcd", "FIELDS x y rgb\nPOINTS 1\nDATA ascii\n1 2 3\n"},
        {"fields-without-names.pcd", "FIELDS\nPOINTS 1\nDATA ascii\n"},
        {"two-sizes-three-fields.pcd", xyz + "SIZE 4 4\nPOINTS 1\nDATA ascii\n"},
        {"size-1000.pcd", xyz + "SIZE 4 4 1000\nPOINTS 1\nDATA binary\n" + std::string(64, '\0')},
        {"count-too-large.pcd", xyz + "COUNT 1 1 2000000000\nPOINTS 1\nDATA binary\n"},
        {"width-times-height-overflows.pcd", xyz + "WIDTH 65536\nHEIGHT 65536\nDATA binary\n"},
        {"long-header-line.pcd", xyz + "# " + std::string(1100, 'c') + "\nPOINTS 1\nDATA ascii\n1 2 3\n"},
        {"billions-of-binary-points.pcd", xyz + "POINTS 2000000000\nDATA binary\n" + std::string(24, '\0')},
        {"billions-of-ascii-points.pcd", xyz + "POINTS 2000000000\nDATA ascii\n1 2 3\n"},
        {"binary-cut-inside-a-record.pcd", xyz + "POINTS 2\nDATA binary\n" + std::string(20, '\0')},
        {"no-data-line.pcd", xyz + "POINTS 2\n1 2 3\n"},
    };
    for (const auto& [name, bytes] : cases) Seed("pcd_file", name, bytes);
}

// Seeds the parameter_file target with one file from the library's writer and with small XML texts
// that stress the parser and the conversion of numbers.
void ParameterFileSeeds(const fs::path& work) {
    auto param = velkasim::BuiltInDeviceParameter();
    // Two values are changed before writing: a negative number and the other data type.
    param->lidar_param.view.perspectives[0] = -1.5f;
    param->lidar_param.type = RawDataType::DSP;
    const fs::path written = work / LIDAR_PARAMETER_FILE;
    config::Serialize(param, written.string());
    Seed("parameter_file", "serialized-LidarParameter.xml", ReadBytes(written));
    // 1e40 is beyond the range of a float and 16777217 is the first whole number a float cannot
    // hold. The text with a zero byte needs its length of 14 spelled out. The deep nesting opens
    // 300 elements and closes none.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"text-directly-in-sections.xml",
         "<R><ViewFieldParameter>1<a/>2<b>3</b></ViewFieldParameter><Temprature>25</Temprature></R>"},
        {"entities-and-comments.xml",
         "<?xml version=\"1.0\"?><!-- c --><R><KParameter><v>&#49;&amp;2</v></KParameter></R>"},
        {"numbers-of-every-kind.xml",
         "<R><SourceDataType><v>1.9</v></SourceDataType><LimitParameter><a>-1</a><b>1e40</b><c>nan</c>"
         "</LimitParameter><EchoParameter><a>16777217</a><b>abc</b></EchoParameter></R>"},
        {"short-section.xml", "<Root><ViewFieldParameter><a>1</a><a>2</a></ViewFieldParameter></Root>"},
        {"no-element.xml", "<?xml version=\"1.0\"?>\n<!-- empty -->\n"},
        {"unclosed.xml", "<Root><Temprature>1</Root>"},
        {"nul-inside.xml", std::string("<Root>\0</Root>", 14)},
        {"cdata-and-attributes.xml",
         "<R a='1' b=\"x&lt;\"><![CDATA[<x>]]><KParameter k='v'>2</KParameter></R>"},
        {"deep-nesting.xml",
         [] {
             std::string deep;
             for (int i = 0; i < 300; ++i) deep += "<a>";
             return deep;
         }()},
    };
    for (const auto& [name, bytes] : cases) Seed("parameter_file", name, bytes);
}

std::string Joined(const std::vector<uint8_t>& bytes) { return Bytes(bytes.data(), bytes.size()); }

// Seeds the read_reply, velkasim_request, live_datagram and velkasim_command_line targets. It must
// run after SourceFileSeeds, because its measurement packet is cut from a seed written there.
void ProtocolSeeds() {
    const auto reply = velkasim::MakeReadReply(0x64, 0x12345678);
    Seed("read_reply", "reply.bin", Bytes(reply.data(), reply.size()));
    Seed("read_reply", "reply-one-byte-short.bin", Bytes(reply.data(), reply.size() - 1));
    Seed("read_reply", "request-echoed.bin", Joined(GetReadRegisterPackets(STATUS_REG).front()));
    std::string broken_end = Bytes(reply.data(), reply.size());
    // The reply has 14 bytes, so this clears the last one and leaves the length right.
    broken_end[13] = 0;
    Seed("read_reply", "reply-broken-end-marker.bin", broken_end);

    LaserParameter laser;
    laser.level = 10;
    laser.factor = 5;
    laser.pulse_width = 8;
    IntervalSetParameter view;
    view.steps = {20, 20, 20, 20};
    view.parameters = {-400, -200, 0, 200, 400};
    view.IsValid(10, 400, 100000, 1);
    std::vector<DataPackets> sets = {
        GetRegisterPackets(LASER_CTL, {{1, 0, 3, 5, 7}}),
        GetReadRegisterPackets(STATUS_REG),
        GetViewFieldPackets(view),
        GetLaserPackets(laser),
        GetGalvanometerPackets(std::vector<uint16_t>(16, 0x0800), 10),
    };
    // Parentheses, not braces: 146 copies of one command.
    VelkaCommandPacket longest(146, VelkaRegisterCommand(REG_RW_24_090, 0xFFFFFFFF));
    sets.push_back({GenerateVEROPacket(longest)});
    // The number runs on across all sets, so a packet added in the middle renames every seed after
    // it. New sets are best put at the end.
    int n = 0;
    for (const auto& set : sets) {
        for (const auto& packet : set)
            Seed("velkasim_request", "packet-" + std::to_string(n++), Joined(packet));
    }
    Seed("velkasim_request", "measurement-sized.bin", std::string(1468, '\xE7'));

    // The live scanner's receive path: datagrams, each after a control byte (bit 0 started, bit 1 a read
    // under way, bit 2 an echo of this length awaited, bit 3 a read reply awaited, bits 4-7 new kernel
    // drops) and a little-endian 16-bit length.
    auto datagram = [](uint8_t control, const std::string& bytes) {
        // A length of 3000 is 0x0BB8 and is stored as B8 0B. The 16-bit field limits a datagram to
        // 65535 bytes.
        const auto len = static_cast<uint16_t>(bytes.size());
        return std::string{static_cast<char>(control), static_cast<char>(len & 0xFF),
                           static_cast<char>(len >> 8)} +
               bytes;
    };
    const std::string echo = Joined(GetRegisterPackets(LASER_CTL, {{1, 0, 3, 5, 7}}).front());
    const std::string read_reply = Bytes(reply.data(), reply.size());
    // Skips the file header and the first record header, which leaves the first packet alone. If
    // the seed were absent, ReadBytes would return an empty string and substr would throw.
    const std::string measurement =
        ReadBytes(g_root / "source_file" / "recording-with-frame-boundary.vk")
            .substr(sizeof(VelkaFileHeader) + sizeof(VelkaPacketHeader), sizeof(VelkaFPGAData));
    std::string broken = measurement;
    // Breaks the start marker but keeps the length, so the packet can be told from a good one only
    // by its content.
    broken[0] = 0;
    // The control byte 0x31 means started with three new kernel drops: bit 0 is set and the upper
    // four bits hold 3.
    Seed("live_datagram", "stream-while-started",
         datagram(1, measurement) + datagram(1, measurement) + datagram(0x31, measurement) +
             datagram(1, broken));
    // The device is not started in either case, so good packets arrive too early.
    Seed("live_datagram", "stream-before-start", datagram(0, measurement) + datagram(0, measurement));
    // Control 5 is started with an echo awaited; 11 is started, with a read under way and its
    // reply awaited.
    Seed("live_datagram", "echo-and-read-reply-among-data",
         datagram(5, echo) + datagram(1, measurement) + datagram(11, read_reply) + datagram(1, measurement));
    // None of these arrives at a started device. Control 12 awaits an echo and a read reply at
    // once while a datagram of measurement size comes in.
    Seed("live_datagram", "echo-expected-but-junk-comes",
         datagram(4, std::string(7, '\x01')) + datagram(8, echo) + datagram(12, std::string(1468, '\xE7')));
    // The target moves on only by the bytes it kept, so whatever exceeds its buffer is read as
    // further datagrams, with control 0x55 and length 0x5555.
    Seed("live_datagram", "longer-than-the-receive-buffer", datagram(1, std::string(3000, '\x55')));

    // Working command lines next to ones with an impossible address and port, zero frames, an
    // unknown command and no arguments at all.
    const std::vector<std::vector<std::string>> command_lines = {
        {"record", "--out", "demo", "--frames", "5", "--velka1", "--seed", "3", "-v"},
        {"serve", "--bind", "127.0.0.1:0", "--host", "127.0.0.1:2368", "--pps", "100", "--drop-fraction",
         "0.5", "--junk-every", "7", "--echo-delay-ms", "20", "--corrupt-echo"},
        {"serve", "--bind", "300.1.1.1:99999"},
        {"record", "--frames", "0", "--out", "x"},
        {"record", "--help"},
        {"bogus"},
        {},
    };
    // Numbering starts again, as these seeds go to another target.
    n = 0;
    for (const auto& args : command_lines) {
        std::string joined;
        // A zero byte separates the arguments, since it cannot occur inside one. There is none at
        // the end, and an empty list gives an empty file.
        for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? std::string(1, '\0') : "") + args[i];
        Seed("velkasim_command_line", "args-" + std::to_string(n++), joined);
    }
}

void LogConfSeeds() {
    // The first two cases cover the synchronous and the asynchronous settings. Of the rest only
    // syntax-error.toml is broken as TOML; the others are well formed, so what is unusual about
    // them lies in names, types and values. The last one writes its sinks and loggers as inline
    // tables instead of [[sink]] and [[logger]] sections.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sinks-patterns-loggers.toml", R"(global_pattern = "G %l %v"

[[sink]]
name = "file"
type = "basic_file_sink_mt"
filename = "logs/out.log"
create_parent_dir = true
level = "info"

[[sink]]
name = "rotating"
type = "rotating_file_sink_st"
base_filename = "logs/rot.log"
max_size = "10M"
max_files = 3

[[sink]]
name = "daily"
type = "daily_file_sink_mt"
base_filename = "logs/day.log"
rotation_hour = 23
rotation_minute = 59

[[sink]]
name = "console"
type = "color_stdout_sink_mt"

[[pattern]]
name = "short"
value = "%v"

[[logger]]
name = "Rangix"
sinks = ["file", "console"]
pattern = "short"
level = "debug"
flush_level = "err"
)"},
        {"async.toml", R"([global_thread_pool]
queue_size = 128
num_threads = 1

[[thread_pool]]
name = "pool"
queue_size = 64
num_threads = 2

[[sink]]
name = "null"
type = "null_sink_st"

[[logger]]
name = "a"
type = "async"
sinks = ["null"]
thread_pool = "pool"
overflow_policy = "overrun_oldest"

[[logger]]
name = "b"
type = "async"
sinks = ["null"]
)"},
        {"unknown-sink.toml", "[[sink]]\nname = \"s\"\ntype = \"syslog_sink_mt\"\n"},
        {"sink-not-array.toml", "sink = 3\n"},
        {"missing-sink.toml", "[[logger]]\nname = \"x\"\nsinks = [\"nothing\"]\n"},
        {"bad-level.toml", "[[sink]]\nname = \"s\"\ntype = \"null_sink_mt\"\nlevel = \"loud\"\n"},
        {"bad-size.toml",
         "[[sink]]\nname = \"s\"\ntype = \"rotating_file_sink_mt\"\nbase_filename = \"x\"\nmax_size = "
         "\"12Q\"\n"
         "max_files = 1\n"},
        {"duplicate-names.toml",
         "[[sink]]\nname = \"s\"\ntype = \"null_sink_mt\"\n[[sink]]\nname = \"s\"\ntype = "
         "\"null_sink_st\"\n"},
        {"syntax-error.toml", "[[sink]\nname = \n"},
        {"inline-tables.toml",
         "sink = [{name = \"n\", type = \"stderr_sink_st\"}]\n"
         "logger = [{name = \"l\", sinks = [\"n\"], type = \"sync\"}]\n"},
    };
    for (const auto& [name, bytes] : cases) Seed("log_conf", name, bytes);
}

}  // namespace

// Returns 2 for wrong usage, 1 when a seed could not be made and 0 on success.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    const fs::path work = fs::temp_directory_path() / "rangix-make-seeds";
    // The directory has a fixed name, so leftovers of a run that failed are cleared before use.
    fs::remove_all(work);
    fs::create_directories(work);
    try {
        // Comes before ProtocolSeeds, which reads one of its seeds. The other steps do not depend
        // on each other.
        SourceFileSeeds(work);
        PointCloudSeeds(work);
        CaptureSeeds(work);
        ParameterFileSeeds(work);
        ProtocolSeeds();
        LogConfSeeds();
    } catch (const std::exception& e) {
        // Seeds written before the failure stay in the corpus, and the work directory is kept as
        // well.
        std::fprintf(stderr, "make_seeds: %s\n", e.what());
        return 1;
    }
    fs::remove_all(work);
    return 0;
}
