#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace core {

class CAdapter;
class CSensor;

// A connected device as the rest of the engine sees it: its identity, lock
// state and adapter.
class CDevice {
public:
    explicit CDevice(std::shared_ptr<CAdapter> adapter);
    virtual ~CDevice();
    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;

    // 0 when already locked and asked to lock again, else 1.
    virtual int setLocked(bool locked);
    virtual void setMode(int mode);
    virtual void update() {}

    int getMode() const;
    int getType() const { return m_type; }
    void setType(int type) { m_type = type; }
    std::string getHardwareInfo() const { return m_hardwareInfo; }
    void setHardwareInfo(const std::string& text) { m_hardwareInfo = text; }
    std::string getSoftwareInfo() const { return m_softwareInfo; }
    void setSoftwareInfo(const std::string& text) { m_softwareInfo = text; }
    std::string getSerial() const { return m_serial; }
    void setSerial(const std::string& serial) { m_serial = serial; }
    int getDeviceNumber() const { return m_deviceNumber; }
    void setDeviceNumber(int number) { m_deviceNumber = number; }
    bool isLocked() const { return m_locked; }
    std::shared_ptr<CAdapter> getAdapter() const { return m_adapter; }
    int startAdapter();
    int stopAdapter();

protected:
    int m_deviceNumber = -1;
    int m_type = 18;
    std::atomic<bool> m_locked{false};  // read by pollers while a command or unplug changes it
    std::string m_hardwareInfo;
    std::string m_softwareInfo;
    std::string m_serial;
    std::shared_ptr<CAdapter> m_adapter;
};

// A device with a plugged sensor unit; the device mutex guards the unit.
class CDeviceWithSensor : public CDevice {
public:
    explicit CDeviceWithSensor(std::shared_ptr<CAdapter> adapter);
    ~CDeviceWithSensor() override;

    // Locks or unlocks the device and activates or deactivates its unit; 1.
    int setLocked(bool locked) override;
    void setMode(int mode) override;
    virtual int getSensorId() = 0;
    virtual int getSensorMode() = 0;
    virtual void createSensor(int sensorId) = 0;
    virtual int poll() = 0;
    virtual int readValues() = 0;

    CSensor* getSensor() const { return m_sensor; }
    int startMeasurement();
    int stopMeasurement();
    // Programs the rate when the unit is active and has channels; 1 accepted, 0 not.
    int setMeasuringRate(int port, float rateHz);
    int getChannelCount(bool withInterfaceChannels);

protected:
    std::mutex m_deviceMutex;
    CSensor* m_sensor = nullptr;  // owned by the adapter
};

}  // namespace core
