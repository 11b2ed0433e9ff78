#include "engine/bytes/files.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace qv {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openFile(const std::string& path, const char* mode) { return File(std::fopen(path.c_str(), mode)); }

bool readAll(std::FILE* f, std::string& bytes) {
  // A regular file's size is known: one allocation instead of a growing one.
  struct stat info {};
  if (::fstat(::fileno(f), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    bytes.reserve(bytes.size() + static_cast<std::size_t>(info.st_size));
    preferLargePages(bytes.data(), bytes.capacity());
  }
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  return !std::ferror(f);
}

// Closes explicitly so that a failed flush is reported.
bool finish(File& f, bool ok) {
  std::FILE* raw = f.release();
  bool closed = std::fclose(raw) == 0;
  return ok && closed;
}

}  // namespace

bool readFileToText(const std::string& path, std::string& out, bool hexMode, std::size_t* fileBytes) {
  if (fileBytes) *fileBytes = 0;
  if (path.empty()) return false;
  File f = openFile(path, "rb");
  if (!f) return false;
  std::string bytes;
  if (!readAll(f.get(), bytes)) return false;
  if (fileBytes) *fileBytes = bytes.size();

  if (hexMode) {
    // At most three characters a byte and one more for each line end;
    // written through a pointer, as this runs over every byte of the file.
    std::string text;
    text.reserve(bytes.size() * 3 + bytes.size() / 24);
    preferLargePages(text.data(), text.capacity());
    text.resize(text.capacity());
    char* o = text.data();
    int inLine = 0;
    for (unsigned char b : bytes) {
      if (b >= 0x10) *o++ = kHexDigits[b >> 4];
      *o++ = kHexDigits[b & 15];
      if (++inLine == 24) {
        *o++ = '\r';
        *o++ = '\n';
        inLine = 0;
      } else {
        *o++ = ' ';
      }
    }
    text.resize(static_cast<std::size_t>(o - text.data()));
    out = std::move(text);
    return true;
  }

  // Text mode: CR LF reads as LF; every line, however long, ends in CR LF.
  out.reserve(out.size() + bytes.size() + bytes.size() / 16 + 2);
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t lf = bytes.find('\n', start);
    std::size_t stop = lf == std::string::npos ? bytes.size() : lf;
    std::size_t lineEnd = stop;
    if (lf != std::string::npos && lineEnd > start && bytes[lineEnd - 1] == '\r') --lineEnd;
    out.append(bytes, start, lineEnd - start);
    out += "\r\n";
    start = lf == std::string::npos ? bytes.size() : lf + 1;
  }
  return true;
}

bool writeTextToFile(const std::string& path, const std::string& text, bool hexMode, std::size_t* fileBytes) {
  // Counted before the file is opened: a failure still says what it was to hold.
  std::string bytes;
  if (hexMode) {
    ByteVector v = hexToVector(text);
    bytes.assign(v.begin(), v.end());
  } else {
    // A box's CR LF is stored as it stands; only a lone LF gains its CR.
    bytes.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) bytes.push_back('\r');
      bytes.push_back(text[i]);
    }
  }
  if (fileBytes) *fileBytes = bytes.size();
  if (path.empty()) return false;
  File f = openFile(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
  return finish(f, ok);
}

bool writeBytesToFile(const std::string& path, const ByteVector& bytes) {
  if (path.empty()) return false;
  File f = openFile(path, "wb");
  if (!f) return false;
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
  return finish(f, ok);
}

bool readFileBytes(const std::string& path, ByteVector& out) {
  out.clear();
  if (path.empty()) return false;
  File f = openFile(path, "rb");
  if (!f) return false;
  unsigned char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) out.insert(out.end(), chunk, chunk + n);
  return !std::ferror(f.get());
}

}  // namespace qv
