/*
 * Turns hex text into bytes and back, dumps datasets and streams for comparison, and wraps
 * temporary folders and shell commands. Golden text goes through Hex, so fixtures and literals in
 * tests obey the same parsing rules. A missing fixture or a failed mkdtemp ends in a standard
 * exception, which ErrorOf lets through because it catches only kv::Exception.
 */
#include "tests/support/TestSupport.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/rtl/Exceptions.h"

namespace kvtest {

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const kv::Exception& e) { return e.Message(); }
  return "(no error)";
}

Bytes Hex(std::string_view text) {
  Bytes out;
  // The high digit waiting for its partner, or -1 between bytes: for "D6" it holds 13, then 13 *
  // 16 + 6 gives 214. Other characters are skipped, so "0x1F" counts as three digits and throws.
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  if (nibble >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string ToHex(const void* data, size_t size) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string ToHex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }

Bytes BytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string Names(kv::TDataSet& ds) {
  std::string out;
  ds.First();
  while (!ds.Eof()) {
    out += ds.FieldByName("NAME")->AsString() + ",";
    ds.Next();
  }
  return out;
}

void Load(kv::TMemoryStream& m, const Bytes& b) {
  m.Clear();
  if (!b.empty()) m.WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
  m.SetPosition(0);
}

Bytes StreamBytes(kv::TStream& stream) {
  stream.SetPosition(0);
  Bytes out(static_cast<size_t>(stream.Size()));
  if (!out.empty()) stream.ReadBuffer(out.data(), static_cast<int64_t>(out.size()));
  return out;
}

Bytes Golden(const std::string& name) {
  std::ifstream in(std::string(KV_GOLDEN_DIR) + "/" + name);
  if (!in) throw std::runtime_error("missing golden file " + name);
  // Comments must be cut off before Hex runs, because the letters a to f in their words would
  // count as digits.
  std::stringstream text;
  std::string line;
  // '#' starts a comment up to the end of the line.
  while (std::getline(in, line)) text << line.substr(0, line.find('#')) << '\n';
  return Hex(text.str());
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so the name is final only after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kvtest-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ShellQuoted(const std::string& s) {
  std::string q = "'";
  // A single quote closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

int Shell(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A shell killed by signal 9 gives 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace kvtest
