// The recording file (.vxr): the on-disk records, their sizes and the checksum that guards each.
//
// Layout, every number little-endian:
//
//   FileHeader      64 bytes at offset 0
//   CameraMeta      meta_size bytes (256 in version 1): identity and sensor configuration
//   calibration     calib_size bytes: the camera's calibration package as the camera stores it
//   frames          one FrameHeader (56 bytes) followed by stored_size payload bytes, per frame
//   IndexHeader     16 bytes, then count IndexEntry records (16 bytes each)
//   Trailer         32 bytes, the last bytes of the file
//
// Every record carries a CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320, initial and final
// XOR 0xFFFFFFFF: the zlib crc32) over its own bytes before the CRC field; the header's meta_crc
// covers CameraMeta and the calibration package; a frame's payload_crc covers its stored payload.
// A file cut short (crash, full disk) has no valid trailer: a reader scans the frames from the end
// of the calibration package and keeps every frame whose header and payload are whole and intact.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vxtof::record {

constexpr char kFileMagic[8] = {'V', 'X', 'T', 'O', 'F', 'R', 'E', 'C'};
constexpr char kTrailerMagic[8] = {'V', 'X', 'R', 'E', 'C', 'E', 'N', 'D'};
constexpr uint32_t kFrameMagic = 0x52465856;  // "VXFR"
constexpr uint32_t kIndexMagic = 0x58495856;  // "VXIX"
constexpr uint16_t kVersion = 1;

// Bounds a reader applies before it allocates anything.
constexpr uint32_t kMaxMetaSize = 64 * 1024;
constexpr uint32_t kMaxCalibSize = 64 * 1024 * 1024;
constexpr uint32_t kMaxFrameSize = 0x7FFFFFF;  // the stream's own limit on a frame length

// FileHeader.flags
constexpr uint32_t kFlagCompressed = 1;  // frames were written with zstd where it paid off

// FrameHeader.encoding
constexpr uint16_t kEncodingRaw = 0;
constexpr uint16_t kEncodingZstd = 1;

#pragma pack(push, 1)
struct FileHeader {
  char magic[8];           // kFileMagic
  uint16_t version;        // kVersion
  uint16_t header_size;    // sizeof(FileHeader)
  uint32_t meta_size;      // bytes of CameraMeta that follow
  uint32_t calib_size;     // bytes of calibration package after CameraMeta (0: none)
  uint32_t flags;          // kFlag*
  uint64_t start_time_ns;  // host wall clock (Unix epoch) when the recording was opened
  uint32_t meta_crc;       // CRC-32 of CameraMeta and the calibration package
  uint64_t start_mono_ns;  // host monotonic clock at the same moment (frame times use it)
  uint8_t reserved[16];
  uint32_t header_crc;  // CRC-32 of the 60 bytes before it
};

struct CameraMeta {
  char product[32];  // camera parameter 3, NUL-terminated
  char ident2[32];   // parameter 2
  uint8_t ident5[32];
  uint8_t ident6[8];
  uint8_t ident5_len;
  uint8_t ident6_len;
  uint8_t usb_speed;  // 0 unknown, 1 low, 2 full, 3 high, 4 super
  uint8_t bus;
  uint8_t port;
  uint8_t reserved0[3];
  uint16_t part_type;
  uint16_t part_version;
  uint16_t chip_id;
  uint16_t wafer_id;
  uint16_t firmware_version;  // 0 when not known
  uint16_t reserved1;
  // Sensor configuration when the recording was opened.
  int32_t mod_freq_khz;
  int32_t mod_freq_index;
  int32_t integration_time_3d_us;
  int32_t integration_time_2d_us;
  uint8_t imaging_mode;  // camera parameter 10
  uint8_t reserved2[3];
  uint8_t reserved[112];
};

struct FrameHeader {
  uint32_t magic;        // kFrameMagic
  uint32_t stored_size;  // payload bytes that follow this header
  uint32_t frame_size;   // bytes of the frame as the camera delivered it
  uint16_t encoding;     // kEncoding*
  uint16_t frame_format;
  uint64_t host_time_ns;    // host monotonic clock when the frame arrived
  uint32_t sequence;        // 0, 1, 2, ... in the order written
  uint32_t camera_counter;  // the camera's own frame counter (stream header extra word)
  uint16_t frame_idx;
  uint16_t temp_chip;  // stream header temperature words
  uint16_t temp_illum;
  uint16_t reserved;
  uint32_t width;
  uint32_t height;
  uint32_t payload_crc;  // CRC-32 of the stored payload
  uint32_t header_crc;   // CRC-32 of the 52 bytes before it
};

struct IndexHeader {
  uint32_t magic;  // kIndexMagic
  uint32_t count;
  uint64_t reserved;
};

struct IndexEntry {
  uint64_t offset;        // file offset of the frame's FrameHeader
  uint64_t host_time_ns;  // as in its FrameHeader
};

struct Trailer {
  char magic[8];          // kTrailerMagic
  uint64_t index_offset;  // file offset of the IndexHeader
  uint32_t count;         // frames in the index
  uint32_t index_crc;     // CRC-32 of IndexHeader and the entries
  uint32_t reserved;
  uint32_t trailer_crc;  // CRC-32 of the 28 bytes before it
};
#pragma pack(pop)

static_assert(sizeof(FileHeader) == 64);
static_assert(sizeof(CameraMeta) == 256);
static_assert(sizeof(FrameHeader) == 56);
static_assert(sizeof(IndexHeader) == 16);
static_assert(sizeof(IndexEntry) == 16);
static_assert(sizeof(Trailer) == 32);
static_assert(offsetof(FileHeader, header_crc) == 60);
static_assert(offsetof(FrameHeader, header_crc) == 52);
static_assert(offsetof(Trailer, trailer_crc) == 28);

// CRC-32 continuing from crc (0 to start).
uint32_t crc32(uint32_t crc, const void* data, size_t len);

// The CRC of a record over its bytes before its last 4-byte field.
template <typename T>
uint32_t record_crc(const T& r) {
  return crc32(0, &r, sizeof(T) - 4);
}

}  // namespace vxtof::record
