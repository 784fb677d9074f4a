#pragma once

// What a loopback experiment server answers for the catalogue: the category
// hierarchy, the experiment directories in German and English, the update
// question and the program version.
#include "tests/support/TestHttpServer.h"

#include <algorithm>
#include <string>

namespace testsupport::experimentserver {

inline const std::string kBase = "/versucheladen/vers/v1";

inline std::string response(const std::string& inner)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<versucheladenResponse>" + inner + "</versucheladenResponse>";
}

inline std::string categoryRow(const std::string& de, const std::string& en, const std::string& key)
{
    return "<kategorieen-Zeile><Kategorie>" + de + "</Kategorie><Kategorie_ENU>" + en +
           "</Kategorie_ENU><Typ>0</Typ><Suchfilter>" + key + "</Suchfilter><Kategoriecode>K" + key +
           "</Kategoriecode></kategorieen-Zeile>";
}

// Row 0 names no category; "A" is Mechanik, "A;B" Pendel under it, and so
// on down to a fifth level. English names only in Kategorie_ENU, as the
// server sends them.
inline const std::string kCategories =
    response("<hirarchy>" + categoryRow("Wurzel", "Root", "R") + categoryRow("Mechanik", "Mechanics", "A") +
             categoryRow("Pendel", "Pendulum", "A;B") + categoryRow("Schwingung", "Oscillation", "A;B;C") +
             categoryRow("Grundlagen", "Basics", "A;B;C;D") + categoryRow("Vertiefung", "Advanced", "A;B;C;D;E") +
             "</hirarchy>");

// The four category levels of the experiments below, as names and as key.
inline const std::string kLevelsDe = "Mechanik.Pendel.Schwingung.Grundlagen.";
inline const std::string kLevelsEn = "Mechanics.Pendulum.Oscillation.Basics.";
inline const std::string kLevelsKey = "A;B;C;D;";

inline std::string newerFile(const std::string& pnummer, const std::string& title, const std::string& language,
                             const std::string& path, const std::string& timestamp = "2020-05-06 07:08:09")
{
    return "<newerFiles><productNumber>" + pnummer + "</productNumber><title>" + title +
           "</title><description>about " + title + "</description><language>" + language +
           "</language><timestamp>" + timestamp + "</timestamp><categories><categorie>" + path +
           "</categorie></categories></newerFiles>";
}

// P100 in German, P200 only in English, both under the four levels.
inline const std::string kDirectoryDeu =
    response("<Files>" + newerFile("P100", "Fadenpendel", "DEU", kLevelsKey + "P100") + "</Files>");
inline const std::string kDirectoryEnu =
    response("<Files>" + newerFile("P200", "Spring", "ENU", kLevelsKey + "P200") + "</Files>");

inline std::string directoryPath(const std::string& code)
{
    return kBase + "/getexperimentdirectory/lang/" + code + "/attribute/QN_VRIG/application/Ondara";
}

inline const std::string kNoUpdates = response("<Files/>");

inline const std::string kVersion = response(
    "<programVersions><entry><os>MacOS</os><version>99.0.0</version><date>2030-01-01</date>"
    "<filename>ondara-99.tar.gz</filename></entry></programVersions>");

// The catalogue answers: categories, both directories, no updates, a version.
inline void serveCatalogue(TestHttpServer& server)
{
    server.setXml(kBase + "/getcategories", kCategories);
    server.setXml(directoryPath("DEU"), kDirectoryDeu);
    server.setXml(directoryPath("ENU"), kDirectoryEnu);
    server.setXml(kBase + "/askupdates", kNoUpdates);
    server.setXml(kBase + "/getcurrentondaraversion", kVersion);
    TestHttpServer::Answer probe;
    probe.body = "ok";
    server.set(kBase, probe);
}

// How many requests of the server went to the path.
inline std::size_t requestsTo(const TestHttpServer& server, const std::string& path)
{
    std::size_t n = 0;
    for (const auto& request : server.requests())
        n += request.path == path ? 1 : 0;
    return n;
}

// How many requests of the server went elsewhere than the path (the probe's
// request to kBase may come at any time: it is sent without an answer waited for).
inline std::size_t requestsBut(const TestHttpServer& server, const std::string& path)
{
    const auto all = server.requests();
    return all.size() - static_cast<std::size_t>(std::count_if(all.begin(), all.end(),
                                                               [&](const auto& r) { return r.path == path; }));
}

}  // namespace testsupport::experimentserver
