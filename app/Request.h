#pragma once

#include "session/WebSocketEndpoint.h"
#include "session/FrontendMessage.h"

#include <boost/property_tree/ptree.hpp>

#include <array>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class CZelDIMSessionInfo;

namespace core {
class CDeviceWithSensor;
class CQxrBleAdapter;
class CSensor;
}  // namespace core

// One queued front-end request and the numbered command handlers that carry
// it out. Every request of a live session gets exactly one reply frame.
class CRequest {
public:
    using ptree = boost::property_tree::ptree;
    using Handler = CFrontendMessage (CRequest::*)(const ptree& context);
    static constexpr int kCommandCount = 83;
    // How much of an unparsable request its error reply echoes.
    static constexpr std::size_t kMaxEchoedText = 256;

    CRequest();
    CRequest(ConnectionHandle handle, std::string message);
    CRequest(const CRequest&) = default;
    CRequest& operator=(const CRequest&) = default;
    CRequest(CRequest&&) = default;
    CRequest& operator=(CRequest&&) = default;
    virtual ~CRequest() = default;

    void setMessage(std::string message) { m_message = std::move(message); }
    const std::string& getMessage() const { return m_message; }
    void setHandle(ConnectionHandle handle, IWebSocketEndpoint* endpoint);
    ConnectionHandle getHandle() const { return m_handle; }
    void setSession(std::shared_ptr<CZelDIMSessionInfo> session) { m_session = std::move(session); }
    const std::shared_ptr<CZelDIMSessionInfo>& getSession() const { return m_session; }
    std::time_t getCreationTime() const { return m_created; }

    // Runs the request and sends its reply; does nothing without a session.
    void process();

    // Where a request runs: on the request worker, or as a task that holds no
    // worker, because its cost grows with the data (analyses, fits, exports
    // and imports of data sets) or because it hashes a password.
    enum class TaskKind { None, Analysis, Password };
    static TaskKind taskKindOf(int type, const ptree& context);
    // The kind of this request's text, which is read once for it and kept for
    // process(); None for a text that cannot be read.
    TaskKind taskKind();
    // Answers the request with the reply without running it.
    void refuse(CFrontendMessage reply);
    // Runs under the session's command mutex just before the handler; an
    // exception it throws is the reply.
    void setBeforeHandler(std::function<void()> hook) { m_beforeHandler = std::move(hook); }
    // Parses the text, runs its handler and returns the framed reply.
    CFrontendMessage dispatch(const std::string& text);
    void sendReply(const CFrontendMessage& message);
    // The reply as sent to the tab: with the callbackId, serialised.
    static CFrontendMessage framed(CFrontendMessage reply, const std::string& callbackId);

protected:
    // Runs the handler of a command number in range; an empty message when it has none.
    virtual CFrontendMessage invoke(int type, const ptree& context);

private:
    static const std::array<Handler, kCommandCount>& handlers();

    // Measurement commands.
    CFrontendMessage getDeviceInformation(const ptree& context);
    CFrontendMessage startMeasurement(const ptree& context);
    CFrontendMessage stopMeasurement(const ptree& context);
    CFrontendMessage unlockChannelDevice(const ptree& context);
    CFrontendMessage setMeasuringRate(const ptree& context);
    CFrontendMessage getDevices(const ptree& context);
    CFrontendMessage startHoldMeasurement(const ptree& context);
    CFrontendMessage stopHoldMeasurement(const ptree& context);
    CFrontendMessage holdValue(const ptree& context);
    CFrontendMessage getSensorList(const ptree& context);

    // Trigger commands.
    CFrontendMessage addTrigger(const ptree& context);
    CFrontendMessage selectTrigger(const ptree& context);
    CFrontendMessage removeTrigger(const ptree& context);
    CFrontendMessage setTrigger(const ptree& context);
    CFrontendMessage setTriggerValues(const ptree& context);
    CFrontendMessage getTriggerPossibilities(const ptree& context);

    // Sensor commands.
    CFrontendMessage setSensorMode(const ptree& context);
    CFrontendMessage getSensorMode(const ptree& context);
    CFrontendMessage setSensorSettings(const ptree& context);
    CFrontendMessage getSensorParameter(const ptree& context);
    CFrontendMessage getSensorInformation(const ptree& context);
    CFrontendMessage setSensorFunction(const ptree& context);
    CFrontendMessage getSensorProperties(const ptree& context);
    CFrontendMessage getSensorBySerial(const ptree& context);
    CFrontendMessage calibrateSensor(const ptree& context);
    // Memory-card files of a data logger by "action".
    CFrontendMessage offlineExperiments(const ptree& context);

    // The device of the session's container "channel" + channel number + serial.
    // Command 80's actions on a Quivo sensor's stored experiments.
    CFrontendMessage quivoOfflineExperiments(const std::string& action, const ptree& context,
                                             const std::shared_ptr<core::CQxrBleAdapter>& adapter);
    CFrontendMessage loadOfflineExperiments(const ptree& context, const std::shared_ptr<core::CQxrBleAdapter>& adapter);
    std::shared_ptr<core::CDeviceWithSensor> findChannelContainer(int channel, const std::string& serial);
    // The sensor unit of that device; empty without device or unit. The
    // pointer keeps the device, and with it the unit's adapter, alive.
    std::shared_ptr<core::CSensor> sensorOfChannel(int channel, const std::string& serial);
    // Lets the device of the channel container refresh what it copies of its
    // interface (CDevice::update).
    void refreshDevice(int channel, const std::string& serial);

    // Settings of the configuration and the open project, the program version.
    CFrontendMessage getSettings(const ptree& context);
    // Experiments from the experiment server: queued on the session, results as pushes.
    CFrontendMessage experimentDownload(const ptree& context);

    // User commands.
    CFrontendMessage login(const ptree& context);
    CFrontendMessage userSettings(const ptree& context);
    // Moves this request's connection into another session whose logged-in
    // account is that row; false when there is none.
    bool joinSessionOfUser(int userId);
    // The update check of a tab on this computer that logged in as "default";
    // owned by the session that serves the tab.
    void startUpdateCheck();

    // Project commands.
    CFrontendMessage createProject(const ptree& context);
    CFrontendMessage getProjects(const ptree& context);
    CFrontendMessage openProject(const ptree& context);
    CFrontendMessage deleteProject(const ptree& context);
    CFrontendMessage projectTemplateAction(const ptree& context);
    CFrontendMessage projectFromTemplate(const ptree& context);

    // Project document commands.
    CFrontendMessage getProjectPayload(const ptree& context);
    CFrontendMessage getBriefcaseFile(const ptree& context);
    CFrontendMessage saveProjectPayload(const ptree& context);
    CFrontendMessage deleteDataFile(const ptree& context);
    CFrontendMessage setProjectSettings(const ptree& context);
    CFrontendMessage storeFiles(const ptree& context);
    // Documents and exchange: PDF documents and user manuals, the project's
    // configuration files, data sets as a workbook or separated text, data
    // sets from separated text.
    CFrontendMessage pdfDocument(const ptree& context);
    CFrontendMessage exportProjectFiles(const ptree& context);
    CFrontendMessage exportSpreadsheet(const ptree& context);
    CFrontendMessage importDataFile(const ptree& context);

    // Visual element, binding and x-axis commands.
    CFrontendMessage getVisualElements(const ptree& context);
    CFrontendMessage getVisualsOld(const ptree& context);
    CFrontendMessage createVisualElement(const ptree& context);
    CFrontendMessage moveVisualElement(const ptree& context);
    CFrontendMessage updateVisualElement(const ptree& context);
    CFrontendMessage setMarker(const ptree& context);
    CFrontendMessage setVisualPoints(const ptree& context);
    CFrontendMessage bindSocket(const ptree& context);
    CFrontendMessage unbindSocket(const ptree& context);
    CFrontendMessage setXAxis(const ptree& context);

    // Virtual devices and calculated-channel descriptions (RequestVirtual.cpp).
    CFrontendMessage virtualDevice(const ptree& context);
    CFrontendMessage setVirtualChannels(const ptree& context);

    // Data-file view and range commands.
    CFrontendMessage getDataFileRange(const ptree& context);
    CFrontendMessage getDataRanges(const ptree& context);

    // Data-set functions (RequestDataSet.cpp).
    CFrontendMessage datasetFunction(const ptree& context);

    // Feature catalogue and analyses (RequestAnalysis.cpp).
    CFrontendMessage getFeatureCatalogue(const ptree& context);
    CFrontendMessage calcMathFunction(const ptree& context);

    // Formula function catalogue command.
    CFrontendMessage getImplementedFunctions(const ptree& context);

    // Data sharing (RequestDatasharing.cpp).
    CFrontendMessage setDatasharingSettings(const ptree& context);
    CFrontendMessage getHostAddresses(const ptree& context);
    CFrontendMessage enableDatasharing(const ptree& context);
    CFrontendMessage setSharingServer(const ptree& context);
    CFrontendMessage shareDataFiles(const ptree& context);
    CFrontendMessage releaseHeldMessages(const ptree& context);
    CFrontendMessage askForSessions(const ptree& context);

    // No-operation and reserved commands.
    CFrontendMessage checkConnection(const ptree& context);
    CFrontendMessage unsupportedFunction(const ptree& context);
    CFrontendMessage noOperation(const ptree& context);
    CFrontendMessage reservedEmptyText(const ptree& context);
    CFrontendMessage reservedDefault(const ptree& context);

    std::time_t m_created;
    ConnectionHandle m_handle;
    IWebSocketEndpoint* m_endpoint = nullptr;  // not owned
    std::string m_message;
    std::shared_ptr<CZelDIMSessionInfo> m_session;
    std::optional<ptree> m_parsed;  // m_message, read by taskKind()
    std::function<void()> m_beforeHandler;
    std::string m_callbackId;     // of the request being dispatched
    bool m_replyDeferred = false;  // its handler's task sends the reply later
};

namespace core {
class CDeviceContainer;
class CSensor;
}  // namespace core

// Sets the function of every hardware trigger input of the container's device
// back to none in the unit's settings. Without a unit nothing is cleared.
void clearDeviceTriggerFunctions(core::CDeviceContainer& container, core::CSensor* sensor);

// The request as the session's command log keeps it: the start of its tree as
// compact JSON, at most CZelDIMSessionInfo::kCommandLogEntryBytes, written
// without copying the tree. Values of keys containing "pass" are replaced, so
// no password is ever held there.
std::string commandLogEntry(const boost::property_tree::ptree& request);
