/*
 * Supplies a CAdapter whose every override either does nothing or returns a fixed answer, so a
 * time device can sit behind the adapter interface without any hardware. Integer queries answer 0,
 * strings come back empty, and the device never reports a connection.
 */
#pragma once

#include "core/Adapter.h"

namespace core {

// The pseudo adapter behind a session's time device: talks to nothing and
// answers every operation with a constant.
class CTimeAdapter : public CAdapter {
public:
    void open() override {}
    void close() override {}
    int startRecording() override { return 0; }
    int stopRecording() override { return 0; }
    int setMeasuringRateInHz(int, float, int) override { return 0; }
    float getMeasuringRateInHz() override { return 0.0f; }
    std::string getSoftwareInfo() override { return {}; }
    std::string getHardwareInfo() override { return {}; }
    int getDeviceType() override { return 0; }
    int getPortCount() override { return 0; }
    int getDeviceNumber(int) override { return 0; }
    int getSensorId(int) override { return 0; }
    void setLocked(bool) override {}
    int getMode() override { return 0; }
    void setMode(int) override {}
    // Reports no connection, even after open.
    bool isConnected() override { return false; }
    void setListener(IDataListener*) override {}
    std::string getSerial() override { return {}; }
    int getMaxChannelsMask(CSensor*, int) override { return 0; }
    bool hasTriggerSettings() override { return false; }
    void getTriggerInputs(std::vector<TriggerInput>&) override {}
    std::string getTriggerSettings() override { return {}; }
    void reportError(const std::string&, int) override {}
    int setCalibrationValues(int, int, float, float) override { return 0; }
    int getStatus() override { return 0; }
    // Resetting settings and stopping a measurement both report success, although nothing is done.
    bool resetSettings() override { return true; }
    bool stopMeasurement() override { return true; }
    // The only negative answer: received data is refused with -1, where the other integer
    // operations answer 0.
    int onDataReceived(const std::vector<std::uint8_t>&) override { return -1; }
    int getSingleValues(int, int, int*) override { return 0; }
};

}  // namespace core
