#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

// Small conversions every part of the facade needs the same way.

// The cookie a service call carries for a transfer: its number, which the
// answer's handler looks the record up by (the record may be gone by then).
void* ZVCi_torrentCookie(uint32_t torrent);

// A path as UTF-8 for a log line or a message; "?" for a name that does not
// convert (the engine's converter throws on text that is not Unicode, and a
// received package names its own files).
std::string ZVCi_pathText(const boost::filesystem::wpath& path);
std::string ZVCi_pathText(const std::wstring& path);

// The text of an event's C string field; empty for none.
std::string ZVCi_text(const char* s);
