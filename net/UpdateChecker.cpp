#include "net/UpdateChecker.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <iostream>
#include <sstream>

namespace experiments {

CUpdateChecker::CUpdateChecker(const std::string& url, HttpLimits limits) : m_limits(limits)
{
    std::string problem;
    m_address = parseServerUrl(url, 0, "/", &problem);
    if (m_address)
        m_uri = url;
    else if (!problem.empty())
        std::cout << "update check: updateurl not used: " << problem << std::endl;
    m_storedDate = parseHttpDate(kDateText).value_or(0);
}

std::string CUpdateChecker::getUri() const
{
    return m_uri;
}

bool CUpdateChecker::isNewer(HttpCancel* cancel) const
{
    if (!m_address)
        return false;
    HttpRequestSpec spec;
    spec.method = "HEAD";
    spec.target = m_address->path;
    try {
        const HttpAnswer answer = httpRequest(*m_address, spec, m_limits, cancel);
        if (!answer.success())
            return false;
        const auto modified = answer.header("Last-Modified");
        if (!modified)
            return false;
        const auto date = parseHttpDate(*modified);
        return date && *date > m_storedDate;
    } catch (const std::exception&) {
        return false;
    }
}

std::string updateMessage(const std::string& downloadLink)
{
    boost::property_tree::ptree error;
    error.put("code", 24);
    error.put("msg", "Ondara update available");
    error.put_child("downloadlink", boost::property_tree::ptree(downloadLink));
    boost::property_tree::ptree message;
    message.add_child("error", error);
    std::ostringstream out;
    boost::property_tree::write_json(out, message, true);
    return out.str();
}

UpdateCheck::UpdateCheck(const std::string& url, Send send, HttpLimits limits, Admit admit)
    : m_checker(url, limits), m_send(std::move(send)), m_admit(std::move(admit))
{
    m_thread = std::thread([this] {
        bool sent = false;
        bool admitted = false;
        try {
            admitted = !m_admit || m_admit();
        } catch (const std::exception& e) {
            std::cout << "update check: " << e.what() << std::endl;
        }
        if (admitted && !m_stop && m_checker.isNewer(&m_stop) && !m_stop) {
            try {
                m_send(updateMessage(m_checker.getUri()));
                sent = true;
            } catch (const std::exception& e) {
                std::cout << "update check: the notice was not sent: " << e.what() << std::endl;
            }
        }
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
            m_sent = sent;
        }
        m_changed.notify_all();
    });
}

UpdateCheck::~UpdateCheck()
{
    m_stop.cancel();
    if (m_thread.joinable())
        m_thread.join();
}

bool UpdateCheck::waitDone(std::chrono::milliseconds bound)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, bound, [this] { return m_done; });
}

bool UpdateCheck::sent() const
{
    std::lock_guard lock(m_mutex);
    return m_sent;
}

std::unique_ptr<UpdateCheck> startUpdateCheck(const std::string& updateUrl, UpdateCheck::Send send,
                                              HttpLimits limits, UpdateCheck::Admit admit)
{
    std::string problem;
    if (!parseServerUrl(updateUrl, 0, "/", &problem)) {
        if (!problem.empty())
            std::cout << "update check: updateurl not used: " << problem << std::endl;
        return nullptr;
    }
    return std::make_unique<UpdateCheck>(updateUrl, std::move(send), limits, std::move(admit));
}

}  // namespace experiments
