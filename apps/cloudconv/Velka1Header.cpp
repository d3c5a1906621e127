/*
 * Recognises a Velka 1 recording by its first record and rewrites one with a new header. A rewrite
 * reads the old header, converts it and compares it with the requested one, and only then creates
 * the target and copies the remaining bytes. Both descriptors close themselves, and failures
 * travel back as an outcome with a reason rather than as exceptions.
 */
#include "Velka1Header.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

namespace cloudconv {
namespace {

constexpr std::size_t kCopyBlock = std::size_t{1} << 20;

/// A file descriptor, closed on every path.
class Descriptor {
  public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    explicit operator bool() const { return m_fd >= 0; }
    int get() const { return m_fd; }
    /// Closes now; 0 or the error that closing reported.
    int Close() {
        const int result = ::close(m_fd);
        // Marks the descriptor as closed even after an error, so the destructor can't close a
        // number that the system may have given to another file.
        m_fd = -1;
        return result == 0 ? 0 : errno;
    }

  private:
    int m_fd;
};

std::string SystemError(int err) { return std::generic_category().message(err); }

RewriteOutcome CannotRead(int err) {
    return {RewriteOutcome::Failed, "the source file cannot be read: " + SystemError(err)};
}

RewriteOutcome CannotWrite(int err) {
    return {RewriteOutcome::Failed, "the new source file cannot be written: " + SystemError(err)};
}

/// Reads until `size` bytes or the end of the file; the count, or -1 with errno set.
ssize_t ReadFull(int fd, void* data, std::size_t size) {
    auto* out = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        // A signal interrupted the call before any byte arrived, so the same range is asked for
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

/// Writes all `size` bytes; false with errno set when the file takes no more.
bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* in = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, in, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        in += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Code 0 is the lowest four bits: for 0x654321, index 0 gives 1 and index 5 gives 6.
uint32_t Code(uint32_t meta_data, int index) { return (meta_data >> (4 * index)) & 0xFu; }

/// Writes `header`, then the rest of `in` unchanged.
RewriteOutcome WriteRewrite(int in, int out, const tovan::lidar::VelkaFileHeader& header) {
    if (!WriteAll(out, &header, sizeof header)) return CannotWrite(errno);
    // Not zero-filled: only what was read is written, and a short recording touches little of it.
    const std::unique_ptr<char[]> block(new char[kCopyBlock]);
    // `in` must already stand just past the old header, because copying starts at its current
    // position. With 2.5 MiB left, the passes copy 1, 1 and 0.5 MiB, and a fourth reads nothing
    // and ends the loop.
    for (;;) {
        const ssize_t n = ReadFull(in, block.get(), kCopyBlock);
        if (n < 0) return CannotRead(errno);
        // An empty outcome means success, as its kind defaults to Done.
        if (n == 0) return {};
        if (!WriteAll(out, block.get(), static_cast<std::size_t>(n))) return CannotWrite(errno);
    }
}

}  // namespace

tovan::lidar::VelkaFileHeader FileHeader::GetNewHeader() const {
    tovan::lidar::VelkaFileHeader header;
    // Zero codes mean that the steps and angles are dropped too, whatever they hold.
    if (meta_data == 0) return header;
    header.file_type = Code(meta_data, 0);
    header.lazer_type = Code(meta_data, 1);
    header.factor_number = Code(meta_data, 2);
    header.pulse_width = Code(meta_data, 3);
    header.echo_number = Code(meta_data, 4);
    header.frame_number = Code(meta_data, 5);
    header.step1 = steps[0];
    header.step2 = steps[1];
    header.step3 = steps[2];
    header.step4 = steps[3];
    header.angle1 = angles[0];
    header.angle2 = angles[1];
    header.angle3 = angles[2];
    header.angle4 = angles[3];
    header.angle5 = angles[4];
    return header;
}

RewriteOutcome RewriteVelka1Recording(const std::string& source, const std::string& target,
                                      const tovan::lidar::VelkaFileHeader& header) {
    Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return CannotRead(errno);
    FileHeader old_header;
    const ssize_t got = ReadFull(in.get(), &old_header, sizeof old_header);
    if (got < 0) return CannotRead(errno);
    // End of file inside the header leaves some fields unread, so they must not be compared.
    if (got != static_cast<ssize_t>(sizeof old_header)) {
        return {RewriteOutcome::Failed, "the file is shorter than a Velka 1 header"};
    }
    // Checked before the target is opened with O_TRUNC, so a mismatch leaves a file already at
    // that path untouched.
    if (!(old_header.GetNewHeader() == header)) {
        return {RewriteOutcome::Failed, "its header differs from the operating parameters given with -p"};
    }
    Descriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) return {RewriteOutcome::CannotCreate, SystemError(errno)};
    // The header was consumed above, so `in` now stands at the first record.
    RewriteOutcome outcome = WriteRewrite(in.get(), out.get(), header);
    // A file system may report a failed write only when the file is closed.
    if (const int err = out.Close(); err != 0 && outcome.kind == RewriteOutcome::Done)
        outcome = CannotWrite(err);
    // Reached only once the target has been opened, so this removes a partial copy; an earlier
    // return leaves the path alone. The descriptor is closed by then.
    if (outcome.kind != RewriteOutcome::Done) ::unlink(target.c_str());
    return outcome;
}

bool LooksLikeVelka1Recording(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char bytes[sizeof(FileHeader) + sizeof(tovan::lidar::VelkaPacketHeader) + 4];
    // A file too short to hold the old header, one record header and the marker fails this read
    // and is not recognised.
    if (!in.read(bytes, sizeof bytes)) return false;
    tovan::lidar::VelkaPacketHeader record;
    // Copied out because the record starts at an offset in a char array, which need not be aligned
    // for its type.
    std::memcpy(&record, bytes + sizeof(FileHeader), sizeof record);
    uint32_t marker = 0;
    std::memcpy(&marker, bytes + sizeof(FileHeader) + sizeof record, sizeof marker);
    // Both lengths and the marker must match, so a chance match of one field in another kind of
    // file is not enough.
    return record.capture_len == tovan::lidar::VELKA_FPGA_RAW_DATA_SIZE &&
           record.len == tovan::lidar::VELKA_FPGA_RAW_DATA_SIZE &&
           marker == tovan::lidar::VELKA_FPGA_RAW_DATA_HEADER;
}

}  // namespace cloudconv

namespace tovan::lidar {

bool operator==(const VelkaFileHeader& a, const VelkaFileHeader& b) {
    // A NaN angle equals nothing, not even itself, so a header holding one never matches and its
    // rewrite is refused; 0.0 and -0.0 do match.
    return a.file_type == b.file_type && a.frame_number == b.frame_number && a.echo_number == b.echo_number &&
           a.lazer_type == b.lazer_type && a.factor_number == b.factor_number &&
           a.pulse_width == b.pulse_width && a.step1 == b.step1 && a.step2 == b.step2 && a.step3 == b.step3 &&
           a.step4 == b.step4 && a.angle1 == b.angle1 && a.angle2 == b.angle2 && a.angle3 == b.angle3 &&
           a.angle4 == b.angle4 && a.angle5 == b.angle5;
}

}  // namespace tovan::lidar
