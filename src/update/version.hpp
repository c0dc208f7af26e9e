#pragma once
// Version texts: their order, and the VERSION file of a release source. The running version is
// shell::current_app_version (the program folder's VERSION, "1.0.0 RC2" when unusable).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "update/sources.hpp"

namespace morvat::update {

// One entry per run of decimal digits (any script's digits, by value), in order, each as its
// ASCII digits without leading zeros ("0" for zero): "1.0.0 RC2" gives 1, 0, 0, 2. Runs of any
// length keep their exact value.
std::vector<std::string> version_tuple(std::string_view value);

// True exactly when `a` is newer than `b`: keys compared number by number, the shorter padded
// with zeros ("1.0" equals "1.0.0"; "1.0.0 RC2" is newer than "1.0.0").
bool version_gt(std::string_view a, std::string_view b);

// The first line of a VERSION text after trimming, trimmed again (empty when nothing is left).
std::string first_version_line(std::string_view content);

// The longest version text a source's VERSION file may name (code points).
inline constexpr std::size_t kMaxVersionChars = 64;

// One source's VERSION file: {"version", "ok", "error", "url"}. Never throws for a failed
// exchange; `url` is the one given (without the added time stamp). The file is a line: it is
// asked for uncompressed and read up to http::kVersionFileBytes (a longer one fails as the
// client's TooLarge), and a first line past kMaxVersionChars is no version ("版本文件格式异常").
Json fetch_remote_version(const SourceAccess& access, const std::string& url,
                          double timeout = 5.0);

}  // namespace morvat::update
