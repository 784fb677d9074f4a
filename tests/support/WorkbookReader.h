#pragma once

// Reads xlsx bytes with an independent reader (openpyxl of the system's
// Python), so that workbook tests check what a spreadsheet program sees.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace testsupport {

struct Workbook {
    std::vector<std::string> sheets;
    // The non-empty cells of the active sheet by name ("B5"): "s:" and the
    // text, or "n:" and the number as Python writes it (1.5, 14, 1e-05).
    std::map<std::string, std::string> cells;
};

// The bytes as the reader opens them; none, with the reason in `skip`, when
// Python or openpyxl is missing. A file the reader refuses fails the test.
inline std::optional<Workbook> readWorkbook(const std::string& bytes, std::string& skip)
{
    static const char* const kScript = R"(import json, sys
try:
    import openpyxl
except ImportError:
    sys.exit(77)
book = openpyxl.load_workbook(sys.argv[1])
cells = {}
for row in book.active.iter_rows():
    for cell in row:
        if cell.value is not None:
            kind = "s:" if isinstance(cell.value, str) else "n:"
            cells[cell.coordinate] = kind + str(cell.value)
sys.stdout.buffer.write(json.dumps({"sheets": book.sheetnames, "cells": cells}, ensure_ascii=False).encode("utf-8"))
)";
    const std::string python = "/usr/bin/python3";
    if (!std::ifstream(python)) {
        skip = python + " is missing";
        return std::nullopt;
    }
    TempDir folder;
    const auto script = folder.path() / "read.py";
    const auto book = folder.path() / "book.xlsx";
    std::ofstream(script) << kScript;
    std::ofstream(book, std::ios::binary) << bytes;

    FILE* pipe = ::popen((python + " " + script.string() + " " + book.string()).c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "the workbook reader did not start";
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        skip = "python3-openpyxl is missing (scripts/install-deps.sh installs it)";
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the workbook reader refused the file (status " << status << ")";
        return std::nullopt;
    }
    const auto tree = parseJson(output);
    Workbook workbook;
    for (const auto& [key, sheet] : tree.get_child("sheets"))
        workbook.sheets.push_back(sheet.data());
    for (const auto& [cell, value] : tree.get_child("cells"))
        workbook.cells[cell] = value.data();
    return workbook;
}

}  // namespace testsupport

// Reads the workbook into `name`, or skips the test when no reader is there.
#define ONDARA_READ_WORKBOOK(name, bytes)                                    \
    std::string name##Skip;                                                  \
    const auto name##Read = testsupport::readWorkbook((bytes), name##Skip);  \
    if (!name##Read && !name##Skip.empty())                                  \
        GTEST_SKIP() << name##Skip;                                          \
    ASSERT_TRUE(name##Read);                                                 \
    const testsupport::Workbook& name = *name##Read
