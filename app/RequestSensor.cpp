// Sensor commands: mode, settings, channel functions, properties,
// identification and calibration of the unit behind a channel container.
#include "common/InputLimits.h"
#include "app/Request.h"
#include "common/ptreeExtension.h"
#include "core/Adapter.h"
#include "core/DeviceWithT4Sensor.h"
#include "core/IdentifyableAdapter.h"
#include "core/QxrSensor.h"
#include "core/T4Sensor.h"
#include "core/containers/DeviceContainer.h"
#include "database/ProjectSettings.h"
#include "devices/tarvo4/USBT4AlvexConnect2Adapter.h"
#include "devices/tarvo4/USBT4AlvexLinkAdapter.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"

#include <cmath>
#include <string>
#include <vector>

namespace pt = boost::property_tree;

namespace {

// Empty text with code 5, which most sensor commands send as their plain answer.
CFrontendMessage emptyText()
{
    return CFrontendMessage::fromString("", 5);
}

// The mode answer is JSON-like text the front end reads as it stands.
CFrontendMessage modeAnswer(int mode)
{
    return CFrontendMessage::fromString("{ 'mode' : " + std::to_string(mode) + "}", 2);
}

// The open project's settings document, made and added when it has none.
void ensureProjectSettings(CZelDIMSessionInfo& session)
{
    // Called only for the side effect of getProjectSettings; the document it returns is not used.
    session.getProjectSettings();
}

// Records the unit's sensor mode in its device entry and saves the whole project.
bool storeDeviceMode(CZelDIMSessionInfo& session, int sensorId, int duplicate, int mode)
{
    // Unlike storeSensorSettings, this saves the whole project, not only the settings document.
    session.getProjectSettings()->setDeviceMode(sensorId, duplicate, mode);
    return SQLiteDatabase::getInstance().saveProject(session.getProject());
}

// Updates the device entry from the unit's settings tree, keeps the unit's
// settings with it and saves the settings document alone.
bool storeSensorSettings(CZelDIMSessionInfo& session, int sensorId, int duplicate, const pt::ptree& settings,
                         core::CSensor& sensor)
{
    auto document = session.getProjectSettings();
    document->applyDeviceSettings(settings);
    document->saveSensorSettings(sensorId, duplicate, sensor);
    return SQLiteDatabase::getInstance().saveFile(document);
}

CFrontendMessage saveFailed()
{
    return CFrontendMessage::fromError(-1, "Project could not be saved");
}

}  // namespace

// Sets the function of every hardware trigger input of the device back to
// none in the unit's settings. Without a unit nothing is cleared.
void clearDeviceTriggerFunctions(core::CDeviceContainer& container, core::CSensor* sensor)
{
    // Without a device nothing happens; trigger inputs are asked for only when the adapter reports
    // that it has trigger settings.
    auto device = container.getDevice();
    if (!device)
        return;
    auto adapter = device->getAdapter();
    std::vector<TriggerInput> inputs;
    if (adapter && adapter->hasTriggerSettings())
        adapter->getTriggerInputs(inputs);
    if (inputs.empty() || !sensor)
        return;
    pt::ptree diffs;
    // One change per input, in the diff shape applySettingsDiff reads: inputs 0 and 1 give lhs 3
    // with paths ["0","function"] and ["1","function"].
    for (const auto& input : inputs) {
        pt::ptree change;
        change.put("lhs", 3);
        pt::ptree path;
        path.push_back({"", pt::ptree(std::to_string(input.index))});
        path.push_back({"", pt::ptree("function")});
        change.add_child("path", path);
        diffs.push_back({"", change});
    }
    pt::ptree diff;
    diff.add_child("diffs", diffs);
    diff.put("additional.channelField", 0);
    sensor->applySettingsDiff(diff);
}

// Finds the channel container and returns its sensor, or null when there is no container or no
// sensor.
std::shared_ptr<core::CSensor> CRequest::sensorOfChannel(int channel, const std::string& serial)
{
    auto device = findChannelContainer(channel, serial);
    if (!device || !device->getSensor())
        return nullptr;
    // The aliasing constructor shares ownership with the device container, so the sensor stays
    // alive as long as the returned pointer is held.
    return std::shared_ptr<core::CSensor>(device, device->getSensor());
}

void CRequest::refreshDevice(int channel, const std::string& serial)
{
    // Devices that copy interface state (the function generator's
    // parameters) read it again along with the settings.
    if (auto device = findChannelContainer(channel, serial))
        device->update();
}

// Without a unit, the answer is mode -1; otherwise it is the unit's current mode, whether or not
// the name was accepted.
CFrontendMessage CRequest::setSensorMode(const ptree& context)
{
    const int sensorId = ptreeExtension::getInt(context, "sensor");
    const std::string serial = inputLimits::readId(context, "serial");
    const std::string mode = inputLimits::readId(context, "mode");
    const int duplicate = ptreeExtension::getInt(context, "c.params.duplicate");
    auto sensor = sensorOfChannel(sensorId, serial);
    if (!sensor)
        return CFrontendMessage::fromString("{ 'mode' : -1 }", 2);
    // The mode is stored and the project saved only when setSensorModeByName reports success; a
    // failed save turns the answer into an error.
    if (sensor->setSensorModeByName(mode) && !storeDeviceMode(*m_session, sensorId, duplicate, sensor->getSensorMode()))
        return saveFailed();
    return modeAnswer(sensor->getSensorMode());
}

CFrontendMessage CRequest::getSensorMode(const ptree& context)
{
    const int sensorId = ptreeExtension::getInt(context, "sensor");
    const std::string serial = inputLimits::readId(context, "serial");
    const int duplicate = ptreeExtension::getInt(context, "duplicate");
    auto sensor = sensorOfChannel(sensorId, serial);
    if (!sensor)
        return CFrontendMessage::fromString("{ 'mode' : -1}", 2);
    const int mode = sensor->getSensorMode();
    // Reading the mode also records it in the device entry and saves the project each time.
    if (!storeDeviceMode(*m_session, sensorId, duplicate, mode))
        return saveFailed();
    return modeAnswer(mode);
}

CFrontendMessage CRequest::setSensorSettings(const ptree& context)
{
    const int sensorId = ptreeExtension::getInt(context, "sensor");
    const std::string serial = inputLimits::readId(context, "serial");
    const int duplicate = ptreeExtension::getInt(context, "duplicate");
    // The settings document is made first, so it exists even when no unit is found.
    ensureProjectSettings(*m_session);
    auto sensor = sensorOfChannel(sensorId, serial);
    if (!sensor)
        return emptyText();
    sensor->applySettingsDiff(context);
    // With withoutsave, the diff reaches only the unit; the settings document and the store stay
    // unchanged.
    if (ptreeExtension::getBool(context, "withoutsave"))
        return emptyText();
    refreshDevice(sensorId, serial);
    // The stored tree is the unit's own settings plus sensorid, serial and duplicate, so the
    // device entry can be matched later.
    pt::ptree settings = sensor->getSettings();
    settings.put("sensorid", sensorId);
    settings.put("serial", serial);
    settings.put("duplicate", duplicate);
    if (!storeSensorSettings(*m_session, sensorId, duplicate, settings, *sensor))
        return saveFailed();
    return emptyText();
}

CFrontendMessage CRequest::getSensorParameter(const ptree& context)
{
    const int sensorId = ptreeExtension::getInt(context, "sensor");
    const std::string serial = inputLimits::readId(context, "serial");
    // The settings tree is whole unless the unit answers per "parameter".
    ensureProjectSettings(*m_session);
    auto sensor = sensorOfChannel(sensorId, serial);
    if (!sensor)
        return CFrontendMessage::fromError(-3, "getSensorParameter failed");
    // The device reads its state again before the settings are returned, so the answer reflects
    // the unit after that read.
    refreshDevice(sensorId, serial);
    return CFrontendMessage::fromTree(sensor->getSettingsFor(ptreeExtension::getString(context, "parameter")), 2);
}

// Only adapters that are IdentifyableAdapter are asked to identify themselves; the answer is the
// empty text in every case.
CFrontendMessage CRequest::getSensorInformation(const ptree& context)
{
    auto device = findChannelContainer(ptreeExtension::getInt(context, "c.params.sensor"),
                                       inputLimits::readId(context, "c.params.serial"));
    if (device) {
        auto adapter = device->getAdapter();
        if (auto* identifyable = dynamic_cast<core::IdentifyableAdapter*>(adapter.get()))
            identifyable->identify();
    }
    return emptyText();
}

namespace {

// Device type value that passTriggerMode compares against.
constexpr int kAlvexConnectType = 16;

// The four-input meter's trigger mode, when off (0) or on (2), also reaches
// the Alvex-Connect interfaces the session has locked.
void passTriggerMode(core::CAdapter* adapter, const std::vector<LockedDevice>& locked)
{
    auto* meter = dynamic_cast<core::CT4USBAlvexLinkAdapter*>(adapter);
    if (!meter)
        return;
    // Mode 2 switches trigger mode on in the locked interfaces and 0 switches it off; any other
    // mode leaves them as they are.
    const int mode = meter->getTriggerMode();
    if (mode != 0 && mode != 2)
        return;
    for (const auto& entry : locked) {
        const auto lockedAdapter = entry.device ? entry.device->getAdapter() : nullptr;
        auto* connect = dynamic_cast<core::CUSBT4AlvexConnect2Adapter*>(lockedAdapter.get());
        if (connect && connect->getDeviceType() == kAlvexConnectType)
            connect->setTriggerMode(mode == 2);
    }
}

}  // namespace

// Clears the trigger input functions on every device container, then applies the request's diff to
// the target unit, so the new function is set after the old ones are gone.
CFrontendMessage CRequest::setSensorFunction(const ptree& context)
{
    const int sensorId = ptreeExtension::getInt(context, "sensor");
    const std::string serial = inputLimits::readId(context, "serial");
    auto target = findChannelContainer(sensorId, serial);
    if (!target)
        return emptyText();

    for (const auto& container : m_session->getMeasurementManager().getDeviceContainers()) {
        auto* deviceContainer = dynamic_cast<core::CDeviceContainer*>(container.get());
        if (!deviceContainer)
            continue;
        auto device = deviceContainer->getDevice();
        // The target is matched by pointer identity with the container found for the channel and
        // serial.
        const bool isTarget = device && device == target;
        std::shared_ptr<core::CSensor> sensor;
        if (isTarget) {
            sensor = sensorOfChannel(sensorId, serial);
        } else if (auto* t4Device = dynamic_cast<core::CDeviceWithT4Sensor*>(device.get());
                   t4Device && t4Device->getSensor()) {
            sensor = std::shared_ptr<core::CSensor>(device, t4Device->getSensor());
        }
        clearDeviceTriggerFunctions(*deviceContainer, sensor.get());
        if (isTarget && sensor) {
            sensor->applySettingsDiff(context);
            // Only a unit whose sensor type equals the four-input meter's id passes its trigger
            // mode on to the locked interfaces.
            if (sensor->getSensorType() == core::CT4USBAlvexLinkAdapter::kSensorId)
                passTriggerMode(device->getAdapter().get(), m_session->getLockedDevices());
        }
    }
    return emptyText();
}

CFrontendMessage CRequest::getSensorProperties(const ptree& context)
{
    const pt::ptree requested = ptreeExtension::getChild(context, "c.params.properties");
    auto sensor = sensorOfChannel(ptreeExtension::getInt(context, "c.params.sensor"),
                                  inputLimits::readId(context, "c.params.serial"));
    // A missing unit gives a null pointer, so both casts fail and the answer is code -5.
    if (auto* t4 = dynamic_cast<core::CT4Sensor*>(sensor.get()))
        return CFrontendMessage::fromTreeDefault(t4->getSensorProperties(requested));
    if (auto* qxr = dynamic_cast<core::CQxrSensor*>(sensor.get()))
        return CFrontendMessage::fromTreeDefault(qxr->getSensorProperties(requested));
    return CFrontendMessage::fromError(-5, "Sensor not implemented");
}

// Always answers with the empty text.
CFrontendMessage CRequest::getSensorBySerial(const ptree&)
{
    return emptyText();
}

CFrontendMessage CRequest::calibrateSensor(const ptree& context)
{
    const int sensorId = ptreeExtension::getInt(context, "c.params.sensorid");
    const std::string serial = inputLimits::readId(context, "c.params.serial");
    const int channel = ptreeExtension::getInt(context, "c.params.channel");
    const int type = ptreeExtension::getInt(context, "c.params.calibrationtype");
    const float offset = ptreeExtension::getFloatOrNaN(context, "c.params.offset");
    const float gain = ptreeExtension::getFloatOrNaN(context, "c.params.gain");

    // Only a T4 unit can be calibrated; any other sensor, or none, gives code 21.
    auto sensor = sensorOfChannel(sensorId, serial);
    auto* unit = dynamic_cast<core::CT4Sensor*>(sensor.get());
    if (!unit)
        return CFrontendMessage::fromError(21, "Sensor for calibration not found");

    // A missing or unreadable value would be stored in the channel and written
    // into the interface's calibration memory, turning every later reading into NaN.
    if ((type == 1 || type == 2) && !std::isfinite(offset))
        return CFrontendMessage::fromError(-1, "calibration refused: the values give no valid offset");
    if (type == 2 && !std::isfinite(gain))
        return CFrontendMessage::fromError(-1, "calibration refused: the values give no valid gain");

    // Any other calibration type changes nothing and still answers code 0.
    if (type == 1)
        unit->calibrateOffset(channel, offset);
    else if (type == 2)
        unit->calibrateOffsetAndGain(channel, offset, gain);
    else if (type == 3)
        unit->resetCalibration(channel);
    return CFrontendMessage::fromAnswer(0, "");
}
