#pragma once
// Helpers shared by the test suites: hex notation, golden files, temporary folders.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/db/DataSet.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Streams.h"

namespace kvtest {

using Bytes = std::vector<uint8_t>;

// "D6 9E FF 00" or "d69eff00" -> bytes; spaces, commas and newlines are ignored.
Bytes Hex(std::string_view text);
// Bytes -> "D6 9E FF 00".
std::string ToHex(const Bytes& bytes);
std::string ToHex(const void* data, size_t size);
Bytes BytesOf(std::string_view s);

// The whole content of a stream (its position is left at the end).
Bytes StreamBytes(kv::TStream& stream);
// Empties the memory stream, writes b into it and rewinds it.
void Load(kv::TMemoryStream& m, const Bytes& b);

// The message of the exception f raises, or "(no error)".
std::string ErrorOf(const std::function<void()>& f);

// Polls cond until it holds (true) or limit passed (false).
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The NAME field of every record from the first on, each followed by ",".
std::string Names(kv::TDataSet& ds);

// s as one word of a shell command.
std::string ShellQuoted(const std::string& s);
// Runs a shell command; its exit code (128 + signal when killed), with
// standard output and error in output.
int Shell(const std::string& command, std::string& output);

// A golden file below tests/golden; golden files hold hex text.
Bytes Golden(const std::string& name);

// Sets the process code page (AnsiCodePage) for the scope of a test.
class ScopedCodePage {
public:
  explicit ScopedCodePage(std::string CodePage) : saved_(std::move(kv::AnsiCodePage)) {
    kv::AnsiCodePage = std::move(CodePage);
  }
  ~ScopedCodePage() { kv::AnsiCodePage = std::move(saved_); }
  ScopedCodePage(const ScopedCodePage&) = delete;
  ScopedCodePage& operator=(const ScopedCodePage&) = delete;

private:
  std::string saved_;
};

// A fresh folder below the system temporary folder, removed with its content.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
  std::filesystem::path path_;
};

}  // namespace kvtest
