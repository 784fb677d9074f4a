#pragma once

// The client of the experiment server: reachability probe, category
// hierarchy, update question, experiment directory, program version and the
// files of one experiment.

#include "net/ExperimentAnswers.h"
#include "net/ExperimentHttp.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class CConfigFile;
class SQLiteDatabase;

namespace experiments {

struct DownloaderOptions;

// The configuration of the experiment server and the update check:
// [ExperimentServer] url (the server's base URL; empty: no server),
// updateurl (the update resource; empty: no update check), and the caps of
// the session downloads' answers in KiB: maxanswerkb (every answer but an
// experiment's files; kMaxAnswerBytes when missing) and maxfilesanswerkb
// (the files answer; kMaxFilesAnswerBytes when missing). A cap that is no
// number gives the default, one outside kMinAnswerCapKb .. kMaxAnswerCapKb
// the nearer bound (both logged).
struct ServerSettings {
    std::string url;
    std::string updateUrl;
    std::size_t maxAnswerBytes = kMaxAnswerBytes;
    std::size_t maxFilesAnswerBytes = kMaxFilesAnswerBytes;
    static ServerSettings fromConfig(CConfigFile& config);
    // Sets the options' caps to these.
    void applyCaps(DownloaderOptions& options) const;
};

// The bounds of a configured answer cap: 16 KiB to 1 GiB.
constexpr std::size_t kMinAnswerCapKb = 16;
constexpr std::size_t kMaxAnswerCapKb = 1024 * 1024;

// The base path and port of the experiment server when the configured URL
// names none.
constexpr const char* kServerBasePath = "/versucheladen/vers/v1";
constexpr std::uint16_t kServerDefaultPort = 8080;

// A wait that another thread can end early: the probe's pause between
// attempts. Replaceable in tests.
class StoppableWait {
public:
    virtual ~StoppableWait() = default;
    // Waits for d; false when stop() was called before or during the wait.
    virtual bool wait(std::chrono::milliseconds d);
    // Ends the current and every later wait at once.
    virtual void stop();

protected:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopped = false;
};

struct DownloaderOptions {
    // Every request; the probe takes only its deadline (its time-outs are below).
    HttpLimits limits;
    // The probe's time-outs (connect, each read of a TLS handshake, send);
    // limits.deadline bounds the whole probe, and cancel() ends it.
    std::chrono::milliseconds probeTimeout{3000};
    // Pause after a failed probe before the next.
    std::chrono::milliseconds probeRetry{10000};
    // Largest answer of the files request (Base64 zip archives).
    std::size_t maxFilesBytes = kMaxFilesAnswerBytes;
    // How long an operation waits for the probe's first result.
    std::chrono::milliseconds firstProbeBound{8000};
    // The probe's pauses; null: a StoppableWait.
    std::shared_ptr<StoppableWait> wait;
};

// One per front-end session (with its user language), or short-lived
// without a language for the program version. Owns its probe and worker
// threads; the destructor stops and joins both.
class CExperimentDownloader {
public:
    // Column name of the category hierarchy -> its texts.
    using CategoryMap = std::unordered_map<std::string, std::vector<std::string>>;

    // Without a language: only the probe runs. An empty or unusable server
    // URL makes no request at all (logged once when unusable).
    CExperimentDownloader(SQLiteDatabase& db, const std::string& serverUrl, DownloaderOptions options = {});
    // With a user language ("de", "en", ...): the worker also runs once
    // (categories, update question, directory) when the server is reachable.
    CExperimentDownloader(SQLiteDatabase& db, const std::string& serverUrl, const std::string& userLanguage,
                          DownloaderOptions options = {});
    // Stops and joins the probe and the worker (cancel() first).
    ~CExperimentDownloader();
    CExperimentDownloader(const CExperimentDownloader&) = delete;
    CExperimentDownloader& operator=(const CExperimentDownloader&) = delete;

    // Ends the probe's pauses and cuts short the probe and every request
    // under way, whatever step it waits in, once and for good: every later
    // request fails at once. Safe from any thread while other threads use
    // the downloader.
    void cancel();

    // Whether the last probe reached the server.
    bool isOnline() const { return m_online.load(); }
    // Waits (bounded) for the probe's first result; then isOnline().
    bool waitOnline();
    // Waits (at most `bound`) until the start-up worker has ended; true when
    // it has or none runs.
    bool waitWorker(std::chrono::milliseconds bound = std::chrono::seconds(60));
    // Whether a server address is configured and usable.
    bool hasServer() const { return m_server.has_value(); }
    // The base URI, "" without a server.
    std::string baseUri() const;

    // 0 when the store holds the language's hierarchy afterwards (the map is
    // filled from it), -1 otherwise. A first download into a store without
    // one stores it (for "ENU" and the language) and gives -1.
    int fetchCategories(const std::string& userLanguage, CategoryMap& map);
    // Asks the server which template projects have newer versions.
    void askUpdates(const std::string& code);
    // True when the server answered with 2xx and the answer was read.
    bool postAskUpdates(const std::string& body);
    // True when a 2xx answer was read; its entries, when there are any, are
    // merged into the catalogue.
    bool fetchDirectory(const std::string& code);
    // "version", "date", "os" and "filename" of the newest program version;
    // "newversion" = "internet failure" when the server cannot be reached;
    // empty on any other failure.
    boost::property_tree::ptree getCurrentVersion();
    // The whole files answer for one experiment (2xx, read as XML, with at
    // least one "versucheladenResponse.filecollection.file"); none otherwise,
    // also for a product number or code that fails the checks.
    std::optional<boost::property_tree::ptree> fetchFiles(const std::string& productNumber, const std::string& code);

    // The experiments with newer versions reported so far, taken out of
    // the list so that each is downloaded once.
    std::vector<UpdateEntry> takeUpdates();

    // Downloads one experiment and stores it as a template project with its
    // documents, or a stored template of it anew; true when stored. Nothing
    // is stored when any step fails.
    bool downloadFiles(const std::string& productNumber, const std::string& code, const std::string& fileVersion);
    // Downloads each experiment taken from the update list once; true.
    bool downloadUpdates();
    // Deletes the template projects of that product number; how many.
    int deleteTemplateProjects(const std::string& productNumber);
    // A copy of the last directory's "Files" element.
    boost::property_tree::ptree getDirectory() const;

    // The experiment catalogue for the front end in the user's language
    // ("de", "en", ...), after refreshing the directory and the categories
    // from the server: indented JSON (ExperimentCatalogue.h). Never throws; a
    // failure is logged and gives the empty catalogue "{}".
    std::string getCatalog(const std::string& userLanguage);

    // The start-up worker's steps (run on the worker thread).
    void run();

private:
    void startProbe();
    void probeLoop();
    bool probeOnce();
    std::string target(const std::string& path) const;
    // The request's answer; none after logging when it could not be sent or read.
    std::optional<HttpAnswer> request(const HttpRequestSpec& spec, const char* what);
    std::optional<HttpAnswer> request(const HttpRequestSpec& spec, const char* what, const HttpLimits& limits);
    int storedHierarchy(const std::string& userLanguage, CategoryMap& map);

    SQLiteDatabase& m_db;
    std::optional<ServerAddress> m_server;
    std::string m_userLanguage;
    DownloaderOptions m_options;
    std::shared_ptr<StoppableWait> m_wait;

    std::atomic<bool> m_online{false};
    HttpCancel m_stop;
    mutable std::mutex m_mutex;  // guards the probe's first result, m_updates and m_directory
    std::condition_variable m_probed;  // the first probe result, the worker's end
    bool m_firstProbeDone = false;
    bool m_workerDone = true;
    std::vector<UpdateEntry> m_updates;
    boost::property_tree::ptree m_directory;

    std::thread m_probeThread;
    std::thread m_workerThread;
};

}  // namespace experiments

using experiments::CExperimentDownloader;
