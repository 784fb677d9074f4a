/*
 * Keeps one experiment server in view and downloads from it. The constructor parses the server URL
 * and, only when it parses, starts a probe thread; when a user language is given it also starts a
 * worker thread that runs run(). The probe thread publishes m_online and m_firstProbeDone under
 * m_mutex and signals m_probed, and every request first passes waitOnline(). The worker fills
 * m_updates and m_directory under m_mutex, and takeUpdates() and getDirectory() read them there.
 * cancel() sets m_stop and stops the shared pause, and the destructor cancels before it joins both
 * threads.
 */
#include "net/ExperimentDownloader.h"

#include "common/ConfigFile.h"
#include "common/SharedConstants.h"
#include "common/TextHelpers.h"
#include "store/SQLiteDatabase.h"

#include <algorithm>
#include <iostream>
#include <optional>

namespace experiments {

namespace {
namespace downloader {

void printStatus(const HttpAnswer& answer)
{
    std::cout << answer.status << " " << textForLog(answer.reason) << std::endl;
}

// A decimal number that fills the whole text; none otherwise.
std::optional<long long> wholeNumber(const std::string& text)
{
    try {
        std::size_t end = 0;
        const long long number = std::stoll(text, &end);
        if (end == text.size())
            return number;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// [ExperimentServer] <key>, an answer cap in KiB, as bytes: `fallback`
// when missing or no number, within kMinAnswerCapKb .. kMaxAnswerCapKb.
std::size_t answerCap(CConfigFile& config, const std::string& key, std::size_t fallback)
{
    if (!config.hasKey(zelvo::kExperimentServer, key))
        return fallback;
    const std::string text = config.getString(zelvo::kExperimentServer, key);
    const auto log = [&](const std::string& problem, std::size_t usedKb) {
        std::cout << "configuration: [" << zelvo::kExperimentServer << "] " << key << " \"" << textForLog(text)
                  << "\" is " << problem << "; " << usedKb << " KiB is used" << std::endl;
    };
    const auto kb = wholeNumber(text);
    if (!kb) {
        log("no number", fallback / 1024);
        return fallback;
    }
    // The clamp works on long long, so a negative setting such as "-5" becomes kMinAnswerCapKb
    // instead of wrapping around as size_t. A difference after the clamp means the setting was out
    // of range and is logged with the value used.
    const auto bounded = static_cast<std::size_t>(std::clamp<long long>(*kb, kMinAnswerCapKb, kMaxAnswerCapKb));
    if (static_cast<long long>(bounded) != *kb)
        log("outside " + std::to_string(kMinAnswerCapKb) + " to " + std::to_string(kMaxAnswerCapKb), bounded);
    return bounded * 1024;
}

}  // namespace downloader
}  // namespace

ServerSettings ServerSettings::fromConfig(CConfigFile& config)
{
    ServerSettings settings;
    settings.url = config.getString(zelvo::kExperimentServer, zelvo::kExperimentServerUrl);
    settings.updateUrl = config.getString(zelvo::kExperimentServer, zelvo::kUpdateUrl);
    settings.maxAnswerBytes = downloader::answerCap(config, zelvo::kMaxAnswerKb, kMaxAnswerBytes);
    settings.maxFilesAnswerBytes = downloader::answerCap(config, zelvo::kMaxFilesAnswerKb, kMaxFilesAnswerBytes);
    return settings;
}

// The general cap bounds every answer body. The files cap is kept apart, and fetchFiles puts it in
// place of the general cap.
void ServerSettings::applyCaps(DownloaderOptions& options) const
{
    options.limits.maxBodyBytes = maxAnswerBytes;
    options.maxFilesBytes = maxFilesAnswerBytes;
}

// Returns true when the whole duration passed without stop(). It returns false as soon as stop()
// is called, and at once if stop() came earlier, because the predicate is checked before sleeping.
bool StoppableWait::wait(std::chrono::milliseconds d)
{
    std::unique_lock lock(m_mutex);
    return !m_changed.wait_for(lock, d, [this] { return m_stopped; });
}

void StoppableWait::stop()
{
    {
        // The flag is set under the mutex, so a waiter cannot test it and then miss the
        // notification.
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_changed.notify_all();
}

CExperimentDownloader::CExperimentDownloader(SQLiteDatabase& db, const std::string& serverUrl,
                                             DownloaderOptions options)
    : CExperimentDownloader(db, serverUrl, std::string(), std::move(options))
{
}

CExperimentDownloader::CExperimentDownloader(SQLiteDatabase& db, const std::string& serverUrl,
                                             const std::string& userLanguage, DownloaderOptions options)
    : m_db(db), m_userLanguage(userLanguage), m_options(std::move(options))
{
    // A wait passed in through the options lets its owner cut the probe pauses short from outside.
    // Otherwise the downloader owns its own wait.
    m_wait = m_options.wait ? m_options.wait : std::make_shared<StoppableWait>();
    std::string problem;
    m_server = parseServerUrl(serverUrl, kServerDefaultPort, kServerBasePath, &problem);
    // Without a server no thread starts, waitOnline() returns false and baseUri() is empty. A
    // failure without a problem text is not logged.
    if (!m_server) {
        if (!problem.empty())
            std::cout << "experiment server: [" << zelvo::kExperimentServer << "] " << zelvo::kExperimentServerUrl
                      << " not used: " << problem << std::endl;
        return;
    }
    m_probeThread = std::thread([this] { probeLoop(); });
    if (!m_userLanguage.empty()) {
        // The flag is cleared before the thread starts, so waitWorker() cannot see it as done
        // before run() has begun.
        m_workerDone = false;
        m_workerThread = std::thread([this] {
            try {
                run();
            } catch (const std::exception& e) {
                std::cout << "experiment server: " << e.what() << std::endl;
            }
            {
                std::lock_guard lock(m_mutex);
                m_workerDone = true;
            }
            m_probed.notify_all();
        });
    }
}

CExperimentDownloader::~CExperimentDownloader()
{
    // Cancelling first makes both threads leave their waits and requests, so the joins below can
    // end.
    cancel();
    if (m_workerThread.joinable())
        m_workerThread.join();
    if (m_probeThread.joinable())
        m_probeThread.join();
}

void CExperimentDownloader::cancel()
{
    m_stop.cancel();
    m_wait->stop();
    {
        std::lock_guard lock(m_mutex);
    }
    m_probed.notify_all();
}

std::string CExperimentDownloader::baseUri() const
{
    return m_server ? m_server->text() : std::string();
}

// Needs m_server. Every caller reaches it only after waitOnline() or from the probe thread, and
// both need a parsed server.
std::string CExperimentDownloader::target(const std::string& path) const
{
    return m_server->text() + path;
}

// All three timeouts become probeTimeout. Reachable means only that httpSendOnly returned without
// throwing; any exception, a cancelled send included, counts as unreachable.
bool CExperimentDownloader::probeOnce()
{
    HttpLimits limits = m_options.limits;
    limits.connectTimeout = m_options.probeTimeout;
    limits.sendTimeout = m_options.probeTimeout;
    limits.receiveTimeout = m_options.probeTimeout;
    HttpRequestSpec spec;
    spec.target = target("");
    try {
        httpSendOnly(*m_server, spec, limits, &m_stop);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void CExperimentDownloader::probeLoop()
{
    // The first success before any failure ends probing; after a failure the
    // probe repeats after every pause, and the state follows each result.
    bool failedBefore = false;
    for (;;) {
        const bool reached = probeOnce();
        // The previous state is needed to tell state changes apart. For example, the sequence
        // fail, fail, success, fail prints "not reachable", then nothing, then "reachable again",
        // then "not reachable" again.
        const bool was = m_online.exchange(reached);
        {
            std::lock_guard lock(m_mutex);
            // Set after every probe; only the first one matters, because it releases callers
            // waiting in waitOnline().
            m_firstProbeDone = true;
        }
        m_probed.notify_all();
        // Stop is tested only after the result is published, so a cancelled probe still wakes the
        // waiters.
        if (m_stop)
            return;
        if (!reached && (!failedBefore || was))
            std::cout << "experiment server " << baseUri() << " not reachable; trying again every "
                      << m_options.probeRetry.count() / 1000.0 << " s" << std::endl;
        else if (reached && failedBefore && !was)
            std::cout << "experiment server " << baseUri() << " reachable again" << std::endl;
        if (reached && !failedBefore)
            return;
        failedBefore = failedBefore || !reached;
        // wait() returns false once stopped, which ends the loop.
        if (m_stop || !m_wait->wait(m_options.probeRetry))
            return;
    }
}

bool CExperimentDownloader::waitOnline()
{
    if (!m_server)
        return false;
    std::unique_lock lock(m_mutex);
    // Waits at most firstProbeBound. Once the first probe is done, the predicate holds and later
    // calls return at once with the current state.
    m_probed.wait_for(lock, m_options.firstProbeBound, [this] { return m_firstProbeDone || m_stop.load(); });
    return m_online.load() && !m_stop.load();
}

bool CExperimentDownloader::waitWorker(std::chrono::milliseconds bound)
{
    std::unique_lock lock(m_mutex);
    return m_probed.wait_for(lock, bound, [this] { return m_workerDone; });
}

std::optional<HttpAnswer> CExperimentDownloader::request(const HttpRequestSpec& spec, const char* what)
{
    return request(spec, what, m_options.limits);
}

// Every exception is logged and becomes none. An answer with a failing status is still returned to
// the caller.
std::optional<HttpAnswer> CExperimentDownloader::request(const HttpRequestSpec& spec, const char* what,
                                                         const HttpLimits& limits)
{
    try {
        return httpRequest(*m_server, spec, limits, &m_stop);
    } catch (const std::exception& e) {
        std::cout << "experiment server, " << what << ": " << textForLog(e.what()) << std::endl;
        return std::nullopt;
    }
}

void CExperimentDownloader::run()
{
    if (!waitOnline())
        return;
    const std::string code = CConfigFile::getLanguageCode(m_userLanguage);
    CategoryMap map;
    // A result of -1 ends the run. This includes a first download that has just imported the
    // hierarchy, because fetchCategories returns -1 after importing.
    if (fetchCategories(m_userLanguage, map) < 0 || m_stop)
        return;
    askUpdates(code);
    if (m_stop)
        return;
    // The English directory is fetched first and the user's language second. Each call replaces
    // m_directory as a whole, so the later one that parses is what getDirectory() returns.
    fetchDirectory("ENU");
    if (m_stop)
        return;
    fetchDirectory(code);
}

int CExperimentDownloader::storedHierarchy(const std::string& userLanguage, CategoryMap& map)
{
    try {
        // Returns 0 only when the store holds a hierarchy for the language. It returns -1 when
        // there is none or the store throws.
        return m_db.getHierarchy(userLanguage, map) ? 0 : -1;
    } catch (const std::exception& e) {
        std::cout << "experiment categories: " << e.what() << std::endl;
        return -1;
    }
}

int CExperimentDownloader::fetchCategories(const std::string& userLanguage, CategoryMap& map)
{
    if (!waitOnline())
        return -1;
    HttpRequestSpec spec;
    spec.target = target("/getcategories");
    std::optional<HttpAnswer> answer;
    try {
        answer = httpRequest(*m_server, spec, m_options.limits, &m_stop);
    } catch (const HttpSendError& e) {
        std::cout << "experiment server, categories: " << textForLog(e.what()) << std::endl;
        return -1;
    } catch (const std::exception& e) {
        std::cout << "experiment server, categories: " << textForLog(e.what()) << std::endl;
        return storedHierarchy(userLanguage, map);
    }
    if (!answer->success()) {
        downloader::printStatus(*answer);
        return storedHierarchy(userLanguage, map);
    }
    ptree tree;
    try {
        tree = readAnswerXml(answer->body);
    } catch (const std::exception& e) {
        std::cout << "experiment server, categories: " << e.what() << std::endl;
        return storedHierarchy(userLanguage, map);
    }
    // The store is checked only after a good answer. When it already holds a hierarchy, the
    // downloaded one is discarded and 0 is returned.
    if (storedHierarchy(userLanguage, map) == 0)
        return 0;
    // The first download into a store without a hierarchy stores it; the
    // stored one is never replaced.
    const auto response = tree.get_child_optional("versucheladenResponse");
    if (!response)
        return -1;
    try {
        m_db.importHierarchy(*response, "ENU");
        m_db.importHierarchy(*response, userLanguage);
    } catch (const std::exception& e) {
        std::cout << "experiment categories not stored: " << e.what() << std::endl;
    }
    return -1;
}

void CExperimentDownloader::askUpdates(const std::string& code)
{
    // Without a valid language code nothing is sent. The request body is built from the template
    // projects held in the store.
    if (!isLanguageCode(code))
        return;
    std::string body;
    try {
        body = askUpdatesBody(m_db.getTemplateProjects(), code);
    } catch (const std::exception& e) {
        std::cout << "experiment updates: " << e.what() << std::endl;
        return;
    }
    postAskUpdates(body);
}

bool CExperimentDownloader::postAskUpdates(const std::string& body)
{
    if (!waitOnline())
        return false;
    HttpRequestSpec spec;
    spec.method = "POST";
    spec.version = "HTTP/1.0";
    spec.target = target("/askupdates");
    spec.contentType = "text/xml";
    spec.body = body;
    const auto answer = request(spec, "updates");
    if (!answer)
        return false;
    // The status is printed for every answer received, good or failing.
    downloader::printStatus(*answer);
    if (!answer->success())
        return false;
    std::vector<UpdateEntry> entries;
    try {
        entries = readUpdateEntries(readAnswerXml(answer->body));
    } catch (const std::exception& e) {
        std::cout << "experiment server, updates: " << e.what() << std::endl;
        return false;
    }
    std::lock_guard lock(m_mutex);
    for (auto& entry : entries) {
        // One entry per experiment and language: a later answer replaces it.
        auto known = std::find_if(m_updates.begin(), m_updates.end(), [&](const UpdateEntry& e) {
            return e.productNumber == entry.productNumber && e.language == entry.language;
        });
        // A known product and language pair is always replaced. A new pair is dropped once
        // kMaxUpdateEntries is reached.
        if (known != m_updates.end())
            *known = std::move(entry);
        else if (m_updates.size() < kMaxUpdateEntries)
            m_updates.push_back(std::move(entry));
    }
    return true;
}

bool CExperimentDownloader::fetchDirectory(const std::string& code)
{
    if (!isLanguageCode(code) || !waitOnline())
        return false;
    HttpRequestSpec spec;
    spec.target = target("/getexperimentdirectory/lang/" + percentEncode(code) + "/attribute/QN_VRIG/application/Ondara");
    const auto answer = request(spec, "directory");
    if (!answer)
        return false;
    if (!answer->success()) {
        downloader::printStatus(*answer);
        return false;
    }
    try {
        const auto files = readDirectoryFiles(readAnswerXml(answer->body));
        // An answer without directory files still returns true and leaves m_directory unchanged.
        // An exception from the merge returns false, even though m_directory is already replaced.
        if (files) {
            {
                std::lock_guard lock(m_mutex);
                m_directory = *files;
            }
            m_db.mergePossibleProjects(*files, code);
        }
    } catch (const std::exception& e) {
        std::cout << "experiment server, directory: " << e.what() << std::endl;
        return false;
    }
    return true;
}

// Returns one of three results. It gives the "internet failure" tree when offline or the send
// failed, an empty tree on a receive error, a failing status or unreadable XML, and otherwise the
// version read from the answer.
ptree CExperimentDownloader::getCurrentVersion()
{
    ptree failure;
    failure.put("newversion", "internet failure");
    if (!waitOnline())
        return failure;
    HttpRequestSpec spec;
    spec.target = target("/getcurrentondaraversion");
    HttpAnswer answer;
    try {
        answer = httpRequest(*m_server, spec, m_options.limits, &m_stop);
    } catch (const HttpSendError& e) {
        std::cout << "experiment server, version: " << textForLog(e.what()) << std::endl;
        return failure;
    } catch (const std::exception& e) {
        std::cout << "experiment server, version: " << textForLog(e.what()) << std::endl;
        return {};
    }
    if (!answer.success()) {
        downloader::printStatus(answer);
        return {};
    }
    try {
        return readProgramVersion(readAnswerXml(answer.body));
    } catch (const std::exception& e) {
        std::cout << "experiment server, version: " << e.what() << std::endl;
        return {};
    }
}

std::optional<ptree> CExperimentDownloader::fetchFiles(const std::string& productNumber, const std::string& code)
{
    // The product number and code are validated, and later percent-encoded, before they go into
    // the target path.
    if (!isProductNumber(productNumber) || !isLanguageCode(code) || !waitOnline())
        return std::nullopt;
    HttpRequestSpec spec;
    spec.target = target("/getfiles/" + percentEncode(productNumber) + "/lang/" + percentEncode(code));
    HttpLimits limits = m_options.limits;
    limits.maxBodyBytes = m_options.maxFilesBytes;
    const auto answer = request(spec, "files", limits);
    if (!answer)
        return std::nullopt;
    downloader::printStatus(*answer);
    if (!answer->success())
        return std::nullopt;
    try {
        ptree tree = readAnswerXml(answer->body);
        // An answer without at least one file element counts as nothing to download.
        if (!tree.get_child_optional("versucheladenResponse.filecollection.file"))
            return std::nullopt;
        return tree;
    } catch (const std::exception& e) {
        std::cout << "experiment server, files: " << e.what() << std::endl;
        return std::nullopt;
    }
}

std::vector<UpdateEntry> CExperimentDownloader::takeUpdates()
{
    std::lock_guard lock(m_mutex);
    std::vector<UpdateEntry> taken;
    // Swapping empties the list, so each entry is handed out once unless a later updates answer
    // adds it again.
    taken.swap(m_updates);
    return taken;
}

ptree CExperimentDownloader::getDirectory() const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy taken under the lock, so the worker may replace m_directory meanwhile.
    return m_directory;
}

}  // namespace experiments
