// Whole-file reading and writing in hex or text mode. Paths are passed to
// the file system unchanged. Every failure is reported as false only.
#pragma once

#include <cstddef>
#include <string>

#include "engine/bytes/bytes.h"

namespace qv {

// Hex mode: each byte as one or two lower-case digits, 24 to a line.
// Text mode: lines of any length, each appended with CR LF.
// `fileBytes`, when given, receives how many bytes the file held (0 when
// it could not be read).
bool readFileToText(const std::string& path, std::string& out, bool hexMode, std::size_t* fileBytes = nullptr);
// Hex mode: the bytes the hex reading rule finds. Text mode: CR LF is kept
// as it stands and a lone LF is written as CR LF. `fileBytes`, when given,
// receives how many bytes the file was to hold, written or not.
bool writeTextToFile(const std::string& path, const std::string& text, bool hexMode, std::size_t* fileBytes = nullptr);
bool writeBytesToFile(const std::string& path, const ByteVector& bytes);
// Clears out first, even when the file cannot be read.
bool readFileBytes(const std::string& path, ByteVector& out);

}  // namespace qv
