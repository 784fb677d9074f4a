// Measurement and trigger commands.
#include "common/InputLimits.h"
#include "app/Request.h"
#include "common/ptreeExtension.h"
#include "core/Adapter.h"
#include "core/Device.h"
#include "core/GlobalDevicesManager.h"
#include "core/Sensor.h"
#include "core/Trigger.h"
#include "core/containers/DeviceContainer.h"
#include "session/ZelDIMSessionInfo.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cmath>

namespace pt = boost::property_tree;

namespace {

// The reply to a start of a measurement or a hold measurement.
CFrontendMessage startReply(bool started)
{
    // Shared by startMeasurement and startHoldMeasurement, so both kinds of start report failure
    // the same way: a true result gives answer 0 "Ok", a false one error 9.
    if (started)
        return CFrontendMessage::fromAnswer(0, "Ok");
    return CFrontendMessage::fromError(9, "Error Starting Measurement");
}

// The reply to a stop; the recording is asked for only after a stop that ended a run.
CFrontendMessage stopReply(bool stopped, const CZelDIMSessionInfo& session)
{
    // The checks run in order: a false stop gives error 10 before the save is looked at. A stop
    // that ended a run but left the recording unsaved gives error 8 with the session's save-failed
    // text, and only a saved recording gives "Ok".
    if (!stopped)
        return CFrontendMessage::fromError(10, "Measurement is not running!");
    if (!session.isRecordingSaved())
        return CFrontendMessage::fromError(8, CZelDIMSessionInfo::kSaveFailed);
    return CFrontendMessage::fromAnswer(0, "Ok");
}

}  // namespace

// The container's name is built from "channel", the channel number and the serial. Only a
// CDeviceContainer yields its device. Any other kind of container, or no container at all, gives
// nullptr, because dynamic_cast of a null pointer is null.
std::shared_ptr<core::CDeviceWithSensor> CRequest::findChannelContainer(int channel, const std::string& serial)
{
    auto container = m_session->getMeasurementManager().getContainer(
        CZelDIMSessionInfo::buildContainerName("channel", channel, serial), true);
    auto* deviceContainer = dynamic_cast<core::CDeviceContainer*>(container.get());
    return deviceContainer ? deviceContainer->getDevice() : nullptr;
}

CFrontendMessage CRequest::getDeviceInformation(const ptree&)
{
    return CFrontendMessage::fromString(CZelDIMSessionInfo::getDeviceInformation(*m_session), 5);
}

CFrontendMessage CRequest::startMeasurement(const ptree&)
{
    return startReply(m_session->startMeasurement());
}

CFrontendMessage CRequest::stopMeasurement(const ptree&)
{
    return stopReply(m_session->stopMeasurement(), *m_session);
}

CFrontendMessage CRequest::unlockChannelDevice(const ptree& context)
{
    m_session->unlockChannelDevice("channel", ptreeExtension::getInt(context, "sensor"),
                                   inputLimits::readId(context, "optid"));
    return CFrontendMessage::fromAnswer(0, "Ok");
}

CFrontendMessage CRequest::setMeasuringRate(const ptree& context)
{
    const bool single = ptreeExtension::getBool(context, "single");
    // A missing or unreadable "hz" is NaN here, and NaN is not below zero, so it reaches the
    // session unchanged.
    float rate = ptreeExtension::getFloatOrNaN(context, "hz");
    // Only a negative rate in continuous mode is replaced: hz -5 with single false becomes 1.0,
    // while hz -5 with single true is passed on as -5.
    if (rate < 0.0f && !single)
        rate = 1.0f;
    m_session->setMeasuringRate(single, rate);
    return CFrontendMessage::fromAnswer(0, "Ok");
}

CFrontendMessage CRequest::getDevices(const ptree&)
{
    return CFrontendMessage::fromTreeDefault(CGlobalDevicesManager::getInstance()->getDevicesJson());
}

CFrontendMessage CRequest::startHoldMeasurement(const ptree&)
{
    return startReply(m_session->startHoldMeasurement());
}

CFrontendMessage CRequest::stopHoldMeasurement(const ptree&)
{
    return stopReply(m_session->stopHoldMeasurement(), *m_session);
}

CFrontendMessage CRequest::holdValue(const ptree&)
{
    if (m_session->holdValue())
        return CFrontendMessage::fromAnswer(0, "Ok");
    // A false result from the session gives error 26, with the same text that stopReply uses for
    // code 10.
    return CFrontendMessage::fromError(26, "Measurement is not running!");
}

// Replies {"sensors":[{"name":serial,"channelCnt":n},…]}. Containers that are not device
// containers, or that have no sensor, are skipped, so with none left the list is empty.
CFrontendMessage CRequest::getSensorList(const ptree&)
{
    pt::ptree sensors;
    for (const auto& container : m_session->getMeasurementManager().getDeviceContainers()) {
        auto* deviceContainer = dynamic_cast<core::CDeviceContainer*>(container.get());
        core::CSensor* sensor = deviceContainer ? deviceContainer->getSensor() : nullptr;
        if (!sensor)
            continue;
        pt::ptree entry;
        entry.put("name", sensor->getAdapterSerial());
        entry.put("channelCnt", sensor->countUsedChannels());
        // An empty key makes each entry an array element rather than a named child.
        sensors.push_back({"", entry});
    }
    pt::ptree tree;
    tree.add_child("sensors", sensors);
    return CFrontendMessage::fromTreeDefault(tree);
}

CFrontendMessage CRequest::addTrigger(const ptree& context)
{
    // The number is converted to unsigned without a range check, so a negative value turns into a
    // large unsigned number.
    m_session->addTrigger(static_cast<unsigned>(ptreeExtension::getInt(context, "triggernumber")));
    return CFrontendMessage::fromAnswer(0, "Ok");
}

CFrontendMessage CRequest::selectTrigger(const ptree& context)
{
    return CFrontendMessage::fromBool(m_session->selectTrigger(ptreeExtension::getInt(context, "triggernumber")));
}

namespace {

// An empty text and a text that time_from_string cannot parse both give a default ptime, which is
// not_a_date_time. A bad time therefore never fails the request.
boost::posix_time::ptime readTime(const pt::ptree& context, const std::string& key)
{
    const std::string text = ptreeExtension::getString(context, key);
    if (text.empty())
        return {};
    try {
        return boost::posix_time::time_from_string(text);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

CFrontendMessage CRequest::removeTrigger(const ptree& context)
{
    const int number = ptreeExtension::getInt(context, "triggernumber");
    // The trigger functions are cleared on every device container that has a device, not only on
    // those tied to this trigger number. The session removes the trigger only after that.
    for (const auto& container : m_session->getMeasurementManager().getDeviceContainers()) {
        auto* deviceContainer = dynamic_cast<core::CDeviceContainer*>(container.get());
        if (deviceContainer && deviceContainer->getDevice())
            clearDeviceTriggerFunctions(*deviceContainer, deviceContainer->getDevice()->getSensor());
    }
    return CFrontendMessage::fromBool(m_session->removeTrigger(static_cast<unsigned>(number)));
}

CFrontendMessage CRequest::setTrigger(const ptree& context)
{
    TriggerCondition condition;
    condition.listen = ptreeExtension::getBool(context, "listen");
    condition.command = ptreeExtension::getBool(context, "command");
    condition.time = ptreeExtension::getFloatOrNaN(context, "time");
    condition.value_start = ptreeExtension::getFloatOrNaN(context, "value_start");
    condition.triggerslope_start = ptreeExtension::getInt(context, "triggerslope_start");
    condition.value_stop = ptreeExtension::getFloatOrNaN(context, "value_stop");
    condition.triggerslope_stop = ptreeExtension::getInt(context, "triggerslope_stop");
    condition.triggertype = ptreeExtension::getInt(context, "triggertype");
    // Floats that are absent become NaN through getFloatOrNaN, while channel and the two counts
    // fall back to 0.
    condition.channel = ptreeExtension::getIntWithDefault(context, "channel", 0);
    condition.count_start = ptreeExtension::getIntWithDefault(context, "count_start", 0);
    condition.count_stop = ptreeExtension::getIntWithDefault(context, "count_stop", 0);
    condition.fft = ptreeExtension::getBool(context, "fft");
    condition.start_percent = ptreeExtension::getBool(context, "start_percent");
    condition.stop_percent = ptreeExtension::getBool(context, "stop_percent");
    condition.time_start = readTime(context, "time_start");
    condition.time_stop = readTime(context, "time_stop");
    condition.time_duration_start = ptreeExtension::getFloatOrNaN(context, "time_duration_start");
    condition.time_duration_stop = ptreeExtension::getFloatOrNaN(context, "time_duration_stop");

    const int result = m_session->setTriggerCondition(ptreeExtension::getInt(context, "sensorid"),
                                                      inputLimits::readId(context, "serial"),
                                                      static_cast<unsigned>(ptreeExtension::getInt(context, "triggernumber")),
                                                      condition);
    // Both -2 and -1 are sent as error 8 with different texts. Every other result, including any
    // other negative value, counts as success.
    if (result == -2)
        return CFrontendMessage::fromError(8, "No Trigger");
    if (result == -1)
        return CFrontendMessage::fromError(8, "Trigger not active");
    return CFrontendMessage::fromAnswer(0, "Ok");
}

CFrontendMessage CRequest::setTriggerValues(const ptree& context)
{
    const int type = ptreeExtension::getInt(context, "type");
    // "Values" is read only when type is nonzero; type 0 always sends the value 0.
    const int value = type != 0 ? ptreeExtension::getInt(context, "Values") : 0;
    m_session->setTriggerValues(type, value);
    return CFrontendMessage::fromAnswer(0, "Ok");
}

// There are three reply shapes: an empty text when no device matches, {"possible": 0} when the
// adapter is missing or has no trigger settings, and otherwise the device, its channels and its
// settings, built by hand as text.
CFrontendMessage CRequest::getTriggerPossibilities(const ptree& context)
{
    const std::string serial = inputLimits::readId(context, "serial");
    auto device = findChannelContainer(ptreeExtension::getInt(context, "sensor"), serial);
    if (!device)
        return CFrontendMessage::fromString("", 2);
    auto adapter = device->getAdapter();
    if (!adapter || !adapter->hasTriggerSettings())
        return CFrontendMessage::fromString("{\"possible\": 0}", 2);
    std::vector<TriggerInput> inputs;
    adapter->getTriggerInputs(inputs);
    std::string settings = adapter->getTriggerSettings();
    // Empty settings become "{}" so that the "settings" member still holds an object.
    if (settings.empty())
        settings = "{}";
    std::string text = "{\"device\":\"" + serial + "\",";
    if (inputs.empty()) {
        text += "{\"possible\": 0}}";
    } else {
        text += "\"channels\":[";
        for (const auto& input : inputs)
            text += "{\"channel\":\"" + input.channel + "\",\"slope\":" + std::to_string(input.slope) +
                    ",\"type\":" + std::to_string(input.type) + ",\"triggerdfrom\":" + input.triggerdfrom +
                    ", \"unit\":" + std::to_string(input.unit) + ", \"index\":" + std::to_string(input.index) + "},";
        // This removes the comma left after the last channel object. Inputs are not empty in this
        // branch, so one is always there: "[{…},{…}," becomes "[{…},{…}".
        text.pop_back();
        text += "],\"settings\":" + settings + "}";
    }
    return CFrontendMessage::fromString(text, 2);
}
