#include "app/Request.h"

#include "common/InputLimits.h"
#include "common/TextHelpers.h"
#include "common/ptreeExtension.h"
#include "session/ZelDIMSessionInfo.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <mutex>

namespace pt = boost::property_tree;

CRequest::CRequest() : m_created(std::time(nullptr)) {}

CRequest::CRequest(ConnectionHandle handle, std::string message)
    : m_created(std::time(nullptr)), m_handle(std::move(handle)), m_message(std::move(message))
{
}

void CRequest::setHandle(ConnectionHandle handle, IWebSocketEndpoint* endpoint)
{
    m_handle = std::move(handle);
    m_endpoint = endpoint;
}

namespace {

// Who may send each command. Before its login a tab may log in, ask for the
// device and sensor lists, check the connection and send the no-operation,
// reserved and catalogue numbers; every other command reads or changes
// projects, documents, settings or hardware. A number missing here needs a login.
constexpr bool kOpen = true;
constexpr bool kLogin = false;
constexpr std::array<bool, CRequest::kCommandCount> kOpenBeforeLogin = {
    kLogin, //  0 data-file range
    kLogin, //  1 data-set functions
    kOpen,  //  2 login
    kLogin, //  3 create project
    kLogin, //  4 project lists
    kLogin, //  5 feature catalogue
    kLogin, //  6 visual elements
    kOpen,  //  7 device information
    kOpen,  //  8 old visual list (always refused)
    kLogin, //  9 open project
    kLogin, // 10 create visual element
    kLogin, // 11 move visual element
    kLogin, // 12 bind
    kLogin, // 13 delete project
    kLogin, // 14 start measurement
    kLogin, // 15 stop measurement
    kLogin, // 16 unbind
    kOpen,  // 17 connection check
    kOpen,  // 18 not supported
    kLogin, // 19 unlock device
    kLogin, // 20 update visual element
    kLogin, // 21 project payload
    kLogin, // 22 briefcase file
    kLogin, // 23 save payload
    kLogin, // 24 delete data file
    kOpen,  // 25 no operation
    kLogin, // 26 analysis
    kLogin, // 27 add trigger
    kLogin, // 28 select trigger
    kLogin, // 29 remove trigger
    kLogin, // 30 trigger condition
    kLogin, // 31 measuring rate
    kLogin, // 32 trigger values
    kLogin, // 33 virtual device
    kOpen,  // 34 reserved
    kOpen,  // 35 reserved
    kOpen,  // 36 reserved
    kOpen,  // 37 reserved
    kOpen,  // 38 reserved
    kOpen,  // 39 reserved
    kLogin, // 40 settings (project settings)
    kLogin, // 41 set sensor mode
    kLogin, // 42 sensor mode (stored in the project)
    kLogin, // 43 sensor settings
    kLogin, // 44 sensor parameters (made in the project settings)
    kOpen,  // 45 device list
    kLogin, // 46 identify interface
    kLogin, // 47 x axis
    kLogin, // 48 data ranges
    kLogin, // 49 sensor function
    kLogin, // 50 data-sharing port
    kLogin, // 51 project export
    kLogin, // 52 project settings
    kLogin, // 53 virtual channels
    kLogin, // 54 trigger inputs of a device
    kLogin, // 55 copy project
    kLogin, // 56 spreadsheet export
    kOpen,  // 57 host addresses
    kOpen,  // 58 formula catalogue
    kOpen,  // 59 reserved
    kLogin, // 60 sensor properties
    kOpen,  // 61 sensor by serial (no operation)
    kLogin, // 62 calibration
    kLogin, // 63 PDF documents
    kOpen,  // 64 no command
    kLogin, // 65 data sharing on/off
    kLogin, // 66 sharing peers
    kLogin, // 67 share data files
    kLogin, // 68 held messages
    kOpen,  // 69 number of open tabs
    kLogin, // 70 start hold measurement
    kLogin, // 71 stop hold measurement
    kLogin, // 72 hold value
    kLogin, // 73 marker
    kOpen,  // 74 reserved
    kLogin, // 75 experiment download
    kLogin, // 76 user settings
    kLogin, // 77 project from template
    kLogin, // 78 import data file
    kLogin, // 79 store files
    kLogin, // 80 offline experiments
    kLogin, // 81 visual points
    kOpen,  // 82 sensor list
};

bool needsLogin(int type)
{
    return !kOpenBeforeLogin[static_cast<std::size_t>(type)];
}

}  // namespace

const std::array<CRequest::Handler, CRequest::kCommandCount>& CRequest::handlers()
{
    static const auto table = [] {
        std::array<Handler, kCommandCount> t{};
        t[7] = &CRequest::getDeviceInformation;
        t[14] = &CRequest::startMeasurement;
        t[15] = &CRequest::stopMeasurement;
        t[19] = &CRequest::unlockChannelDevice;
        t[27] = &CRequest::addTrigger;
        t[28] = &CRequest::selectTrigger;
        t[29] = &CRequest::removeTrigger;
        t[30] = &CRequest::setTrigger;
        t[31] = &CRequest::setMeasuringRate;
        t[32] = &CRequest::setTriggerValues;
        t[45] = &CRequest::getDevices;
        t[54] = &CRequest::getTriggerPossibilities;
        t[70] = &CRequest::startHoldMeasurement;
        t[71] = &CRequest::stopHoldMeasurement;
        t[72] = &CRequest::holdValue;
        t[82] = &CRequest::getSensorList;
        t[41] = &CRequest::setSensorMode;
        t[42] = &CRequest::getSensorMode;
        t[43] = &CRequest::setSensorSettings;
        t[44] = &CRequest::getSensorParameter;
        t[46] = &CRequest::getSensorInformation;
        t[49] = &CRequest::setSensorFunction;
        t[60] = &CRequest::getSensorProperties;
        t[61] = &CRequest::getSensorBySerial;
        t[62] = &CRequest::calibrateSensor;
        t[80] = &CRequest::offlineExperiments;
        t[40] = &CRequest::getSettings;
        t[75] = &CRequest::experimentDownload;
        t[2] = &CRequest::login;
        t[76] = &CRequest::userSettings;
        t[3] = &CRequest::createProject;
        t[4] = &CRequest::getProjects;
        t[9] = &CRequest::openProject;
        t[13] = &CRequest::deleteProject;
        t[55] = &CRequest::projectTemplateAction;
        t[77] = &CRequest::projectFromTemplate;
        t[21] = &CRequest::getProjectPayload;
        t[22] = &CRequest::getBriefcaseFile;
        t[23] = &CRequest::saveProjectPayload;
        t[24] = &CRequest::deleteDataFile;
        t[52] = &CRequest::setProjectSettings;
        t[79] = &CRequest::storeFiles;
        t[63] = &CRequest::pdfDocument;
        t[51] = &CRequest::exportProjectFiles;
        t[56] = &CRequest::exportSpreadsheet;
        t[78] = &CRequest::importDataFile;
        t[17] = &CRequest::checkConnection;
        t[18] = &CRequest::unsupportedFunction;
        t[25] = &CRequest::noOperation;
        for (int reserved : {34, 35, 36, 37, 38, 39, 59})
            t[reserved] = &CRequest::reservedEmptyText;
        t[74] = &CRequest::reservedDefault;
        t[0] = &CRequest::getDataFileRange;
        t[48] = &CRequest::getDataRanges;
        t[6] = &CRequest::getVisualElements;
        t[8] = &CRequest::getVisualsOld;
        t[10] = &CRequest::createVisualElement;
        t[11] = &CRequest::moveVisualElement;
        t[12] = &CRequest::bindSocket;
        t[16] = &CRequest::unbindSocket;
        t[20] = &CRequest::updateVisualElement;
        t[47] = &CRequest::setXAxis;
        t[73] = &CRequest::setMarker;
        t[81] = &CRequest::setVisualPoints;
        t[33] = &CRequest::virtualDevice;
        t[53] = &CRequest::setVirtualChannels;
        t[58] = &CRequest::getImplementedFunctions;
        t[1] = &CRequest::datasetFunction;
        t[5] = &CRequest::getFeatureCatalogue;
        t[26] = &CRequest::calcMathFunction;
        t[50] = &CRequest::setDatasharingSettings;
        t[57] = &CRequest::getHostAddresses;
        t[65] = &CRequest::enableDatasharing;
        t[66] = &CRequest::setSharingServer;
        t[67] = &CRequest::shareDataFiles;
        t[68] = &CRequest::releaseHeldMessages;
        t[69] = &CRequest::askForSessions;
        return t;
    }();
    return table;
}

void CRequest::process()
{
    if (!m_session)
        return;
    CFrontendMessage reply = dispatch(m_message);
    if (!reply.isEmpty())
        sendReply(reply);
}

CFrontendMessage CRequest::dispatch(const std::string& text)
{
    CFrontendMessage reply;
    pt::ptree request;
    try {
        if (m_parsed && &text == &m_message) {
            request.swap(*m_parsed);
            m_parsed.reset();
        } else {
            request = inputLimits::readJson(text);
        }
    } catch (const pt::json_parser_error& e) {
        const std::string echoed = utf8Prefix(text, kMaxEchoedText);
        return CFrontendMessage::fromText("Unable to parse: " + echoed + e.message(), -1, 5);
    }

    const int type = ptreeExtension::getInt(request, "type");
    const std::string callbackId = ptreeExtension::getString(request, "callbackId");
    const pt::ptree noContext;
    const auto found = request.get_child_optional("context");
    const pt::ptree& context = found ? *found : noContext;

    if (static_cast<unsigned>(type) < kCommandCount && m_session) {
        bool accepting = false;
        std::mutex& commandMutex = m_session->getCommandMutex(accepting);
        if (accepting) {
            std::unique_lock lock(commandMutex);
            m_session->addCommandText(commandLogEntry(request));
            m_callbackId = callbackId;
            m_replyDeferred = false;
            try {
                if (m_beforeHandler)
                    m_beforeHandler();
                if (needsLogin(type) && !m_session->isLoggedIn())
                    reply = CFrontendMessage::fromError(1, "Not Logged In");
                else
                    reply = invoke(type, context);
            } catch (const std::exception& e) {
                reply = CFrontendMessage::fromError(-1, e.what());
            } catch (...) {
                reply = CFrontendMessage::fromError(-1, "unknown error");
            }
            lock.unlock();
            m_session->onCommandFinished();
        }
    }
    if (m_replyDeferred)
        return {};
    if (reply.isEmpty())
        reply = CFrontendMessage();
    return framed(std::move(reply), callbackId);
}

CRequest::TaskKind CRequest::taskKindOf(int type, const ptree& context)
{
    switch (type) {
    case 2:  // login
        return TaskKind::Password;
    case 76:  // user settings: action 0 sets the password
        return ptreeExtension::getInt(context, "action") == 0 ? TaskKind::Password : TaskKind::None;
    case 1: {  // data-set functions: conversion and document import read whole data sets
        const std::string function = ptreeExtension::getString(context, "function");
        return function == "channelConversion" || function == "importKVD" ? TaskKind::Analysis : TaskKind::None;
    }
    case 80: {  // Quivo stored experiments: the sensor's replies take up to seconds
        const std::string action = ptreeExtension::getString(context, "action");
        return action == "createExperiment" || action == "getOfflineExperiments" ||
                       action == "getOfflineExperimentInformation" || action == "deleteOfflineExperiment"
                   ? TaskKind::Analysis
                   : TaskKind::None;
    }
    case 26:  // analyses and fits
    case 51:  // project export
    case 55:  // project copy and template
    case 56:  // spreadsheet export
    case 77:  // project from template
    case 78:  // data file import
        return TaskKind::Analysis;
    default:
        return TaskKind::None;
    }
}

CRequest::TaskKind CRequest::taskKind()
{
    if (!m_parsed) {
        try {
            m_parsed = inputLimits::readJson(m_message);
        } catch (const pt::json_parser_error&) {
            return TaskKind::None;  // dispatch reads it again and answers the error
        }
    }
    const int type = ptreeExtension::getInt(*m_parsed, "type");
    if (static_cast<unsigned>(type) >= kCommandCount)
        return TaskKind::None;
    static const pt::ptree kNoContext;
    const auto context = m_parsed->get_child_optional("context");
    return taskKindOf(type, context ? *context : kNoContext);
}

void CRequest::refuse(CFrontendMessage reply)
{
    const std::string callbackId = m_parsed ? ptreeExtension::getString(*m_parsed, "callbackId") : std::string();
    sendReply(framed(std::move(reply), callbackId));
}

CFrontendMessage CRequest::framed(CFrontendMessage reply, const std::string& callbackId)
{
    reply.setCallbackId(callbackId);
    return CFrontendMessage(reply);  // the copy serialises with the callbackId
}

CFrontendMessage CRequest::invoke(int type, const ptree& context)
{
    const Handler handler = handlers()[type];
    return handler ? (this->*handler)(context) : CFrontendMessage();
}

void CRequest::sendReply(const CFrontendMessage& message)
{
    if (!m_endpoint)
        return;
    try {
        m_endpoint->sendBinary(m_handle, message.frame());
    } catch (...) {
        // The tab has gone; a reply that cannot be sent is dropped.
    }
}

namespace {

// Writes the tree as compact JSON (every value a text, children without keys
// as an array) until out holds more than maxBytes; password values become "***".
void writeExcerpt(const pt::ptree& tree, std::size_t maxBytes, bool hidden, std::string& out)
{
    auto quoted = [&out, maxBytes](const std::string& text) {
        out += '"';
        for (const char c : text) {
            if (out.size() > maxBytes)
                return;
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    };
    if (tree.empty()) {
        quoted(hidden && !tree.data().empty() ? std::string("***") : tree.data());
        return;
    }
    const bool array = tree.front().first.empty();
    out += array ? '[' : '{';
    bool first = true;
    for (const auto& [key, child] : tree) {
        if (out.size() > maxBytes)
            return;
        if (!first)
            out += ',';
        first = false;
        if (!array) {
            quoted(key);
            out += ':';
        }
        writeExcerpt(child, maxBytes, hidden || boost::algorithm::to_lower_copy(key).find("pass") != std::string::npos,
                     out);
    }
    out += array ? ']' : '}';
}

}  // namespace

std::string commandLogEntry(const pt::ptree& request)
{
    std::string out;
    writeExcerpt(request, CZelDIMSessionInfo::kCommandLogEntryBytes, false, out);
    return utf8Prefix(out, CZelDIMSessionInfo::kCommandLogEntryBytes);
}

CFrontendMessage CRequest::checkConnection(const ptree&)
{
    return CFrontendMessage::fromAnswer(0, "OK");
}

CFrontendMessage CRequest::unsupportedFunction(const ptree&)
{
    return CFrontendMessage::fromError(11, "Function not supported!");
}

CFrontendMessage CRequest::noOperation(const ptree&)
{
    return CFrontendMessage::fromAnswer(0, "Ok");
}

CFrontendMessage CRequest::reservedEmptyText(const ptree&)
{
    return CFrontendMessage::fromString("", 5);
}

CFrontendMessage CRequest::reservedDefault(const ptree&)
{
    return CFrontendMessage();
}
