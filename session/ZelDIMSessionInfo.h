#pragma once

#include "session/WebSocketEndpoint.h"
#include "core/DataListener.h"
#include "core/DevicesListener.h"
#include "core/containers/MeasurementManager.h"
#include "core/TriggerInput.h"
#include "database/DBProjectFile.h"
#include "session/BackgroundJob.h"
#include "session/VirtualChannelDescription.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class CConnection;
class CFrontendMessage;
class CSessionDatasharing;
class CTCPMessage;
class CSessionMap;
class CTrigger;
class CUser;
struct TriggerCondition;

namespace NDatasharing {
struct Server;
}

class CTaskPool;

namespace experiments {
class CExperimentDownloader;
struct DownloaderOptions;
class UpdateCheck;
}

namespace database {
class CDiagram;
class CProjectSettings;
class CTable;
class DataPool;
class VEChannel;
class VEDataset;
}

namespace core {
class CAdapter;
class CContainer;
class CXAxisFilter;
class CDevice;
class CSensor;
}  // namespace core

// One device this session has locked.
struct LockedDevice {
    std::shared_ptr<core::CDevice> device;
    std::string containerName;
    int sensorId = 255;
};

// The state behind one front-end user: its connections, the commands it runs
// and everything they work on. Device managers report to it as device
// listener, containers and adapters as data listener.
//
// Locks: the command mutex (one front-end command at a time) before the
// connection mutex (the connection table and every push).
class CZelDIMSessionInfo : public core::IDevicesListener, public IDataListener {
public:
    explicit CZelDIMSessionInfo(CSessionMap* sessionMap);
    ~CZelDIMSessionInfo() override;
    CZelDIMSessionInfo(const CZelDIMSessionInfo&) = delete;
    CZelDIMSessionInfo& operator=(const CZelDIMSessionInfo&) = delete;

    CSessionMap* getSessionMap() const { return m_sessionMap; }
    int getSessionNumber() override { return m_sessionNumber; }

    void addConnection(const std::shared_ptr<CConnection>& connection);
    std::shared_ptr<CConnection> findConnection(const ConnectionHandle& handle);
    void removeConnection(const ConnectionHandle& handle);
    std::vector<std::shared_ptr<CConnection>> getConnections();

    // The mutex the command layer holds around each command of this session;
    // `accepting` is false once the session is closing.
    std::mutex& getCommandMutex(bool& accepting);
    // Runs work under the command mutex, as a command of this session; false,
    // with nothing run, once the session is closing.
    bool runAsCommand(const std::function<void()>& work);
    // Long tasks of this session's commands run here, one at a time, holding
    // no request worker; the session cancels and joins them before it ends.
    // A task keeps no owning pointer to its session.
    CBackgroundJob& backgroundJob() { return m_backgroundJob; }
    void markClosing() { m_closing = true; }
    // Caller holds the command mutex. Keeps at most kCommandLogEntryBytes of the text.
    void addCommandText(const std::string& text);
    std::vector<std::string> getCommandLog() const;

    // Pushes the number of living sessions (code 25) to every connection of every session.
    void broadcastSessionCount();
    // Sends a message to every connection, under the connection mutex.
    void pushToAll(const CFrontendMessage& message);

    // Device events of the device managers.
    void onDeviceRemoved(const std::shared_ptr<core::CDevice>& device) override;
    int onDeviceAdded(const std::shared_ptr<core::CDevice>& device) override;
    void onDeviceLockChanged(const std::shared_ptr<core::CDevice>& device, bool locked) override;
    // The code-23 lock push: ownName to this session's connections, otherName to all others.
    void sendLockPush(const std::string& ownName, const std::string& otherName, const std::string& containerId);
    // The device-added entry (code 18): the device list's entry of the device
    // with this engine's lock counted, "mylock", "devicenumber", "mode", and
    // "sensor" 255 without a unit.
    boost::property_tree::ptree buildDeviceEntry(const std::shared_ptr<core::CDevice>& device);
    std::vector<LockedDevice>& getLockedDevices() { return m_lockedDevices; }

    // Devices: information, locking and unlocking.
    static std::string getDeviceInformation(CZelDIMSessionInfo& session);
    static boost::property_tree::ptree hardwareTriggerToPtree(const std::vector<TriggerInput>& inputs);
    static std::string buildContainerName(const std::string& prefix, int index, const std::string& serial);
    std::shared_ptr<core::CContainer> lockDevice(int sensorId, const std::string& serial,
                                                 const std::string& containerName);
    void unlockDevice(const std::shared_ptr<core::CAdapter>& adapter, core::CContainer* container);
    void unlockChannelDevice(const std::string& prefix, int index, const std::string& serial);
    void releaseDeviceContainer(const std::shared_ptr<core::CContainer>& container);
    // Releases the containers of removed devices; the caller holds the command mutex.
    void processDeviceRemovals();
    // Ends the recording a trigger has stopped; the caller holds the command mutex.
    void processTriggerStop();
    // After a command: work that waited for the command mutex.
    void onCommandFinished();

    // Measurement control and triggers.
    bool startMeasurement() override;
    bool stopMeasurement();
    int getMeasurementState() override;
    bool startHoldMeasurement();
    bool stopHoldMeasurement();
    bool holdValue();
    int addTrigger(unsigned count);
    bool removeTrigger(unsigned number);
    bool selectTrigger(int number);
    int setTriggerCondition(int sensorId, const std::string& serial, unsigned number, const TriggerCondition& condition);
    void setTriggerValues(int type, int value);
    bool setMeasuringRate(bool single, float rateHz);
    int getTriggerCount() const;
    int getActiveTriggerNumber() const;
    std::shared_ptr<CTrigger> getActiveTrigger() const;
    // Turns the finished recording into data sets of the open project
    // (SessionRecorded.cpp). False, told to the front end as error 8, when
    // they could not all be stored; they stay in the project marked unsaved.
    bool saveRecordedData();
    // Whether the latest recording was stored (true when none was stored yet).
    bool isRecordingSaved() const { return m_recordingSaved; }
    // What the front end is told, with code 8, of a change the project
    // database did not store.
    static constexpr const char* kSaveFailed = "Error Saving Project";
    // Sends the stored data of a visual element inside a view window to one
    // connection: every displayed data set (datasetId < 0) as data pushes, or
    // one data set as a tagged text frame. Unknown ids send nothing.
    void sendDataFileRange(const ConnectionHandle& handle, int visualId, int datasetId, float xmin, float xmax,
                           float ymin, float ymax, float width, float height);

    core::CMeasurementManager& getMeasurementManager() { return m_measurementManager; }

    // ---- Formula editor (SessionConvert.cpp) -------------------------------
    // Computes channel 0 of the data set targetId by the formula over the data
    // sets sourceIds, stores it, keeps it in the open project and tells every
    // connection "convertChannel". Ids that are no data set of the open
    // project of the logged-in user throw std::invalid_argument; so does a
    // formula that cannot be read. Caller holds the command mutex.
    void convertChannel(const std::vector<std::string>& variableNames, const std::string& formula, int targetId,
                        const std::vector<int>& sourceIds);
    // The formula function catalogue, built anew for every call.
    static boost::property_tree::ptree getImplementedFunctions();

    // ---- Analyses (SessionAnalysis.cpp, SessionSpectrum.cpp) ---------------
    // What calcMathFunction throws for a request it does not run: an element
    // that is not one of the open project, a list above kMaxAnalysisIds, a
    // fit without iteration limit.
    class AnalysisRefused : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    static constexpr std::size_t kMaxAnalysisIds = 256;
    // Runs analysis `kind` (0 .. 11) over the data sets of "fileIDs" that the
    // visual element shows and returns the answer tree; every connection then
    // gets the code-7 text frame (kind 11 sends none). Only data sets of the
    // open project count; any other id is treated as one the element does not
    // bind. Kernel, container and store failures pass on. Caller holds the
    // command mutex.
    boost::property_tree::ptree calcMathFunction(const ConnectionHandle& handle, int visualId, int kind,
                                                 const boost::property_tree::ptree& request);

private:
    // A copy of the open project's data set sourceId, stored under its name
    // and the suffix, shown by the element after the source's binding (the
    // copy's own id as its y-axis list when asked) and bound for the
    // connection. Its id, or -1 when the source is no data set of the project.
    int deriveDataSet(const ConnectionHandle& handle, const std::shared_ptr<database::CVisualElement>& element,
                      int sourceId, const std::string& suffix, bool ownYAxis);
    // Analyses that rewrite or add data sets (SessionAnalysis.cpp).
    void smoothDataSets(const ConnectionHandle& handle, const std::shared_ptr<database::CVisualElement>& element,
                        std::vector<int> ids, const boost::property_tree::ptree& request);
    boost::property_tree::ptree fillDataSetsLinear(database::CVisualElement& element, const std::vector<int>& ids,
                                                   const boost::property_tree::ptree& request);
    boost::property_tree::ptree fitDataSets(const ConnectionHandle& handle,
                                            const std::shared_ptr<database::CVisualElement>& element,
                                            const std::vector<int>& ids, const boost::property_tree::ptree& request);
    // The fitted copy of an XY data set, shown as an XY display again; false
    // when the filter has no pairs to copy.
    bool deriveFittedPairs(const ConnectionHandle& handle, const std::shared_ptr<database::CVisualElement>& element,
                           int sourceId, core::CXAxisFilter& filter);
    // Amplitude spectra as a new diagram, and the spectrum mode of device
    // containers (SessionSpectrum.cpp).
    void makeSpectrumDiagram(database::CVisualElement& element, const std::vector<int>& ids,
                             const boost::property_tree::ptree& request);
    boost::property_tree::ptree setSpectrumMode(const boost::property_tree::ptree& request);

public:
    // The text to every connection as a plain WebSocket frame, under the connection mutex.
    void sendTextToAll(const std::string& text);

    // ---- Data sharing (SessionDatasharing.cpp) -----------------------------
    // The session's data sharing; what it does is told there.
    CSessionDatasharing& datasharing() { return *m_datasharing; }
    // Under the command mutex: switches sharing on (true when this call did)
    // or off; the others act on the client while sharing is on.
    bool enableDatasharing(bool on);
    bool datasharingIsOn() const;
    int setSharingServer(const NDatasharing::Server& server);
    bool shareDataFiles(const std::vector<int>& ids, const std::vector<std::string>& names);
    void releaseHeldMessages(const boost::property_tree::ptree& request);
    int measurementReceived(const CTCPMessage& message);

    // ---- Diagrams and tables of data sets (SessionDataSets.cpp) ------------
    // A new diagram or table showing the listed data sets of the open project
    // of the logged-in user, each bound to its data container "dataset" + id
    // (made when missing); a diagram also shows its first XY data set through
    // the x-axis filter "v" + id + "dataset" + id. Ids that name no data set
    // there are skipped; none left gives an empty result and changes nothing.
    // Without noSave the element joins the project, the project is saved
    // (std::runtime_error kSaveFailed when it was not) and the session's
    // connections are told; with noSave the caller adds it. Caller holds the
    // command mutex.
    std::shared_ptr<database::CDiagram> makeDiagramForDataSets(const std::vector<int>& ids, bool noSave);
    std::shared_ptr<database::CDiagram> makeDiagram(int id, bool noSave);
    std::shared_ptr<database::CTable> makeTableForDataSets(const std::vector<int>& ids, bool noSave);
    std::shared_ptr<database::CTable> makeTable(int id, bool noSave);

    // ---- Measurement documents (SessionImport.cpp); under the command mutex ----
    // One data set per channel of the document ("data": rows of time and one
    // value per channel; "channels": their descriptions), each stored in the
    // open project with its data container. Throws std::invalid_argument
    // without an open project, "data" or "channels", or with more than
    // kMaxImportChannels channels; store failures pass on. Returns the ids made.
    std::vector<int> importMeasurementDocument(const boost::property_tree::ptree& document);
    static constexpr std::size_t kMaxImportChannels = 256;
    // One data set of the open project per unit column of an exchange table
    // named fileName (without its extension, which gives the recording date),
    // each stored at once and given a data container; progress goes out under
    // progressName. A field that is no number, a session without user and
    // store failures throw; the data sets stored before stay. Returns the ids
    // made.
    std::vector<int> importKviFile(const std::string& fileName, const std::string& content,
                                   const std::string& progressName);

    // ---- Visual bindings (SessionBindings.cpp); under the command mutex ----
    // Binds a device channel, stored data set or temporary channel to a visual
    // element for one connection. The container name on success, else "16"
    // (no such element), "0" (data file gone), "-1" (no data container) or
    // "11" (device not taken).
    std::string bindSocket(const ConnectionHandle& handle, const std::string& datatype, int sensor,
                           const std::string& optid, int channelFileId, int visualDbId, int duplicateIndex);
    // Undoes a binding; removes containers and temporary elements nobody uses.
    void unbindSocket(const ConnectionHandle& handle, const std::string& datatype, int sensor,
                      const std::string& optid, int channelFileId, int visualDbId);
    void registerVisualWithSensors(const std::shared_ptr<database::CVisualElement>& element,
                                   const std::shared_ptr<core::CContainer>& container);
    // ---- Calculated channels (SessionCalculated.cpp); under the command mutex ----
    // The virtual-channel descriptions of the open project; read from its
    // settings on first use after the project was opened.
    VirtualChannelList& getVirtualChannelList();
    void setVirtualChannelList(VirtualChannelList list);
    // A calculated channel registered under the name, wired as its
    // description (the name's id) says; empty when it could not be built.
    std::shared_ptr<core::CContainer> createCalculatedChannel(const std::string& optid, const std::string& name,
                                                              int userId);
    std::shared_ptr<core::CContainer> buildCalculatedChannel(const std::shared_ptr<core::CContainer>& container,
                                                             int userId);
    // 1 when the name is a calculated channel, which is then built again; -1 otherwise.
    int refreshCalculatedChannel(const std::string& name, int userId);
    static constexpr const char* kCalculatedPrefix = "calculatedchannel256";

    // ---- XY displays (SessionXY.cpp); under the command mutex ------------
    // One x-axis filter per data set of the element that xBinding lists as y
    // and whose id is yFileId; a negative mergeFlags takes xBinding's mode.
    void setXAxisDataset(database::VEDataset& xBinding, const std::shared_ptr<database::CVisualElement>& element,
                         int yFileId, int mergeFlags);
    // One x-axis filter per other bound channel of the element. Every device
    // container keeps the state it had before.
    void setXAxisChannel(database::VEChannel& xBinding, const std::shared_ptr<database::CVisualElement>& element);
    // A stored pairing (data file fileId) opened as an x-axis filter of that
    // name, shown by the element; null when the file is gone.
    std::shared_ptr<core::CContainer> openStoredPairing(const std::string& name, int fileId,
                                                        const std::shared_ptr<database::CVisualElement>& element);

    // Every binding of the open project's elements lets go of its container,
    // so that the measurement manager holds the last reference to each when
    // the session ends.
    void releaseBindings();

    // ---- User and open project; changed under the command mutex ----------
    // The open project; every document the front end edits belongs to it.
    database::DBProjectFile& getProject() { return m_project; }
    // The settings document of the open project, created and added when missing.
    std::shared_ptr<database::CProjectSettings> getProjectSettings();
    // Opens, copies or creates the project the external id and template id
    // select (SessionProject.cpp). Ids resolve only among the user's projects
    // and the built-in templates. False when nothing was opened or created:
    // no user, no such project without `create`, or a failed write.
    bool openProject(const std::string& extId, const std::string& templateId, bool create);
    // Deletes the user's projects (or templates) with that external id, with
    // `withDerived` also those made from it, or else the row id. The open
    // project is not touched. False when a delete failed.
    bool deleteProject(const std::string& extId, int rowId, bool withDerived);

    // ---- Login and the session's user (SessionUser.cpp) --------------------
    // Logs in by name and password; a name not yet in the table becomes a new
    // account. With a user already there only that user's id is returned.
    int login(const std::string& name, const std::string& password, bool newUser, const std::string& language);
    // Reloads the session's own account (never another row), stamps its login
    // and hands its id and name to the open project, then queues the
    // experiment catalogue (startExperimentTree). None without user.
    CUser* loginLastUser();
    bool isLoggedIn() const;
    // Checks the password against the session's account; caller holds the command mutex.
    bool isLoggedInAs(const std::string& name, const std::string& password) const;
    // True when this session's logged-in account is that row; safe from any thread.
    bool isLoggedInAsUser(int userId) const { return userId > 0 && m_loggedInUserId.load() == userId; }
    // True once an account has logged in; safe from any thread.
    bool hasLoggedInUser() const { return m_loggedInUserId.load() > 0; }
    // The update check a local tab's login starts; a new one replaces the one
    // before, which is stopped and joined first. The session ends it likewise.
    void setUpdateCheck(std::unique_ptr<experiments::UpdateCheck> check);
    // Waits (at most `bound`) until the update check has ended; true when it
    // has or none was started.
    bool waitUpdateCheck(std::chrono::milliseconds bound);
    bool hasUpdateCheck() const;
    // -1 without user.
    int getUserId() const;
    // These throw std::runtime_error "no instance of user" without user.
    std::string getUserName() const;
    std::string getUserLanguage() const;
    std::string getUserClassroom() const;
    void setUserPassword(std::string password);
    void setUserName(std::string name);
    void setUserClassroom(std::string classroom);
    void setUserShowHints(std::string showHints);
    // Tells every connection that a new experiment catalogue is on its way
    // (code 27), stores the language and queues the catalogue text in the
    // language as given.
    void setUserLanguage(std::string language);

    // ---- Experiment catalogue and downloads (SessionExperiments.cpp) -------
    // The work runs on the session's experiment task, one job after the
    // other and never on a request worker; its results reach every
    // connection as code-27 pushes. The session's downloader is made on first
    // use; when the session ends, a request it waits for is cut short and
    // the task is joined. Jobs are queued with the user's language of the
    // moment ("en" without user); at most kMaxExperimentJobs wait.
    static constexpr std::size_t kMaxExperimentJobs = 4;
    // Queues a build of the catalogue tree from the store (none when one is
    // queued or running already): the tree goes to every connection, or,
    // when the store holds no catalogue yet, the download path runs instead
    // (downloadExperiments). False when nothing was queued.
    bool startExperimentTree();
    // Queues the download of one experiment in the user's catalogue language
    // (in "ENU" when that fails), then "start" and the catalogue tree. A
    // product number that is no "P" followed by digits queues nothing; false then.
    bool updateExperimentTree(const std::string& productNumber);
    // Queues: "start", the download of every experiment the server reports
    // as updated, then the catalogue text. False when nothing was queued.
    bool downloadExperiments();
    // The last catalogue text the downloader produced ("" before the first).
    std::string getExperimentCatalogText() const;
    // Waits (at most `bound`) until no experiment job is queued or running.
    bool waitExperimentJobs(std::chrono::milliseconds bound);
    // How the session downloaders made from now on wait for the server
    // (their answer caps come from the configuration instead).
    static void setExperimentDownloads(const experiments::DownloaderOptions& options);
    static experiments::DownloaderOptions defaultExperimentDownloads();
    // The options a session downloader made now gets: the waits above and
    // the answer caps of the configuration (experiments::ServerSettings).
    static experiments::DownloaderOptions experimentDownloads();

    // Data events of containers and adapters.
    void onChannelValues(const std::string& containerName, const ChannelValue* values, int count) override;
    void onRawValues(const std::string& containerName, int visualElementId,
                     const mathcore::SingleChannelDataRange& block, float time) override;
    void onDataFrame(const std::string& containerName, int visualElementId, const std::string& frame, int endIndex,
                     float time) override;
    void onError(int code, const std::string& text) override;
    void onErrorTree(int code, const boost::property_tree::ptree& tree) override;
    void onStopping() override;
    void onProgress(const std::string& event, float percent) override;
    void onRecordingEnded(int reason) override;
    void onScopeAnalysis(const std::string& containerId, int channel, const std::string& spectrum,
                         const ScopeAnalysis& values) override;
    void onTriggerSample(const std::string& containerName, int channelIndex, bool* fired,
                         mathcore::MultiChannelDataBuffer* buffer, bool* stopped, float value, float time) override;
    int onTriggerStopped(mathcore::MultiChannelDataBuffer* buffer, const std::string& containerName,
                         std::vector<int>& channels, float* startTime, float* window, bool* fft) override;
    bool hasActiveTrigger() override;
    database::CVisualElement* getVisualElement(int id) override;

    // Number of living sessions.
    static int getSessionCount() { return s_sessionCounter.load(); }
    // Delay between the end of the last session and the "shutdown" command.
    static void setShutdownDelay(std::chrono::milliseconds delay);
    // Cancels a pending shutdown timer and joins its thread.
    static void stopShutdownTimer();
    // What the timer runs when the delay has passed: executes the "shutdown"
    // command unless a session has opened since.
    static void shutdownIfIdle();
    // The gaps between paced pushes of raw values and data frames.
    static void setPushPacing(std::chrono::nanoseconds rawGap, std::chrono::nanoseconds frameGap);
    // The clock paced pushes are timed by and how a push waits for it.
    struct PacingClock {
        std::function<std::chrono::steady_clock::time_point()> now;
        std::function<void(std::chrono::steady_clock::time_point)> sleepUntil;
    };
    // Replaces the pacing clock; one without both parts restores the steady clock.
    static void setPacingClock(PacingClock clock);

    // The command log keeps the newest entries: at most this many, each cut
    // to kCommandLogEntryBytes, all together at most kCommandLogBytes.
    static constexpr std::size_t kCommandLogLimit = 256;
    static constexpr std::size_t kCommandLogEntryBytes = 512;
    static constexpr std::size_t kCommandLogBytes = 64 * 1024;

private:
    // Work that other threads hand to the command serialisation (removed
    // devices, a trigger's stop): done at once when no command runs, else by
    // the running command when it ends. A container's own thread passes
    // false, as releasing a container there would join that very thread.
    void runDeferredWork(bool mayReleaseContainers);
    // Stores the recordings of these containers and saves the project; a
    // failure is told to the front end as error 8.
    // withXY: the XY displays over the stored recordings store theirs too.
    bool storeRecordings(const core::CMeasurementManager::ContainerSet& containers, bool withXY = false);
    // The data sets of one container's recording; false when a write failed.
    // The stored files are appended to recorded.
    bool storeRecordingOf(const std::shared_ptr<core::CContainer>& container,
                          std::vector<std::shared_ptr<database::DataPool>>& recorded);
    // The XY file of an x-axis filter over live channels, and data-set
    // bindings of the recorded files for the elements it serves.
    bool storeXYRecordingOf(const std::shared_ptr<core::CContainer>& container,
                            const std::vector<std::shared_ptr<database::DataPool>>& recorded);
    // Waits until the gap since the container's last paced push has passed,
    // then sends the message to every connection as a live message: the
    // paced pushes of one container are at least the gap apart, those of
    // other containers do not wait for them. Only that container's pacer is
    // held while waiting. Without connections nothing is sent or waited for.
    void pushPaced(const std::string& containerName, const CFrontendMessage& message, std::chrono::nanoseconds gap);
    void sendToFirst(const CFrontendMessage& message);
    // Open project (SessionProject.cpp): containers over data sets go with the old project.
    void dropDatasetContainers();
    void replaceProject(const database::DBProjectFile& project, bool cloneDocuments = false);
    // Loads the source's documents and stores them as the user's working copy.
    bool copyIntoPlayground(database::DBProjectFile source, int userId, bool userTemplate);
    // Adds the container name to the connection's subscription sets under the
    // connection mutex; the primary set only when asked.
    void subscribeConnection(const ConnectionHandle& handle, const std::string& name, bool primary);
    // unbindSocket's work on the element that is being unbound.
    void unbindElement(database::CVisualElement& element, const std::shared_ptr<core::CContainer>& container,
                       const std::string& name, const std::string& datatype, int channelFileId,
                       core::CSensor* sensorUnit);
    // The session's user; "no instance of user" without one.
    CUser& requireUser() const;
    // Stamps the login, gives the open project id and author, then makes the account the session's user.
    void adoptUser(std::unique_ptr<CUser> user);

    // Experiment jobs (SessionExperiments.cpp), on the experiment task.
    // Queues the job; false when refused. A tree build clears m_treeQueued when it ends.
    bool queueExperimentJob(std::function<void()> job, bool treeBuild);
    // The session's downloader, made with that language when there is none;
    // null once the session is ending.
    std::shared_ptr<experiments::CExperimentDownloader> experimentDownloader(const std::string& language);
    std::string experimentLanguage() const;
    void sendExperimentTree(const std::string& language);
    // Queues: the catalogue text for the language, to every connection.
    bool queueExperimentCatalog(const std::string& language);
    void sendExperimentCatalog(experiments::CExperimentDownloader& downloader, const std::string& language);
    void downloadUpdatedExperiments(experiments::CExperimentDownloader& downloader, const std::string& language);
    // Cuts short what the downloader waits for and joins the task.
    void stopExperiments();

    static std::atomic<int> s_sessionCounter;

    std::atomic<bool> m_stopPending{false};
    std::atomic<bool> m_triggerStopPending{false};  // a trigger asked to end the recording
    std::atomic<int> m_triggerStopCode{10};         // the code of its "Trigger Stopped" notice
    std::atomic<bool> m_recordingSaved{true};
    int m_sessionNumber;
    core::CMeasurementManager m_measurementManager;
    CSessionMap* m_sessionMap;  // not owned
    std::mutex m_connectionMutex;  // guards m_connections and every push
    std::atomic<bool> m_closing{false};
    CBackgroundJob m_backgroundJob;
    std::map<ConnectionHandle, std::shared_ptr<CConnection>, std::owner_less<ConnectionHandle>> m_connections;
    std::vector<LockedDevice> m_lockedDevices;  // changed under the command mutex
    mutable std::mutex m_triggerMutex;  // guards the three trigger members
    std::vector<std::shared_ptr<CTrigger>> m_triggers;
    std::shared_ptr<CTrigger> m_activeTrigger;
    int m_activeTriggerNumber = -1;
    // Whether m_activeTrigger is set: read for every recorded value without the lock.
    std::atomic<bool> m_triggerArmed{false};
    std::shared_ptr<core::CDevice> m_timeDevice;
    std::mutex m_removalMutex;  // guards m_removedDevices
    std::vector<std::shared_ptr<core::CDevice>> m_removedDevices;
    std::mutex m_commandMutex;
    std::deque<std::string> m_commandLog;  // guarded by m_commandMutex
    std::size_t m_commandLogBytes = 0;     // guarded by m_commandMutex
    // The time of a container's last paced push, none before its first; its
    // mutex is held while its pushes wait and is taken before m_connectionMutex.
    struct Pacer {
        std::mutex mutex;
        std::optional<std::chrono::steady_clock::time_point> lastPush;
    };
    std::mutex m_pacingMutex;  // guards m_pacers
    std::map<std::string, std::shared_ptr<Pacer>> m_pacers;
    database::DBProjectFile m_project;  // changed under the command mutex
    std::unique_ptr<CUser> m_user;      // none until the first login; changed under the command mutex
    std::unique_ptr<VirtualChannelList> m_virtualChannels;  // none until first use after a project opened
    std::atomic<int> m_loggedInUserId{-1};  // id of m_user once logged in; read by other sessions
    mutable std::mutex m_updateCheckMutex;  // guards m_updateCheck (not its ending, which is not under it)
    std::unique_ptr<experiments::UpdateCheck> m_updateCheck;
    // Experiments: the catalogue mutex is held while a catalogue tree is
    // built (before the connection mutex); the experiment mutex guards the
    // members after it and is never held while a job runs.
    std::mutex m_catalogueMutex;
    mutable std::mutex m_experimentMutex;
    std::condition_variable m_experimentIdle;  // m_experimentJobs fell to 0
    bool m_experimentsStopped = false;
    std::size_t m_experimentJobs = 0;  // queued or running
    bool m_treeQueued = false;         // a tree build is queued or running
    std::shared_ptr<experiments::CExperimentDownloader> m_experimentDownloader;
    std::unique_ptr<CTaskPool> m_experimentTasks;  // made on first use
    std::string m_catalogueText;
    std::unique_ptr<CSessionDatasharing> m_datasharing;  // ended first by the destructor
};
