#pragma once

// Parsers of the Tarvo4 interfaces whose frames differ from the common ones in
// rate settings, calibration parameters, data-frame layout or extra commands.
#include "devices/tarvo4/Tarvo4ProtParser.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace core {

// The fast four-input meter. Its data frames carry, after the port word, a
// wide-sample size code s, a wide mask and the index word; then, position by
// position of a sample set, s + 1 bytes where the mask bit of the position is
// set and 2 bytes elsewhere. Its channel values are 24 bits wide for inputs 1
// and 2 and 16 bits for inputs 3 and 4.
class CT4AlvexLinkProtParser : public CTarvo4ProtParser {
public:
    // The values of the inputs selected by the 4-bit selection (bit k: input
    // k + 1) in input order; -1 when the reply does not match.
    int parseChannelValuesReply(const std::uint8_t* reply, int length, std::int32_t* values,
                                int selection) const override;
    // Also takes the status byte of 0x40 frames, counts 0x48 frames as ends,
    // and takes a 0x48 frame right after a data frame (with the length byte
    // that follows it) as the number of that frame's valid bytes.
    std::uint32_t decodeDataFrames(const std::uint8_t* frames, int length, std::int32_t* store, int& storeCount,
                                   int channelCount, int* dropped = nullptr) const override;
    // As the common extraction, with the byte after each 0x48 frame taken as
    // its length byte whatever its value. A data frame followed by a 0x48
    // frame whose length byte has not arrived yet stays with both for the
    // next call, so the frame is cut to its valid bytes.
    int extractFrames(const std::uint8_t* received, int count, std::uint8_t* out) const override;
    // Kinds 1 to 6: ten gain and offset ids, interleaved; empty otherwise.
    ParameterList getCalibrationParameterList(int kind) const override;
    std::size_t maxDecodedValues(int length) const override;

    // Period and time unit as the common rate settings; the packet size is
    // the most whole sample sets of the selected inputs that fit 246 bytes, in
    // bytes (0 when nothing is selected).
    void computePacketSettings(int& period, int& packetSize, int& timeUnit, int channelCount, int selection,
                               float rateHz) const;

    int buildReadCalibrationBlock(int port, int value, std::uint8_t* buffer) const;
    int buildSetCoupling(int position, int value, std::uint8_t* buffer) const;
    int buildReadRanges(std::uint8_t* buffer) const;
    int buildReadCoupling(std::uint8_t* buffer) const;
    int buildResetSettings(std::uint8_t* buffer) const;
    int buildReadSampleTypes(std::uint8_t* buffer) const;
};

// The data logger: rates up to 2000 Hz.
class CTrekkoLink2ProtParser : public CTarvo4ProtParser {
public:
    void computeRateSettings(int channelCount, float rateHz, int& period, int& setsPerBlock,
                             int& timeUnit) const override;
};

// The Hall-effect unit: two calibration values per channel.
class CT4HallEffectUnitProtParser : public CTarvo4ProtParser {
public:
    // Kinds 1 to 5: ids 2k + 16 and 2k + 17; empty otherwise.
    ParameterList getCalibrationParameterList(int kind) const override;
};

// The network interface: every request goes out in an envelope that names
// the request and the number of reply bytes expected. Builders return the
// envelope, or an empty text when the frame cannot be built.
class CWavriLink2ProtParser : public CTarvo4ProtParser {
public:
    std::string buildIdentifyRequest() const;
    std::string buildStartRequest(int requestId) const;
    std::string buildStopRequest(int requestId) const;
    std::string buildStartStreamRequest(int count, int interval, int requestId) const;
    std::string buildStopStreamRequest(int requestId) const;
    std::string buildReadSensorParameterRequest(int id, int size, int requestId) const;
    std::string buildReadSensorParametersRequest(const ParameterList& ids, int requestId) const;
    std::string buildWriteParameterRequest(int id, int size, std::uint32_t value, int requestId) const;
    std::string buildChannelRangeRequest(int channel, int range, int requestId) const;
    std::string buildSensorCommandRequest(int command, int parameter, int requestId) const;
    std::string buildWriteSensorParameterRequest(int id, int size, std::uint32_t value, int requestId) const;

    // "<id>", the request id, "</id><data>", the frame bytes,
    // "</data><expect>", the expected reply length, "</expect>".
    static std::string envelope(int requestId, const std::uint8_t* frame, int length, long long expected);
};

// The function generator: the generator itself answers at the port word
// 0x0100, parameter replies carry 0x1A, and it measures one 24-bit value.
class CDigiFGProtParser : public CTarvo4ProtParser {
public:
    static constexpr int kGeneratorPort = 0x0100;

    // Replies with 0x1A, as the interface parameters do.
    std::int64_t parseSensorParameterReply(const std::uint8_t* reply, int length, int id, int size) const override;
    // One 24-bit value, whatever count is asked for; -1 on mismatch.
    int parseChannelValuesReply(const std::uint8_t* reply, int length, std::int32_t* values, int n) const override;
    int buildStart(std::uint8_t* buffer) const override;
    int buildStop(std::uint8_t* buffer) const override;
    // The data frames of the meter above, without status and end-length
    // frames.
    std::uint32_t decodeDataFrames(const std::uint8_t* frames, int length, std::int32_t* store, int& storeCount,
                                   int channelCount, int* dropped = nullptr) const override;
    // Rates up to 1000 Hz; sets per block without the lower bound of one set
    // per channel.
    void computeRateSettings(int channelCount, float rateHz, int& period, int& setsPerBlock,
                             int& timeUnit) const override;
    std::size_t maxDecodedValues(int length) const override;

    // 7D 03 code 00 01 7E.
    int buildGeneratorCommand(int code, std::uint8_t* buffer) const;
    // 1 when the reply acknowledges the command (0x38 for 0x51 and 0x52, 0x1B
    // for the settings commands), else -1.
    int checkGeneratorReply(const std::uint8_t* reply, int length, int code) const;
};

}  // namespace core
