// The ZIP records that the reader and the writer both know: signatures, fixed lengths,
// markers, flags and methods. All fields are little-endian. For zip_reader.cpp and
// zip_writer.cpp only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace support::zip {

// Record signatures and fixed sizes; all fields are little-endian.
inline constexpr std::uint32_t kLocalSig = 0x04034b50;
inline constexpr std::uint32_t kCentralSig = 0x02014b50;
inline constexpr std::uint32_t kEndSig = 0x06054b50;
inline constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
inline constexpr std::uint32_t kZip64EndSig = 0x06064b50;
inline constexpr std::uint32_t kDescriptorSig = 0x08074b50;
inline constexpr std::size_t kLocalLen = 30;
inline constexpr std::size_t kCentralLen = 46;
inline constexpr std::size_t kEndLen = 22;
inline constexpr std::size_t kZip64LocatorLen = 20;
inline constexpr std::size_t kZip64EndLen = 56;
inline constexpr std::size_t kMaxComment = 0xFFFF;
// The largest 32-bit and 16-bit values double as ZIP64 markers: the writer stops below
// them; the reader takes the value from the ZIP64 records instead.
inline constexpr std::uint32_t kMarker32 = 0xFFFFFFFF;
inline constexpr std::uint16_t kMarker16 = 0xFFFF;

inline constexpr std::uint16_t kFlagEncrypted = 1u << 0;
inline constexpr std::uint16_t kFlagPatched = 1u << 5;
inline constexpr std::uint16_t kFlagDescriptor = 1u << 3;
inline constexpr std::uint16_t kFlagStrongEncryption = 1u << 6;
inline constexpr std::uint16_t kFlagUtf8 = 1u << 11;
inline constexpr std::uint16_t kFlagMaskedHeaders = 1u << 13;
inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflated = 8;
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;
inline constexpr std::uint16_t kTimestampExtraId = 0x5455;

}  // namespace support::zip
