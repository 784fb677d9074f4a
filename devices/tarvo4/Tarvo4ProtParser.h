#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace core {

struct CalibrationCoefficients;

// Base of the interface protocol parsers.
class CParser {
public:
    virtual ~CParser() = default;
};

// Builds Tarvo4 request frames and decodes replies and data frames.
//
// A frame is 0x7D, a length byte L (command, port word and payload), the
// command or reply code, a little-endian port word, the payload and 0x7E.
// Builders write into a caller buffer (16 bytes, 256 for the several-ids
// read) and return the frame length; checks return 1 or the value, -1 on
// any mismatch, and never throw.
class CTarvo4ProtParser : protected CParser {
public:
    using ParameterList = std::vector<std::pair<int, int>>;           // (id, size)
    using ParameterValues = std::shared_ptr<std::vector<std::pair<int, float>>>;  // (id, value)

    // Bit 23 of a decode result: end-of-measurement frames were met; bits 8
    // to 15 hold how many.
    static constexpr std::uint32_t kEndFlag = 0x800000;
    static constexpr int kFrameStart = 0x7D;
    static constexpr int kFrameEnd = 0x7E;
    // Sample sets are numbered 0 to kMaxSetIndex. A recording holds far fewer
    // sets, so a data frame whose index word is above it is damaged, and the
    // numbers counted on past it start over at 0.
    static constexpr std::int32_t kMaxSetIndex = 0x7FFFFFFF;

    CTarvo4ProtParser() = default;
    ~CTarvo4ProtParser() override = default;

    virtual int buildReadParameter(int port, int id, std::uint8_t* buffer) const;
    virtual std::int64_t parseParameterReply(const std::uint8_t* reply, int length, int id, int size) const;
    virtual std::int64_t parseSensorParameterReply(const std::uint8_t* reply, int length, int id, int size) const;
    virtual int parseChannelValuesReply(const std::uint8_t* reply, int length, std::int32_t* values, int n) const;
    virtual int buildStart(std::uint8_t* buffer) const;
    virtual int buildStop(std::uint8_t* buffer) const;
    // Index of the end byte of the last whole frame of the longest prefix that
    // ends with one (bytes 0..index copied to out), 0 when none can be taken.
    virtual int extractFrames(const std::uint8_t* received, int count, std::uint8_t* out) const;
    // Decodes length bytes of whole frames: appends the index word of the
    // first data frame and then every 16-bit sample to store[storeCount...].
    // Malformed frames are skipped and counted in dropped, among them a data
    // frame whose index word would be taken but is above kMaxSetIndex (the
    // next data frame's is taken then); only 0x38 frames count as end
    // indications. 0, or the end flags.
    virtual std::uint32_t decodeDataFrames(const std::uint8_t* frames, int length, std::int32_t* store,
                                           int& storeCount, int channelCount, int* dropped = nullptr) const;
    // Moves the whole sample sets of channelCount values each that fit into
    // capacity from the front of the store into values; the rest moves to
    // the front and firstSetIndex (the set number of store[0]) goes on by
    // the sets taken, starting over at 0 past kMaxSetIndex. The number of
    // values taken.
    static int takeWholeSets(std::vector<std::int32_t>& store, int& storeCount, int& firstSetIndex,
                             int channelCount, int capacity, int* values);
    virtual ParameterList getCalibrationParameterList(int kind) const;
    // The calibration record of channel `channelNumber` from the values its
    // parameter list read; false when one of the five values is missing.
    static bool calibrationFromValues(const std::vector<std::pair<int, float>>& values, int channelNumber,
                                      CalibrationCoefficients& record);
    virtual void computeRateSettings(int channelCount, float rateHz, int& period, int& setsPerBlock,
                                     int& timeUnit) const;
    virtual int getStatusByte() const { return m_statusByte; }
    virtual int getDataLength() const { return m_dataLength; }
    // How many values decodeDataFrames may append for length bytes of
    // frames: the store must have room for them.
    virtual std::size_t maxDecodedValues(int length) const;

    int buildWriteParameter(int port, int id, std::uint32_t value, int size, std::uint8_t* buffer) const;
    int checkWriteReply(const std::uint8_t* reply, int length) const;
    int buildReadSensorParameter(int port, int id, std::uint8_t* buffer) const;
    // The size value bytes from byte 6 as characters; "-1" on mismatch. A
    // negative id accepts any id.
    std::string parseParameterText(const std::uint8_t* reply, int length, int id, int size) const;
    int buildWriteSensorParameter(int port, int id, std::uint32_t value, int size, std::uint8_t* buffer) const;
    int checkSensorWriteReply(const std::uint8_t* reply, int length) const;
    int buildSensorCommand(int port, int command, int parameter, std::uint8_t* buffer) const;
    int buildReadSensorParameters(int port, const ParameterList& ids, std::uint8_t* buffer) const;
    // Empty pointer when the reply does not match.
    ParameterValues parseSensorParametersReply(const std::uint8_t* reply, int length, const ParameterList& ids,
                                               int totalSize) const;
    int buildReadChannelValues(int port, std::uint8_t* buffer) const;
    int buildChannelRange(int port, int channel, int range, std::uint8_t* buffer) const;
    int buildCommand(int code, std::uint8_t* buffer) const;
    int buildIdentify(std::uint8_t* buffer) const;

    // size bytes, least significant first.
    static std::uint32_t readLittleEndian(const std::uint8_t* bytes, int size);

protected:
    // 7D, L, code, the port word, the payload and 7E; returns the length.
    static int buildFrame(int code, int port, std::initializer_list<std::uint8_t> payload, std::uint8_t* buffer);

    // Written by the decoder on the record thread, read by others.
    mutable std::atomic<int> m_statusByte{-1};
    mutable std::atomic<int> m_dataLength{-1};
};

}  // namespace core
