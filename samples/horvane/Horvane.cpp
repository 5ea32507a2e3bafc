/*
 * Serves file requests with one of two streams: an in-memory copy of a memo for the virtual name,
 * or a file stream on a single fixed path for any other name. The constructor hooks GetFileService
 * into the server's event, and a stream it returns passes to the caller. HorvaneMain hands a
 * factory for the server to the common sample main.
 */
#include "samples/horvane/Horvane.h"

#include <unistd.h>

#include <memory>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "server/Server.h"

namespace kv::horvane {

namespace {

// The memo of the form.
constexpr const char* hrvMemo[] = {
    "Horvane serves this memo as a virtual file.",
    "A client opens it by its special name",
    "and reads it like any file on the server.",
};

// The program's own file name with ".tmp" as its extension.
std::string hrvOwnTmpFile() {
  char path[4096];
  // readlink adds no terminating zero, so the length comes from n. If it fails, the name falls
  // back to "horvane", relative to the working folder.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string name = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("horvane");
  const size_t slash = name.find_last_of('/');
  const size_t dot = name.find_last_of('.');
  // Only a dot in the last path part is an extension: "/opt/a.b/horvane" becomes
  // "/opt/a.b/horvane.tmp", not "/opt/a.tmp".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.resize(dot);
  return name + ".tmp";
}

}  // namespace

std::string VirtualFileName() {
  // "@가상파일" in CP949.
  return Cp949ToAnsi("@\xB0\xA1\xBB\xF3\xC6\xC4\xC0\xCF");
}

std::string MemoText() {
  std::string text;
  for (const char* line : hrvMemo) text += std::string(line) + "\r\n";
  return text;
}

THorvane::THorvane(const THorvaneOptions& aOptions, samples::TLogEvent aLog)
    : TSampleServer("HorvaneForm", "[soSyncLogin, soSupportFile]", aOptions, std::move(aLog)),
      tmpFile_(aOptions.TmpFile.empty() ? hrvOwnTmpFile() : aOptions.TmpFile) {
  Server()->OnGetFileService = [this](TObject*, TkvUser* aUser, const std::string&, const std::string& aFileName,
                                      uint16_t aMode, TStream*& aStream) {
    try {
      aStream = GetFileService(aFileName, aMode);
    } catch (const Exception& e) {
      // The client gets the error as its reply; the operator sees it here.
      Log("file request failed: " + samples::Printable(aFileName) + " " + samples::Who(aUser) + ": " + e.Message());
      throw;
    }
  };
}

// Closing belongs here and not in the base destructor: the file handler uses tmpFile_ and
// memoSource_, which are already destroyed when the base one runs.
THorvane::~THorvane() { CloseQuietly(); }

TStream* THorvane::GetFileService(const std::string& aFileName, uint16_t aMode) {
  if (aFileName == VirtualFileName()) {
    // The unique_ptr frees the stream if the memo source or the write raises; release passes it on
    // only when it is complete.
    auto memo = std::make_unique<TMemoryStream>();
    const std::string text = memoSource_ ? memoSource_() : MemoText();
    memo->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    // Writing leaves the position at the end, where a reader would get nothing.
    memo->SetPosition(0);
    return memo.release();
  }
  // The client's name picks nothing: every other name is this one file.
  return new TFileStream(tmpFile_, aMode);
}

int HorvaneMain(int argc, char** argv) {
  return samples::SampleServerMain(
      "horvane", "Horvane, a file server", "horvane.users", argc, argv,
      [](const samples::TServerOptions& aOptions, samples::TLogEvent aLog) -> std::unique_ptr<samples::TSampleServer> {
        THorvaneOptions options;
        // Assigns the common part only. TmpFile stays empty, so the constructor picks the
        // program's own ".tmp" file.
        static_cast<samples::TServerOptions&>(options) = aOptions;
        return std::make_unique<THorvane>(options, std::move(aLog));
      },
      "Files it creates:\n"
      "  horvane.users       the users file in the working folder (or --users FILE), made on the\n"
      "                      first start (mode 0600) with the user admin, whose password is printed once\n"
      "  FILE.lock           beside the users file, made by --add-user\n"
      "  " +
          hrvOwnTmpFile() +
          "\n"
          "                      the file every name but the virtual file's opens; made when a client\n"
          "                      opens it to write\n"
          "Environment:\n"
          "  KAVLON_CODEPAGE     the code page of texts (default CP949; UTF-8 for clients that run\n"
          "                      in UTF-8: a client and its server must use the same one)\n"
          "  TZ                  the time zone of the log's time stamps\n");
}

}  // namespace kv::horvane
