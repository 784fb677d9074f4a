#pragma once

// What a loopback experiment server answers for the catalogue: the category
// hierarchy, the experiment directories in German and English, the update
// question and the program version.
#include "tests/support/TestHttpServer.h"

#include <string>

namespace testsupport::experimentserver {

inline const std::string kBase = "/versucheladen/vers/v1";

inline std::string response(const std::string& inner)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<versucheladenResponse>" + inner + "</versucheladenResponse>";
}

// Row 0 names no category; "A" is Mechanik, "A;B" Pendel under it.
inline const std::string kCategories = response(
    "<hirarchy>"
    "<kategorieen-Zeile><Kategorie>Wurzel</Kategorie><Kategorie_ENU>Root</Kategorie_ENU><Typ>0</Typ>"
    "<Suchfilter>R</Suchfilter><Kategoriecode>KR</Kategoriecode></kategorieen-Zeile>"
    "<kategorieen-Zeile><Kategorie>Mechanik</Kategorie><Kategorie_ENU>Mechanics</Kategorie_ENU><Typ>0</Typ>"
    "<Suchfilter>A</Suchfilter><Kategoriecode>KA</Kategoriecode></kategorieen-Zeile>"
    "<kategorieen-Zeile><Kategorie>Pendel</Kategorie><Kategorie_ENU>Pendulum</Kategorie_ENU><Typ>0</Typ>"
    "<Suchfilter>A;B</Suchfilter><Kategoriecode>KB</Kategoriecode></kategorieen-Zeile>"
    "</hirarchy>");

inline std::string newerFile(const std::string& pnummer, const std::string& title, const std::string& language,
                             const std::string& path, const std::string& timestamp = "2020-05-06 07:08:09")
{
    return "<newerFiles><productNumber>" + pnummer + "</productNumber><title>" + title +
           "</title><description>about " + title + "</description><language>" + language +
           "</language><timestamp>" + timestamp + "</timestamp><categories><categorie>" + path +
           "</categorie></categories></newerFiles>";
}

// P100 in German under Mechanik.Pendel; P200 only in English under Mechanik.
inline const std::string kDirectoryDeu =
    response("<Files>" + newerFile("P100", "Fadenpendel", "DEU", "A;B;P100") + "</Files>");
inline const std::string kDirectoryEnu =
    response("<Files>" + newerFile("P200", "Spring", "ENU", "A;P200") + "</Files>");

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

}  // namespace testsupport::experimentserver
