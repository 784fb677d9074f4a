#pragma once

#include <string>

// Unit code (EUnit) from a text holding either the code in decimal or a unit
// symbol. A leading integer wins ("5", " 5" and "5 V" all give 5, with no range
// check); otherwise the whole text must equal a known symbol exactly (UTF-8,
// case-sensitive). Unknown texts give 0.
int unitFromString(const std::string& text);

// The short display text of a unit code for axes, tables and exports; "NONE"
// for codes outside 1 to 92 and for codes without a text. Not the inverse of
// unitFromString: several codes share a text.
std::string unitToString(int code);
